#ifndef RUNTIME_CONTROL_CHARS_H
#define RUNTIME_CONTROL_CHARS_H

#include <cstdio>
#include <string>

// text with its control characters (C0 and DEL) shown as \xNN: a text from
// outside (a definition's name, a refusal quoting one) then takes one line of
// a log or a terminal and cannot move the cursor or forge a line. Header only:
// standbyctl uses it without linking the platform library.
inline std::string escape_control_chars(const std::string& text)
{
  std::string out;
  out.reserve(text.size());
  for (char ch : text)
    {
      const unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7f)
        {
          char code[8];
          std::snprintf(code, sizeof code, "\\x%02x", c);
          out += code;
        }
      else
        out += ch;
    }
  return out;
}

#endif
