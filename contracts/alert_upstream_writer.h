#ifndef CONTRACTS_ALERT_UPSTREAM_WRITER_H
#define CONTRACTS_ALERT_UPSTREAM_WRITER_H

#include "contracts/contracts_export.h"

#include <ace/Basic_Types.h>
#include <nlohmann/json_fwd.hpp>

#include <ctime>
#include <string>
#include <vector>

// Stores alerts for the upstream management server in the host's alert spool
// (Host_Settings::alert_spool()): one JSON line per alert, appended with one
// write(2) on an O_APPEND descriptor so that concurrent writers (threads or
// processes) never interleave. Line members: "code", "detail", "host_id",
// "resource_id", "standby_id", "instance_uuid", "begin", "end", "revision",
// "extra", "count", "time"; absent (null) arguments are written as null.
// Beside them, for people reading the spool, "decoded" (the code's fields
// and their names, decode_alert_code) and "text" (one line, alert_text).
class CONTRACTS_EXPORT Alert_Upstream_Writer {
public:
  Alert_Upstream_Writer();

  // True once the line is in the spool (written whole and fsync'ed).
  bool write(ACE_UINT64 code, const nlohmann::json& detail, const char* host_id,
             const char* resource_id, const char* standby_id, const char* instance_uuid,
             const time_t* begin, const time_t* end, const ACE_INT64* revision,
             const char* extra, int count);
};

// Every alert line of a spool, in order; lines that do not parse are skipped.
CONTRACTS_EXPORT std::vector<nlohmann::json> read_alert_spool(const std::string& path);

#endif
