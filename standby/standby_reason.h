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

#endif
