#ifndef CONTRACTS_ALERT_TEXT_H
#define CONTRACTS_ALERT_TEXT_H

#include "contracts/contracts_export.h"

#include <ace/Basic_Types.h>
#include <nlohmann/json_fwd.hpp>

#include <string>

// What a packed alert code says, for people reading the alert spool.

// {"level": 7, "level_name": "error", "facility": 6, "facility_name":
// "standby", "module": 4, "module_name": "pgsql", "type": 3, "type_name":
// "standby", "code": 19, "meaning": "action failed", "common": true}.
// Numbers without a name are named "unknown".
CONTRACTS_EXPORT nlohmann::json decode_alert_code(ACE_UINT64 code);

// One line: "error: Sync failed on standby sb-1 (pgsql, resource db-a on
// host-1): <reason>". The action and the reason come from the detail's
// "action" and "reason" strings when it has them; control characters of
// outside text become blanks, so the text stays one line.
CONTRACTS_EXPORT std::string alert_text(ACE_UINT64 code, const nlohmann::json& detail, const char* standby_id,
                                        const char* resource_id, const char* host_id);

// Names of the numbers, "unknown" for those without one.
CONTRACTS_EXPORT const char* alert_level_name(ACE_UINT64 level);
CONTRACTS_EXPORT const char* alert_module_name(ACE_UINT64 facility, ACE_UINT64 module);
CONTRACTS_EXPORT const char* alert_code_meaning(ACE_UINT64 facility, ACE_UINT64 msg_type, ACE_UINT64 code);

#endif
