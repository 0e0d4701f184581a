#include "tools/ctl_roles.h"

#include <cstring>

namespace {

struct Hint {
  const char* refusal;   // the module's reason, after "source is "
  const char* command;
  const char* does;
};

// The module refuses by the source's role; each row is what the operator
// most likely meant, and the command that does it.
const Hint HINTS[] = {
  {"Standby, switch needs Primary", "switch", "switches back (it exchanges source and target first)"},
  {"Standby, sync needs Primary", "exchange",
   "makes the primary the source (source and target exchanged), then sync copies from it"},
  {"Primary, activate needs Standby", "failover", "activates the standby when the primary is lost"},
  {"Primary, open_readonly needs Standby", "exchange",
   "makes the standby the source (source and target exchanged), then open-readonly opens it"},
  {"Standby, create needs Primary", "exchange", "makes the primary the source (source and target exchanged)"},
};

}  // namespace

std::string role_hint(const std::string& reason, const std::string& id)
{
  const std::string lead = "source is ";
  const size_t at = reason.find(lead);
  if (at == std::string::npos)
    return std::string();
  const std::string rest = reason.substr(at + lead.size());
  for (const Hint& h : HINTS)
    if (rest.compare(0, std::strlen(h.refusal), h.refusal) == 0)
      return std::string("`standbyctl ") + h.command + " " + id + "` " + h.does;
  return std::string();
}
