#ifndef RUNTIME_UUID_UTILS_H
#define RUNTIME_UUID_UTILS_H

#include "runtime/runtime_export.h"

// A new random (version 4) RFC 4122 UUID into out. Thread-safe; a forked
// child never repeats its parent's. 0, or -1 when none could be made.
RUNTIME_EXPORT int uuid_binary(unsigned char out[16]);

// The 36-character text form ("1b4e28ba-2fa1-11d2-883f-0016d3cca427", either
// case, NUL-terminated, nothing after it) into its 16 bytes in text order.
// 0, or -1 with out zeroed.
RUNTIME_EXPORT int uuid_string_to_binary(const char* text, unsigned char out[16]);

#endif
