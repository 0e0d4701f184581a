#ifndef CONTRACTS_RESOURCE_STATE_H
#define CONTRACTS_RESOURCE_STATE_H

#include "contracts/contracts_export.h"

#include <string>

namespace common {
struct Defines {
  enum Resource_State { RSRC_ST_UNAUTHORIZED = 1, RSRC_ST_AUTHORIZED = 2 };
};
}  // namespace common

namespace agent_utils {
// A Resource_State value, or another integer the host declared.
CONTRACTS_EXPORT int resource_state(const std::string& resource_id, const std::string& agent);
}  // namespace agent_utils

#endif
