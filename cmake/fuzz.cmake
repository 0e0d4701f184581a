# libFuzzer build: every library compiled with coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer, and the targets under tests/fuzz linked with the
# fuzzer's main. Needs clang; the gcc builds leave this off.
option(STANDBY_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(STANDBY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "STANDBY_FUZZ needs clang++ (CMAKE_CXX_COMPILER=clang++)")
  endif()
  if(NOT STANDBY_SANITIZE STREQUAL "none")
    message(FATAL_ERROR "STANDBY_FUZZ brings its own sanitizers: leave STANDBY_SANITIZE none")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
