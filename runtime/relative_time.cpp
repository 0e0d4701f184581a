#include "runtime/relative_time.h"

#include <cstdint>
#include <cstdio>

char* seconds_to_relative_time(ACE_UINT32 seconds, char* buf, bool long_form) {
  if (buf == nullptr) return buf;
  const unsigned long s = seconds % 60, m = seconds / 60 % 60;
  if (long_form) {
    std::snprintf(buf, RELATIVE_TIME_BUFSIZE, "%lud %02lu:%02lu:%02lu",
                  static_cast<unsigned long>(seconds / 86400),
                  static_cast<unsigned long>(seconds / 3600 % 24), m, s);
  } else {
    std::snprintf(buf, RELATIVE_TIME_BUFSIZE, "%02lu:%02lu:%02lu",
                  static_cast<unsigned long>(seconds / 3600), m, s);
  }
  return buf;
}

namespace {

// One or more decimal digits from p, stopping before end or a non-digit;
// false when there is none or the value passes limit.
bool read_number(const char*& p, const char* end, uint64_t limit, uint64_t& out) {
  const char* start = p;
  uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > limit) return false;
    ++p;
  }
  if (p == start) return false;
  out = v;
  return true;
}

// Exactly two digits below 60, then the expected separator (or the end).
bool read_sexagesimal(const char*& p, const char* end, uint64_t& out) {
  if (end - p < 2 || p[0] < '0' || p[0] > '5' || p[1] < '0' || p[1] > '9') return false;
  out = static_cast<uint64_t>((p[0] - '0') * 10 + (p[1] - '0'));
  p += 2;
  return true;
}

}  // namespace

bool relative_time_to_seconds(const char* text, size_t len, ACE_UINT32& seconds) {
  if (text == nullptr || len == 0) return false;
  const char* p = text;
  const char* end = text + len;
  const uint64_t max = UINT32_MAX;

  uint64_t days = 0, hours = 0, minutes = 0, secs = 0;
  if (!read_number(p, end, max, hours)) return false;
  if (p < end && *p == 'd') {
    days = hours;
    ++p;
    if (p == end || *p != ' ') return false;
    ++p;
    if (end - p < 2 || p[0] < '0' || p[0] > '2' || p[1] < '0' || p[1] > '9') return false;
    hours = static_cast<uint64_t>((p[0] - '0') * 10 + (p[1] - '0'));
    if (hours > 23) return false;
    p += 2;
  } else if (p - text < 2) {
    return false;  // the writer always gives at least two hour digits
  }
  if (p == end || *p++ != ':') return false;
  if (!read_sexagesimal(p, end, minutes)) return false;
  if (p == end || *p++ != ':') return false;
  if (!read_sexagesimal(p, end, secs)) return false;
  if (p != end) return false;

  // days and hours are each at most UINT32_MAX, so this cannot wrap 64 bits.
  const uint64_t total = days * 86400 + hours * 3600 + minutes * 60 + secs;
  if (total > max) return false;
  seconds = static_cast<ACE_UINT32>(total);
  return true;
}
