#ifndef STANDBY_STANDBY_UPSTREAM_HELPERS_H
#define STANDBY_STANDBY_UPSTREAM_HELPERS_H

#include "standby/standby.h"
#include "standby/standby_export.h"

#include <ace/Basic_Types.h>
#include <nlohmann/json_fwd.hpp>

#include <string>

class Error_ID;

// Alerts about a standby's actions for the upstream management server.
// Each alert is stored by a writer of its own; nothing is retried. Every
// failure is logged and reported as false, and no exception leaves them.

// The detail is {"action": <name of `action` in type_table>}, the facility
// FL_STANDBY.
STANDBY_EXPORT bool write_standby_alert(const Standby* standby, ACE_UINT64 level, ACE_UINT64 code,
                                        ACE_UINT64 flags, Standby::Action_Type action);

// The same with the reason of a failure beside the action: {"action":
// <name>, "reason": <why>} ("reason" left out when empty).
STANDBY_EXPORT bool write_standby_alert(const Standby* standby, ACE_UINT64 level, ACE_UINT64 code,
                                        ACE_UINT64 flags, Standby::Action_Type action, const std::string& reason);

// The module number is looked up from the definition's agent: the text
// strictly between its first and its last '.' ("standby.mssql.ha" gives
// "mssql"); an agent without such text raises nothing.
STANDBY_EXPORT bool write_standby_alert(const Standby* standby, ACE_UINT64 level, ACE_UINT64 code,
                                        ACE_UINT64 flags, const nlohmann::json& detail, ACE_UINT64 facility);

// Stores the alert with the identifiers of the standby and its source
// resource (null ones when the standby or its definition is missing).
STANDBY_EXPORT bool write_standby_alert(const Standby* standby, const Error_ID& error, const nlohmann::json& detail);

#endif
