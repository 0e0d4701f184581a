/*
 * Checks raw bytes for well-formed UTF-8, and separately tracks JSON strings whose surrogate
 * escapes lack a partner. The first check is a stateless pass over one complete buffer. The
 * scanner steps a small state machine one character at a time and keeps its state, digit count and
 * pending high surrogate between calls, so an escape or a pair may be split across chunks. One
 * scanner therefore serves one text, with its chunks given in order.
 */
#include "runtime/utf8_text.h"

bool valid_utf8(const char* text, size_t len)
{
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < len)
    {
      const unsigned char c = s[i];
      if (c < 0x80)
        {
          ++i;
          continue;
        }
      size_t n = 0;
      unsigned long cp = 0;
      unsigned long least = 0;
      if ((c & 0xe0) == 0xc0)
        {
          n = 1;
          cp = c & 0x1f;
          least = 0x80;
        }
      else if ((c & 0xf0) == 0xe0)
        {
          n = 2;
          cp = c & 0x0f;
          least = 0x800;
        }
      else if ((c & 0xf8) == 0xf0)
        {
          n = 3;
          cp = c & 0x07;
          least = 0x10000;
        }
      else
        return false;   // a continuation byte first, or 0xf8 and above
      // Since i < len, the subtraction cannot wrap. A three-byte lead (n = 2) with two bytes left
      // gives 2 <= 2 and is refused, so the loop below stays in bounds.
      if (len - i <= n)
        return false;
      for (size_t k = 1; k <= n; ++k)
        {
          if ((s[i + k] & 0xc0) != 0x80)
            return false;
          cp = (cp << 6) | (s[i + k] & 0x3f);
        }
      // C0 80 decodes to 0, below its least 0x80; ED A0 80 gives 0xd800; F4 90 80 80 gives
      // 0x110000. All three are refused.
      if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return false;
      i += n + 1;
    }
  return true;
}

void Surrogate_Escape_Scanner::fault()
{
  // The count rises at the opening quote, so the current string is one less. Numbers only grow, so
  // comparing with the last entry is enough to list a string once.
  const size_t at = _strings - 1;
  if (_unpaired.empty() || _unpaired.back() != at)
    _unpaired.push_back(at);
}

void Surrogate_Escape_Scanner::scan(const char* text, size_t len)
{
  for (size_t i = 0; i < len; ++i)
    {
      const char c = text[i];
      switch (_state)
        {
        case OUT:
          if (c == '"')
            {
              _state = IN_STRING;
              ++_strings;
            }
          break;
        case IN_STRING:
          if (_expect_low && c != '\\')
            {
              fault();
              _expect_low = false;
            }
          if (c == '\\')
            _state = ESCAPE;
          else if (c == '"')
            _state = OUT;
          break;
        case ESCAPE:
          if (c == 'u')
            {
              _state = HEX;
              _digits = 0;
              _value = 0;
              break;
            }
          if (_expect_low)
            {
              fault();
              _expect_low = false;
            }
          _state = IN_STRING;
          break;
        case HEX:
          {
            unsigned d = 16;
            if (c >= '0' && c <= '9')
              d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
              d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
              d = static_cast<unsigned>(c - 'A' + 10);
            if (d == 16)
              {
                // Not an escape: the parser refuses the text itself.
                _state = c == '"' ? OUT : IN_STRING;
                _expect_low = false;
                break;
              }
            _value = (_value << 4) | d;
            if (++_digits < 4)
              break;
            _state = IN_STRING;
            const bool high = _value >= 0xd800 && _value <= 0xdbff;
            const bool low = _value >= 0xdc00 && _value <= 0xdfff;
            if (_expect_low)
              {
                if (!low)
                  fault();
                _expect_low = false;
                if (high)
                  _expect_low = true;
              }
            else if (high)
              _expect_low = true;
            else if (low)
              fault();
          }
          break;
        }
      if (_state == OUT && _expect_low)
        {
          fault();
          _expect_low = false;
        }
    }
}
