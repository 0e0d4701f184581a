#include "runtime/time_utils.h"

#include <cstdint>
#include <string>

namespace {

// strftime's %Y has no padding: year 968 would come out as "968-03-01",
// which the ISO 8601 reader (four digits) refuses, so a definition from
// such a year could be saved but never read back. Years are always four
// digits here ("%04Y", a glibc width).
std::string padded_years(const char* fmt) {
  std::string out;
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 'Y') {
      out += "%04Y";
      ++p;
    } else if (p[0] == '%' && p[1] != '\0') {
      out += p[0];
      out += p[1];
      ++p;
    } else {
      out += p[0];
    }
  }
  return out;
}

size_t format_tm(const struct tm* tm, char* buf, size_t size, const char* fmt) {
  if (tm == nullptr || buf == nullptr || size == 0 || fmt == nullptr) return 0;
  // strftime returns 0 both for "too small" and for an empty result; either
  // way the caller gets no usable text.
  size_t n = 0;
  try {
    n = strftime(buf, size, padded_years(fmt).c_str(), tm);
  } catch (...) {
    n = 0;
  }
  if (n == 0) buf[0] = '\0';
  return n;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// algorithm); exact for every year and independent of the time zone.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap_year(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(unsigned y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Exactly n decimal digits at p.
bool digits(const char* p, int n, unsigned& out) {
  unsigned v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(p[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

size_t POSIX_Time_To_ISO8601(time_t t, char* buf, size_t size, const char* fmt) {
  struct tm tm;
  return format_tm(gmtime_r(&t, &tm), buf, size, fmt);
}

size_t POSIX_Time_To_ISO8601_Local(time_t t, char* buf, size_t size, const char* fmt) {
  struct tm tm;
  return format_tm(localtime_r(&t, &tm), buf, size, fmt);
}

bool iso8601_to_posix_time(const char* text, size_t len, time_t& out) {
  // YYYY-MM-DD?HH:MM:SS with an optional trailing Z
  static const size_t BASE_LEN = 19;
  if (text == nullptr || (len != BASE_LEN && len != BASE_LEN + 1)) return false;
  if (len == BASE_LEN + 1 && text[BASE_LEN] != 'Z') return false;
  if (text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
      text[13] != ':' || text[16] != ':')
    return false;
  unsigned year, month, day, hour, minute, second;
  if (!digits(text, 4, year) || !digits(text + 5, 2, month) || !digits(text + 8, 2, day) ||
      !digits(text + 11, 2, hour) || !digits(text + 14, 2, minute) || !digits(text + 17, 2, second))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return false;
  out = static_cast<time_t>(days_from_civil(year, month, day) * 86400 + hour * 3600 +
                            minute * 60 + second);
  return true;
}
