/*
 * Measures raw JSON text in one pass without building values, so limits can be checked before
 * parsing. Both scanners step over strings, and neither checks that an opening bracket and its
 * closer are of the same kind.
 */
#include "runtime/json_depth.h"

#include <algorithm>

size_t json_depth(const char* text, size_t len, size_t limit) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, a quote included
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // Depth grows by one at a time, so the first value past the limit is limit + 1: "[[[" with
        // limit 2 returns 3.
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

size_t json_array_length(const char* text, size_t len, size_t limit) {
  size_t i = 0;
  while (i < len && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  if (i == len || text[i] != '[') return 0;
  size_t depth = 0;
  size_t count = 0;
  bool in_string = false;
  bool element = false;  // something seen since the last comma at depth 1
  for (; i < len; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case ' ': case '\t': case '\r': case '\n': break;
      case '"':
        in_string = true;
        element = true;
        break;
      case '[':
      case '{':
        // The outermost bracket is no element itself: "[]" gives 0, "[[]]" gives 1.
        if (++depth > 1) element = true;
        break;
      case ']':
      case '}':
        // Commas are counted, so the last element is added here: "[1,2]" has one comma and gives
        // 2.
        if (depth > 0 && --depth == 0) return element ? std::min(count + 1, limit + 1) : count;
        break;
      case ',':
        if (depth == 1) {
          if (++count > limit) return count;
          element = false;
        }
        break;
      default:
        if (depth >= 1) element = true;
        break;
    }
  }
  // Text ending before the array closes still counts its last element: "[1,2" gives 2.
  return element ? std::min(count + 1, limit + 1) : count;
}
