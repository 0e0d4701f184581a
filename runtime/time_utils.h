#ifndef RUNTIME_TIME_UTILS_H
#define RUNTIME_TIME_UTILS_H

#include "runtime/runtime_export.h"

#include <cstddef>
#include <ctime>

// Renders t in UTC with the strftime format fmt into buf (size bytes).
// Returns the length written, 0 on failure (no buffer, too small, bad time).
RUNTIME_EXPORT size_t POSIX_Time_To_ISO8601(time_t t, char* buf, size_t size,
                                              const char* fmt = "%Y-%m-%d %H:%M:%S");

// The same in the process's local time zone (for log lines read by people).
RUNTIME_EXPORT size_t POSIX_Time_To_ISO8601_Local(time_t t, char* buf, size_t size,
                                                    const char* fmt = "%Y-%m-%d %H:%M:%S");

// Reads "YYYY-MM-DD HH:MM:SS" as UTC: the writer's own text. A "T" in place
// of the blank and a trailing "Z" are accepted too. The len bytes must hold
// exactly that: empty text, trailing bytes or a field out of its range
// (month 13, 31 April, hour 24, ...) give false and leave out untouched.
RUNTIME_EXPORT bool iso8601_to_posix_time(const char* text, size_t len, time_t& out);

#endif
