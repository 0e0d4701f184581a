/*
 * Answers a resource's state from the host settings by its id alone; the agent does not affect it.
 */
#include "contracts/resource_state.h"

#include "contracts/host_settings.h"

namespace agent_utils {

int resource_state(const std::string& resource_id, const std::string& /*agent*/)
{
  return Host_Settings::instance()->resource_state_of(resource_id);
}

}  // namespace agent_utils
