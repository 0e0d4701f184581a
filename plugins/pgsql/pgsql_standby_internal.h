#ifndef PLUGINS_PGSQL_PGSQL_STANDBY_INTERNAL_H
#define PLUGINS_PGSQL_PGSQL_STANDBY_INTERNAL_H

// What the files of Pgsql_Standby share among themselves; not part of the
// plug-in's interface.

#include <chrono>
#include <string>

namespace pgsql_standby_detail {

// The server log every server the plug-in starts writes, in its data
// directory.
const char* const SERVER_LOG = "standby_server.log";

typedef std::chrono::steady_clock Steady;

// The value of the line `label` in pg_controldata's output; empty when it
// has none.
std::string field(const std::string& text, const std::string& label);

}  // namespace pgsql_standby_detail

#endif
