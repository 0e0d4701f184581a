/*
 * Measures how deeply arrays and objects nest in a JSON text, in one pass and without checking its
 * syntax; brackets inside strings do not count.
 */
#include "contracts/json_depth.h"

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
        if (++depth > deepest) {
          deepest = depth;
          // A result above limit means only "too deep": "[[[[" with limit 2 returns 3 at the third
          // bracket.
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
