// The SQL a standby's actions send: connecting to a server that may be
// starting, the primary's WAL position, checkpoints and the replication slot.
#include "plugins/pgsql/pgsql_standby.h"

#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_replication.h"

#include <cstdlib>

// Retries only while the server's own message says it is starting or shutting down. The wait also
// ends with true on a final error such as a rejected password, so success is decided by
// c.is_open() afterwards, not by ok alone.
bool Pgsql_Standby::connect(Pgsql_Connection& c, const Pgsql_Settings& s, const Pgsql_Side& side, int seconds)
{
  Watch w;
  w.server = &side;
  std::string why;
  bool ok = wait_for(s, w, seconds, [&] {
    if (c.open(s.endpoint(side)))
      return true;
    // Only a server that is starting or shutting down is worth waiting for.
    const std::string& e = c.error();
    return e.find("starting up") == std::string::npos && e.find("shutting down") == std::string::npos &&
           e.find("not yet accepting") == std::string::npos;
  }, why);
  // w.stopped is set on a cancel or when no server runs in the data directory; why then names the
  // cause, which the connection's error would not.
  if (!ok && !w.stopped.empty())
    {
      log_error("cannot connect to " + side.address() + ": " + why);
      return false;
    }
  if (!ok || !c.is_open())
    {
      log_error("cannot connect to " + side.address() + " (database " + side.dbname + ", role " + s.role +
                "): " + c.error());
      return false;
    }
  return true;
}

bool Pgsql_Standby::current_wal(Pgsql_Connection& c, std::string& lsn, long& timeline)
{
  std::vector<std::string> row;
  if (!c.query(pgsql_replication::PRIMARY_POSITION_SQL, {}, &row) || row.size() != 2)
    {
      log_error("cannot read the primary's WAL position: " + c.error());
      return false;
    }
  lsn = row[0];
  // Parsed as hexadecimal: "0000000A" gives timeline 10, where base 10 would give 0.
  timeline = std::strtol(row[1].c_str(), nullptr, 16);
  return true;
}

bool Pgsql_Standby::checkpoint(const Pgsql_Settings& s, const Pgsql_Side& side)
{
  Pgsql_Connection c;
  if (!connect(c, s, side, s.timeout))
    return false;
  if (!c.query("CHECKPOINT", {}))
    {
      log_error("CHECKPOINT on " + side.address() + " failed: " + c.error());
      return false;
    }
  return true;
}

// Can be repeated: a slot already there under this name is left as it is and counts as success.
bool Pgsql_Standby::ensure_slot(Pgsql_Connection& primary, const Pgsql_Settings& s)
{
  std::string n;
  if (!primary.value("SELECT count(*) FROM pg_replication_slots WHERE slot_name = $1", {s.slot}, n))
    {
      log_error("cannot read the replication slots: " + primary.error());
      return false;
    }
  if (n != "0")
    return true;
  // The second argument reserves WAL at once, not from the first connection, so what is written
  // before the standby attaches is kept for it.
  if (!primary.query("SELECT pg_create_physical_replication_slot($1, true)", {s.slot}))
    {
      log_error("cannot create replication slot " + s.slot + ": " + primary.error());
      return false;
    }
  return true;
}

bool Pgsql_Standby::drop_slot(Pgsql_Connection& c, const Pgsql_Settings& s, int seconds)
{
  // The slot stays active for a moment after its standby stopped.
  std::string last, why;
  Watch none;
  bool ok = wait_for(s, none, seconds, [&] {
    std::string n;
    if (!c.value("SELECT count(*) FROM pg_replication_slots WHERE slot_name = $1", {s.slot}, n))
      {
        last = c.error();
        // Nothing here reopens a lost connection, so true ends the wait and the is_open() check
        // below turns it into a failure.
        return !c.is_open();
      }
    if (n == "0")
      return true;
    // While the slot is active the drop fails, and the next round tries again until the seconds
    // run out.
    if (c.query("SELECT pg_drop_replication_slot($1)", {s.slot}))
      return true;
    last = c.error();
    return !c.is_open();
  }, why);
  if (!ok || !c.is_open())
    {
      log_error("cannot drop replication slot " + s.slot + ": " + (last.empty() ? why : last));
      return false;
    }
  return true;
}
