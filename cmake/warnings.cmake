# Warnings for the project's own targets; third-party headers come in as
# system includes and stay quiet.
function(standby_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
    -Wnon-virtual-dtor -Woverloaded-virtual -Wno-unused-parameter)
  if(STANDBY_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Shared libraries must resolve every symbol at link time: a missing link
# would otherwise surface only when the host dlopen()s the module.
function(standby_shared_library target)
  standby_warnings(${target})
  # Not in the fuzzing build: there the sanitizer and coverage runtimes live
  # in the fuzzer executable, and shared libraries resolve them at load time.
  if(NOT STANDBY_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
