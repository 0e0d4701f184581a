/*
 * Measures how far a standby is behind its primary and returns the figures as JSON. The standby is
 * asked first and the primary second, each over its own connection, and their WAL positions are
 * turned into byte counts and subtracted. The figures start as null and are filled in as answers
 * arrive, so one server that fails leaves the other's figures in place. Causes of failure are
 * gathered into a single text, and exceptions end up there too where memory allows.
 */
#include "plugins/pgsql/pgsql_replication.h"

#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_settings.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <vector>

namespace pgsql_replication {

// The insert position covers every committed transaction, also those whose
// asynchronous commit is not flushed yet. At a page start it points past
// the page header, where no record ends until the next one is written: an
// idle primary would never be reached, so the header is taken off (40
// bytes at a segment start, 24 at another page).
const char* const PRIMARY_POSITION_SQL =
  "WITH w AS (SELECT pg_current_wal_insert_lsn() AS i, "
  "(SELECT setting::bigint FROM pg_settings WHERE name = 'wal_segment_size') AS seg, "
  "(SELECT setting::bigint FROM pg_settings WHERE name = 'wal_block_size') AS blk) "
  "SELECT (CASE WHEN (i - '0/0'::pg_lsn) % seg = 40 THEN i - 40::numeric "
  "WHEN (i - '0/0'::pg_lsn) % blk = 24 THEN i - 24::numeric ELSE i END)::text, "
  "substr(pg_walfile_name(i), 1, 8) FROM w";

namespace {

// The WAL receiver's row, if any (its pid shows even to a role that may
// not read the rest); the standby's timeline from it, else from its last
// restart point.
const char* const STANDBY_SQL =
  "SELECT pg_is_in_recovery(), r.pid::text, r.status, pg_last_wal_replay_lsn()::text, "
  "coalesce(r.received_tli, (SELECT timeline_id FROM pg_control_checkpoint())), "
  "extract(epoch FROM now() - pg_last_xact_replay_timestamp()) "
  "FROM (SELECT 1) AS one LEFT JOIN pg_stat_wal_receiver AS r ON true";

// A missing slot gives no row, which leaves "slot" null in the result. A slot without a restart
// position gives a row whose second column is NULL.
const char* const SLOT_SQL =
  "SELECT active, (pg_current_wal_insert_lsn() - restart_lsn)::bigint FROM pg_replication_slots "
  "WHERE slot_name = $1";

// A column as a number; false for NULL ("") or text that is not one.
bool integer_of(const std::string& text, long long& v)
{
  // Without this test an empty text would pass as 0, because strtoll converts nothing and leaves
  // end at the terminator.
  if (text.empty())
    return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtoll(text.c_str(), &end, 10);
  // The whole text must be used up and be in range: "12x" fails here although 12 was parsed.
  return errno == 0 && *end == '\0';
}

// Works like integer_of, but also refuses "NaN" and "Infinity", which strtod accepts and JSON has
// no number for.
bool real_of(const std::string& text, double& v)
{
  if (text.empty())
    return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtod(text.c_str(), &end);
  return errno == 0 && *end == '\0' && std::isfinite(v);
}

}  // namespace

// Reads two hexadecimal halves and joins them as the high and low 32 bits: "16/B374D848" gives
// 0x16 and 0xB374D848, together 0x16B374D848. value is left alone when the text is refused.
bool lsn_value(const std::string& text, unsigned long long& value)
{
  const size_t slash = text.find('/');
  // Each half must have one to eight digits, so that it fits 32 bits. The last test counts the
  // slash too, hence 9.
  if (slash == 0 || slash == std::string::npos || slash > 8 || slash + 1 >= text.size() || text.size() - slash > 9)
    return false;
  unsigned long long hi = 0, lo = 0;
  for (size_t i = 0; i < text.size(); ++i)
    {
      if (i == slash)
        continue;
      const char c = text[i];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else
        return false;
      unsigned long long& part = i < slash ? hi : lo;
      part = part * 16 + d;
    }
  value = (hi << 32) | lo;
  return true;
}

// Holds every figure's key from the start, so a reader finds them all even when no server
// answered. "measure_error" is not among them.
nlohmann::json unmeasured()
{
  return nlohmann::json{{"streaming", nullptr},
                        {"replay_lag_bytes", nullptr},
                        {"replay_lag_seconds", nullptr},
                        {"timeline", {{"primary", nullptr}, {"standby", nullptr}}},
                        {"slot", nullptr}};
}

// A failure is noted and the work goes on, so the primary is asked even when the standby does not
// answer. The byte lag needs both positions; the other figures need one server each.
nlohmann::json measure(const Pgsql_Settings& s, const Pgsql_Side& primary, const Pgsql_Side& standby, int limit_ms)
{
  nlohmann::json m;
  try
    {
      m = unmeasured();
      std::string errors;
      // One line: libpq continues its messages on indented lines.
      auto failed = [&](const std::string& what) {
        // Runs of blanks become one space and leading ones are dropped: "FATAL:", a line break, a
        // tab and "no entry" become "FATAL: no entry".
        std::string line;
        for (char c : what)
          {
            const bool blank = c == '\n' || c == '\t' || c == '\r' || c == ' ';
            if (!blank)
              line += c;
            else if (!line.empty() && line.back() != ' ')
              line += ' ';
          }
        errors += (errors.empty() ? "" : "; ") + line;
      };
      Pgsql_Endpoint ep;

      // The standby first.
      bool replayed_known = false;
      unsigned long long replayed = 0;
      bool in_recovery = false;
      // -1 stands for an unknown time, as on a standby that has replayed no transaction yet.
      double since_replay = -1;
      {
        Pgsql_Connection c;
        ep = s.endpoint(standby);
        ep.limit_ms = limit_ms;
        std::vector<std::string> row;
        if (!c.open(ep))
          failed("cannot connect to the standby at " + standby.address() + ": " + c.error());
        else if (!c.query(STANDBY_SQL, {}, &row) || row.size() != 6)
          failed("cannot read the standby at " + standby.address() + ": " + c.error());
        else
          {
            in_recovery = row[0] == "t";
            // No pid means no receiver row, so the receiver is stopped. A pid without a status
            // means that the row exists but the role may not see its columns.
            if (row[1].empty())
              m["streaming"] = "stopped";
            else if (!row[2].empty())
              m["streaming"] = row[2];
            else
              failed("the role " + s.role + " may not read the WAL receiver of the standby at " + standby.address() +
                     " (it needs pg_read_all_stats)");
            // A server out of recovery can still report the last position it replayed. Taking it
            // would show a lag for a server that no longer follows anyone.
            replayed_known = in_recovery && lsn_value(row[3], replayed);
            long long tli = 0;
            if (integer_of(row[4], tli))
              m["timeline"]["standby"] = tli;
            if (!real_of(row[5], since_replay))
              since_replay = -1;
            if (!in_recovery)
              failed("the standby at " + standby.address() + " is not in recovery: it runs as a primary");
          }
      }

      // Then the primary.
      {
        Pgsql_Connection c;
        ep = s.endpoint(primary);
        ep.limit_ms = limit_ms;
        std::vector<std::string> row;
        std::string recovery;
        if (!c.open(ep))
          failed("cannot connect to the primary at " + primary.address() + ": " + c.error());
        else if (!c.value("SELECT pg_is_in_recovery()", {}, recovery))
          failed("cannot read the primary at " + primary.address() + ": " + c.error());
        else if (recovery == "t")
          failed("the primary at " + primary.address() + " is in recovery: it runs as a standby");
        else if (!c.query(PRIMARY_POSITION_SQL, {}, &row) || row.size() != 2)
          failed("cannot read the WAL position of the primary at " + primary.address() + ": " + c.error());
        else
          {
            unsigned long long position = 0;
            const bool position_known = lsn_value(row[0], position);
            char* end = nullptr;
            // The timeline comes from a WAL file name and is hexadecimal: "0000000A" is timeline
            // 10.
            const long long tli = std::strtoll(row[1].c_str(), &end, 16);
            if (!row[1].empty() && *end == '\0')
              m["timeline"]["primary"] = tli;
            if (position_known && replayed_known)
              {
                // The replayed position can lie past the primary's, for instance after the page
                // header was taken off. The unsigned subtraction would then wrap to a huge lag, so
                // it counts as 0.
                const unsigned long long lag = position > replayed ? position - replayed : 0;
                m["replay_lag_bytes"] = lag;
                // With nothing left to replay, the time since the last transaction only shows how
                // long the primary was idle, so it is not reported as lag. Otherwise it is rounded
                // to milliseconds: 1.23456 becomes 1.235.
                if (lag == 0)
                  m["replay_lag_seconds"] = 0;
                else if (since_replay >= 0)
                  m["replay_lag_seconds"] = std::round(since_replay * 1000) / 1000;
              }
            if (!c.query(SLOT_SQL, {s.slot}, &row))
              failed("cannot read the replication slots of the primary at " + primary.address() + ": " + c.error());
            else if (row.size() == 2)
              {
                long long retained = 0;
                if (!integer_of(row[1], retained) || retained < 0)
                  retained = 0;   // no restart position: it holds no WAL
                m["slot"] = {{"name", s.slot}, {"active", row[0] == "t"}, {"retained_wal_bytes", retained}};
              }
          }
      }
      if (!errors.empty())
        m["measure_error"] = errors;
    }
  catch (const std::exception& e)
    {
      // Building the error text allocates as well, so it can throw in its turn; without the inner
      // try that exception would leave the function.
      try
        {
          m = unmeasured();
          m["measure_error"] = std::string("cannot measure: ") + e.what();
        }
      catch (...)
        {
          m = nullptr;   // no memory: the caller shows what it had
        }
    }
  return m;
}

}  // namespace pgsql_replication
