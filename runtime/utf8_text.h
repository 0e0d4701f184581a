#ifndef RUNTIME_UTF8_TEXT_H
#define RUNTIME_UTF8_TEXT_H

#include "runtime/runtime_export.h"

#include <cstddef>
#include <vector>

// Whether text is well-formed UTF-8 as RFC 3629 has it: shortest forms
// only, no surrogate code points (which a lone "\ud800" escape decodes to),
// nothing beyond U+10FFFF. The JSON parser checks less: overlong forms pass
// it, and a name that differs from another only in its encoding would
// compare unequal to it everywhere but on a terminal.
RUNTIME_EXPORT bool valid_utf8(const char* text, size_t len);

// Finds the strings of a JSON text that hold a surrogate escape without its
// pair ("\\ud800" alone, or followed by anything but a low one; a lone
// "\\udc00"), as the chunks of the text go by. The JSON parser decodes a
// lone high one to "?" and a high one before any other escape to another
// character, so the text it hands on no longer shows the fault. Strings are
// numbered from 0 in the order they start, member names included, as the
// parser reports them.
class RUNTIME_EXPORT Surrogate_Escape_Scanner {
public:
  void scan(const char* text, size_t len);
  // The numbers of the strings found so far, ascending.
  const std::vector<size_t>& unpaired() const { return _unpaired; }

private:
  void fault();

  enum State { OUT, IN_STRING, ESCAPE, HEX };
  State _state = OUT;
  size_t _strings = 0;        // strings started so far
  unsigned _digits = 0;       // of the escape being read
  unsigned _value = 0;
  bool _expect_low = false;   // a high surrogate wants its low one next
  std::vector<size_t> _unpaired;
};

#endif
