#ifndef STANDBY_STANDBY_STATUS_H
#define STANDBY_STANDBY_STATUS_H

#include "standby/standby_export.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

class Standby;

// One standby as "standby.status" shows it:
//   {"id", "name", "agent", "enabled", "schedule": {"type", "interval",
//    "window": {"start", "end"}}, "state", "source"/"target": {"id",
//    "role", "host_id"}, "progress"? , "queued", "last_action", "last_sync",
//    "next_run", "health", "lag_seconds", "lag_bytes", "lag_transactions"
//    (standby/standby_health.h; null when the plug-in gives none),
//    "plugin": {what else the concrete type adds to info()}}
// (null for a last_action, last_sync or next_run there is none of). Times
// in UTC as "2026-12-23T21:25:00Z". Built from info() and lock-free
// accessors: takes no standby lock, so it never waits for an action.
STANDBY_EXPORT nlohmann::json standby_status_object(Standby& standby);

// The same object written as its text at the end of `out`: the bytes of
// standby_status_object(standby).dump() with invalid UTF-8 replaced,
// without building the object (only info(), the plug-in's part, is a value).
STANDBY_EXPORT void standby_status_text(Standby& standby, std::string& out);

#endif
