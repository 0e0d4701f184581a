#ifndef PLUGINS_SQLITE_SQLITE_HEALTH_H
#define PLUGINS_SQLITE_SQLITE_HEALTH_H

#include <nlohmann/json.hpp>

#include <string>

// The last write of a database file, its write-ahead log included (where
// applications write until a checkpoint), in seconds with nanoseconds; 0
// when there is no such file.
double sqlite_last_write(const std::string& path);

// The generic status members ("health", "lag_seconds") of a pair, from
// the files alone (nothing is opened as a database, so a locked file never
// makes the status wait). primary and copy are the files in those roles,
// empty when no file has the role; in_sync_at the primary's last write
// that the copy holds (0 when not known: the copy's own last write then):
//   not streaming        no copy is kept (before the create, after removal)
//   primary unreachable  the primary file is not there
//   standby unreachable  the copy is not there
//   lagging              the primary was written since; lag_seconds says
//                        how long after the copy's state
//   ok                   otherwise
void sqlite_health(const std::string& primary, const std::string& copy, double in_sync_at, nlohmann::json& info);

#endif
