#ifndef STANDBY_STANDBY_ACTION_TYPE_H
#define STANDBY_STANDBY_ACTION_TYPE_H

// What the parts of Standby need to know of an action type besides its
// value: its name in log lines, and how it runs.

#include "standby/standby.h"

// For log lines.
const char* action_name(Standby::Action_Type type);

// The actions whose working state has a cancel path.
bool has_cancel_path(Standby::Action_Type type);

// The actions that run on an action thread.
bool has_thread(Standby::Action_Type type);

#endif
