# Sanitizer reports need file and line, not full debug information: -g1
# keeps the line tables and builds these presets a quarter faster.
if(STANDBY_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g1)
  add_link_options(-fsanitize=address,undefined)
elseif(STANDBY_SANITIZE STREQUAL "thread")
  # GCC warns that ThreadSanitizer does not model std::atomic_thread_fence;
  # Asio's reference counts use one. Warned, it would stop a -Werror build
  # on a system header we cannot change.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g1 $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
elseif(NOT STANDBY_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "STANDBY_SANITIZE must be none, address or thread")
endif()
