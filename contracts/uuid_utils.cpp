#include "contracts/uuid_utils.h"

#include <uuid/uuid.h>

#include <cstring>

int uuid_binary(unsigned char out[16]) {
  if (out == nullptr) return -1;
  uuid_generate(out);
  return 0;
}

int uuid_string_to_binary(const char* text, unsigned char out[16]) {
  if (out == nullptr) return -1;
  // libuuid reads a NUL-terminated text; insist on exactly the 36 characters
  // so no prefix of a longer string passes for a UUID.
  if (text == nullptr || strnlen(text, 37) != 36 || uuid_parse(text, out) != 0) {
    std::memset(out, 0, 16);
    return -1;
  }
  return 0;
}
