#ifndef PLUGINS_PGSQL_PGSQL_REPLICATION_H
#define PLUGINS_PGSQL_PGSQL_REPLICATION_H

#include "plugins/pgsql/pgsql_export.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

struct Pgsql_Settings;
struct Pgsql_Side;

// How a pair's streaming replication stands, as the status shows it:
//   "streaming"          the standby's WAL receiver status ("streaming",
//                        "stopped", ...), null when the standby cannot be
//                        asked
//   "replay_lag_bytes"   the primary's WAL position minus what the standby
//                        replayed, null unless both answered
//   "replay_lag_seconds" 0 when that is 0, else seconds since the standby
//                        replayed its last transaction; null when unknown
//   "timeline"           {"primary": N, "standby": N}, null for one that
//                        did not answer
//   "slot"               {"name", "active", "retained_wal_bytes"} of the
//                        pair's slot on the primary, null when it has none
//   "measure_error"      only when something could not be measured: each
//                        server's address and cause
namespace pgsql_replication {

// Every figure null: what is shown before the first measurement.
PGSQL_EXPORT nlohmann::json unmeasured();

// Asks the standby, then the primary (so the primary's position is never
// older than what the standby replayed), each connection and statement
// given up after limit_ms. Fixed statements; the slot name goes as a
// parameter. Never throws.
PGSQL_EXPORT nlohmann::json measure(const Pgsql_Settings& s, const Pgsql_Side& primary, const Pgsql_Side& standby,
                                    int limit_ms);

// The primary's WAL position that covers every committed transaction, and
// its timeline (hex, as in WAL file names): columns 1 and 2 of a row. A
// standby replayed everything once it reached this position.
PGSQL_EXPORT extern const char* const PRIMARY_POSITION_SQL;

// "16/B374D848" as a byte position; false when the text is not one.
PGSQL_EXPORT bool lsn_value(const std::string& text, unsigned long long& value);

}  // namespace pgsql_replication

#endif
