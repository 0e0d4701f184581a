/*
 * Appends metric families and samples to one growing string, so the order of the calls is the
 * order of the output. family() writes the header; both sample() overloads share start_sample()
 * for the name and labels and differ only in how they print the value.
 */
#include "standby/prometheus_text.h"

#include <charconv>
#include <cmath>

void Prometheus_Text::family(const char* name, const char* type, const char* help)
{
  _text += "# HELP ";
  _text += name;
  _text += ' ';
  // In help texts only the backslash and the newline are escaped.
  for (const char* p = help; *p != '\0'; ++p)
    {
      if (*p == '\\')
        _text += "\\\\";
      else if (*p == '\n')
        _text += "\\n";
      else
        _text += *p;
    }
  _text += "\n# TYPE ";
  _text += name;
  _text += ' ';
  _text += type;
  _text += '\n';
}

// Name up with label host = a gives up{host="a"} and a space; without labels the braces are left
// out.
void Prometheus_Text::start_sample(const char* name, const Labels& labels)
{
  _text += name;
  if (!labels.empty())
    {
      _text += '{';
      bool first = true;
      for (const auto& l : labels)
        {
          if (!first)
            _text += ',';
          first = false;
          _text += l.first;
          _text += "=\"";
          _text += label_value(l.second);
          _text += '"';
        }
      _text += '}';
    }
  _text += ' ';
}

void Prometheus_Text::sample(const char* name, const Labels& labels, double value)
{
  start_sample(name, labels);
  _text += number(value);
  _text += '\n';
}

// Prints exact digits, where a double would round some counts above 2^53. A plain int matches both
// overloads equally well and does not compile, so cast it.
void Prometheus_Text::sample(const char* name, const Labels& labels, uint64_t value)
{
  start_sample(name, labels);
  _text += std::to_string(value);
  _text += '\n';
}

std::string Prometheus_Text::label_value(const std::string& v)
{
  std::string out;
  out.reserve(v.size());
  // One pass over the input, so an added backslash is not escaped again: a"b becomes a\"b.
  for (char c : v)
    {
      if (c == '\\')
        out += "\\\\";
      else if (c == '"')
        out += "\\\"";
      else if (c == '\n')
        out += "\\n";
      else
        out += c;
    }
  return out;
}

std::string Prometheus_Text::number(double v)
{
  // Tested first because to_chars would write nan and inf, which the format spells differently.
  if (std::isnan(v))
    return "NaN";
  if (std::isinf(v))
    return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  if (r.ec != std::errc())
    return "NaN";
  return std::string(buf, r.ptr);
}
