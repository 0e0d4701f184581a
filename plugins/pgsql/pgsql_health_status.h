#ifndef PLUGINS_PGSQL_PGSQL_HEALTH_STATUS_H
#define PLUGINS_PGSQL_PGSQL_HEALTH_STATUS_H

#include "plugins/pgsql/pgsql_export.h"

#include <nlohmann/json.hpp>

// The generic status members ("health", "lag_seconds", "lag_bytes") from
// the plug-in's own "pgsql" status object, set on info:
//   fenced               an activation left the old primary fenced
//   primary unreachable  the primary did not answer the measurement
//   standby unreachable  the standby did not answer it
//   error                a server answered but not as its role should
//   not streaming        the standby receives no WAL (stopped, catching up)
//   lagging              replay behind by more than LAG_SECONDS or LAG_BYTES
//   ok                   otherwise
PGSQL_EXPORT void pgsql_health(const nlohmann::json& pg, nlohmann::json& info);

namespace pgsql_health_limits {
const double LAG_SECONDS = 60;
const double LAG_BYTES = 64.0 * 1024 * 1024;
}

#endif
