#ifndef TOOLS_CTL_ROLES_H
#define TOOLS_CTL_ROLES_H

// What to say after a refusal for the source's role ("source is Standby,
// switch needs Primary"): the standbyctl command that does what was meant.

#include <string>

// "`standbyctl switch ID` switches back ..." and the like, to show after
// the reason; empty when the reason is no role refusal or no command helps.
std::string role_hint(const std::string& reason, const std::string& id);

#endif
