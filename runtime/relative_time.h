#ifndef RUNTIME_RELATIVE_TIME_H
#define RUNTIME_RELATIVE_TIME_H

#include "runtime/runtime_export.h"

#include <ace/Basic_Types.h>

#include <cstddef>

// A relative time is a number of seconds (e.g. seconds after midnight) as
// text:
//   short form  "HH:MM:SS"        hours not limited to a day, at least two
//                                 digits: 5400 -> "01:30:00",
//                                 4294967295 -> "1193046:28:15"
//   long form   "<D>d HH:MM:SS"   whole days split off: 90000 -> "1d 01:00:00",
//                                 4294967295 -> "49710d 06:28:15"
// Minutes and seconds are always two digits below 60; in the long form the
// hours are two digits below 24. The longest text, 15 characters, fits the
// buffer with its NUL.
const size_t RELATIVE_TIME_BUFSIZE = 32;

// Writes the text of seconds into buf (RELATIVE_TIME_BUFSIZE bytes); returns buf.
RUNTIME_EXPORT char* seconds_to_relative_time(ACE_UINT32 seconds, char* buf, bool long_form);

// Reads either form back. Anything else (empty text, signs, blanks other than
// the one after "d", one-digit minutes, minutes or seconds of 60 or more,
// trailing bytes, a total beyond 32 bits) gives false and leaves seconds untouched.
RUNTIME_EXPORT bool relative_time_to_seconds(const char* text, size_t len, ACE_UINT32& seconds);

#endif
