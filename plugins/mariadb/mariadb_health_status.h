#ifndef PLUGINS_MARIADB_MARIADB_HEALTH_STATUS_H
#define PLUGINS_MARIADB_MARIADB_HEALTH_STATUS_H

#include "plugins/mariadb/mariadb_export.h"

#include <nlohmann/json.hpp>

// Where a replica counts as lagging: further behind than a switch accepts,
// or silent (no heartbeat, no event) for longer than a few heartbeats.
struct MARIADB_EXPORT Mariadb_Health_Limits {
  long long transactions = 1000;   // max_lag_transactions
  long long silent_seconds = 10;   // see heard_limit()

  // Three heartbeat periods, and never under 10 s.
  static long long heard_limit(int heartbeat_period);
};

// The generic status members ("health", "lag_transactions", "lag_seconds")
// from the plug-in's own "mariadb" status object, set on info:
//   fenced               an activation (or a switch whose old primary could
//                        not follow) left the old primary fenced
//   primary unreachable  the primary did not answer the measurement
//   standby unreachable  the standby did not answer it
//   error                a server answered but not as its role should
//                        (no replication configured), or a file could not
//                        be read
//   not streaming        the replica's IO or SQL thread does not run
//                        (stopped, connecting, stopped on an error), or it
//                        was not measured yet
//   lagging              over either limit
//   ok                   otherwise
// lag_transactions is the GTID distance; lag_seconds the seconds since the
// replica last heard from its primary (never Seconds_Behind_Master).
MARIADB_EXPORT void mariadb_health(const nlohmann::json& m, const Mariadb_Health_Limits& limits, nlohmann::json& info);

#endif
