#ifndef RUNTIME_JSON_DEPTH_H
#define RUNTIME_JSON_DEPTH_H

#include "runtime/runtime_export.h"

#include <cstddef>
#include <string>

// How deep JSON input may nest (arrays and objects, the outermost counting
// one). Far below what a recursive walk of a value (copy, dump, comparison)
// can take on a worker thread's stack, far above what any file or call of
// ours needs.
const size_t JSON_MAX_DEPTH = 64;

// Deepest nesting of arrays and objects in text, brackets inside strings
// not counted. Stops counting (and returns limit + 1) once limit is passed,
// so a hostile text costs one pass at most. Malformed text is the parser's
// business: this only measures.
RUNTIME_EXPORT size_t json_depth(const char* text, size_t len, size_t limit = JSON_MAX_DEPTH);

// Elements of text's outermost array (a JSON-RPC batch), strings skipped;
// counting stops at limit + 1. 0 when text is not an array or an empty one.
RUNTIME_EXPORT size_t json_array_length(const char* text, size_t len, size_t limit);

inline bool json_depth_within(const std::string& text, size_t limit = JSON_MAX_DEPTH) {
  return json_depth(text.data(), text.size(), limit) <= limit;
}

#endif
