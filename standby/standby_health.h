#ifndef STANDBY_STANDBY_HEALTH_H
#define STANDBY_STANDBY_HEALTH_H

#include "standby/standby_export.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

// The generic status members every plug-in can fill in info_i, beside its
// own: readers (standbyctl list and check, /metrics) read these and never
// a plug-in's own keys.
//
//   "health"            one of HEALTH_WORDS
//   "lag_seconds"       how far the standby is behind its primary, seconds
//   "lag_bytes"         the same in bytes (of log, of file)
//   "lag_transactions"  the same in transactions (commits, file changes)
//
// The lags are non-negative numbers, or absent when the plug-in does not
// measure them.
STANDBY_EXPORT extern const char* const HEALTH_WORDS[];   // ends with null
STANDBY_EXPORT extern const char* const HEALTH_OK;        // "ok"
STANDBY_EXPORT extern const char* const HEALTH_ERROR;     // "error"

// The health of a status: the plug-in's word when it is one of
// HEALTH_WORDS; a standby in state "error" (its last action failed) is
// "error" unless the plug-in knows a worse word than "ok"; otherwise empty
// (the plug-in says nothing). info is what info() returned.
STANDBY_EXPORT std::string standby_health(const nlohmann::json& info);

// The lag member name of info when it is a non-negative number, else null.
STANDBY_EXPORT nlohmann::json standby_lag(const nlohmann::json& info, const char* name);

#endif
