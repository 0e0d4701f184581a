#ifndef STANDBY_STANDBY_REASON_H
#define STANDBY_STANDBY_REASON_H

#include "standby/standby_export.h"

#include <string>

// Why the calling thread's last operation on a standby was refused. An
// operation runs on its caller's thread from the handler down to the
// standby, so the handler clears it, calls, and takes what the refusing
// code left; a bool result keeps its meaning for every other caller.
STANDBY_EXPORT void set_refusal_reason(const std::string& why);
STANDBY_EXPORT void clear_refusal_reason();
STANDBY_EXPORT std::string take_refusal_reason();

// What the calling thread's last operation tells its caller beside a true
// result, the same way: the history "seq" that the outcome of the action it
// started (or, for a cancel, stopped) gets, so that a caller follows its own
// action and no other; and what a true result that did nothing means
// ("nothing was running").
struct Standby_Call_Note {
  unsigned long long seq = 0;   // 0: no action of its own
  std::string reason;
};
STANDBY_EXPORT void note_outcome_seq(unsigned long long seq);
STANDBY_EXPORT void note_result_reason(const std::string& why);
STANDBY_EXPORT void clear_call_note();
STANDBY_EXPORT Standby_Call_Note take_call_note();

// Whether the calling thread's operation may wait for the standby's running
// action (the default). A call with "options": {"if_idle": true} may not:
// it is refused at once with what runs ("busy: create running (16 %)").
STANDBY_EXPORT void set_call_waits(bool waits);
STANDBY_EXPORT bool call_waits();

#endif
