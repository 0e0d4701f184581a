// Replication of a pair: the accounts it relies on, attaching a replica to
// its primary, waiting for a GTID position, promoting a replica and ending
// the sessions that could still write to a server made read-only.
#include "plugins/mariadb/mariadb_standby.h"

#include "plugins/mariadb/mariadb_gtid.h"

#include <chrono>
#include <cstdlib>

namespace {

typedef std::chrono::steady_clock Steady;

// A missing column reads as an empty string, so a test such as != "Yes" takes it for a thread that
// does not run.
std::string field(const Mariadb_Connection::Row& r, const char* name)
{
  auto it = r.find(name);
  return it == r.end() ? std::string() : it->second;
}

}  // namespace

// Connects as the account itself, over host and port, so one call proves the password, the
// reachability and the grants. On false, why holds the reason.
bool Mariadb_Standby::check_account(const Mariadb_Settings& s, const Mariadb_Side& side, const std::string& user,
                                    const std::string& password, std::string& why)
{
  Mariadb_Connection c;
  if (!c.open(s.account(side, user, password)))
    {
      why = "the account " + user + " cannot connect to " + side.address() + ": " + c.error();
      return false;
    }
  std::vector<Row> grants;
  if (!c.rows("SHOW GRANTS", grants))
    {
      why = "cannot read the grants of " + user + " on " + side.address() + ": " + c.error();
      return false;
    }
  // The text of a grant is in the column's value, and the column's name varies with the account,
  // so each value is searched whatever its column is called.
  for (const Row& g : grants)
    for (const auto& col : g)
      if (col.second.find("READ_ONLY ADMIN") != std::string::npos ||
          col.second.find("ALL PRIVILEGES ON *.*") != std::string::npos)
        {
          why = "the account " + user + " holds READ_ONLY ADMIN on " + side.address() +
                " (it could write through read_only); it is refused";
          return false;
        }
  return true;
}

bool Mariadb_Standby::replicate(const Mariadb_Settings& s, Mariadb_Connection& replica, const Mariadb_Side& primary)
{
  // The result is not looked at: CHANGE MASTER is refused while the replication threads run, so a
  // stop that really failed shows up there.
  replica.exec("STOP SLAVE");
  // Every value is checked (address, account name) or quoted; the statement
  // holds the password and is never logged.
  const std::string sql = "CHANGE MASTER TO MASTER_HOST=" + replica.quote(primary.host) +
                          ", MASTER_PORT=" + std::to_string(std::atoi(primary.port.c_str())) +
                          ", MASTER_USER=" + replica.quote(s.replication_user) +
                          ", MASTER_PASSWORD=" + replica.quote(s.replication_password) +
                          ", MASTER_USE_GTID=slave_pos, MASTER_CONNECT_RETRY=1, MASTER_HEARTBEAT_PERIOD=" +
                          std::to_string(s.heartbeat_period);
  if (!replica.exec(sql))
    {
      log_error("CHANGE MASTER to " + primary.address() + " failed: " + replica.error());
      return false;
    }
  if (!replica.exec("START SLAVE"))
    {
      log_error("START SLAVE failed: " + replica.error());
      return false;
    }
  // True means only that the threads were started. Whether they reach the primary shows later in
  // SHOW SLAVE STATUS.
  return true;
}

// True with an empty row means that no replication is set up; false means that the query failed.
// wait_position relies on the difference.
bool Mariadb_Standby::slave_status(Mariadb_Connection& c, Row& row)
{
  std::vector<Row> rows;
  row.clear();
  if (!c.rows("SHOW SLAVE STATUS", rows))
    return false;
  if (!rows.empty())
    row = rows.front();
  return true;
}

// Polls until the replica has applied pos, and gives up early when its replication stops, a server
// ends or the operator cancels. A null primary is not watched. Each false return has logged its
// reason.
bool Mariadb_Standby::wait_position(const Mariadb_Settings& s, Mariadb_Connection& replica,
                                    const Mariadb_Side* primary, const Mariadb_Side& standby, const std::string& pos,
                                    int seconds)
{
  std::vector<mariadb_gtid::Gtid> parsed;
  if (!mariadb_gtid::parse(pos, parsed))
    {
      log_error("the primary's position '" + pos + "' is not a GTID list");
      return false;
    }
  // A position without any GTID asks for nothing, so it counts as reached.
  if (parsed.empty())
    return true;
  // Each look waits at most 0.1 s on the replica, so that a server that
  // stopped (the primary killed) is seen within about that time.
  const std::string wait = "SELECT MASTER_GTID_WAIT(" + replica.quote(pos) + ", 0.1)";
  const Steady::time_point end = Steady::now() + std::chrono::seconds(seconds);
  for (;;)
    {
      std::string r;
      if (!replica.is_open() && !replica.open(s.admin(standby)))
        {
          log_error("the standby at " + standby.address() + " does not answer: " + replica.error());
          return false;
        }
      // MASTER_GTID_WAIT gives 0 once the position is applied and -1 when its 0.1 s ran out; -1
      // falls through to the checks below.
      if (replica.value(wait, r) && r == "0")
        return true;
      // A wait that merely timed out sets no error, so only a failed statement or connection ends
      // the wait here.
      if (!replica.error().empty() && replica.errnum() != 0)
        {
          // A lost connection is most often the server's end (a crash on a
          // full disk): its own words say why, not the client's.
          std::string why;
          // The connection can break before the process is gone, so the server gets up to 3 s to
          // end before the client's error is logged instead.
          if (replica.lost() && server_ended(standby, "standby", 3000, why))
            log_error(why + " (waiting for " + pos + ")");
          else
            log_error("waiting on " + standby.address() + " for " + pos + " failed: " + replica.error());
          return false;
        }
      // Not there yet: a replica that stopped says why.
      Row st;
      if (slave_status(replica, st))
        {
          if (st.empty())
            {
              log_error("the standby at " + standby.address() + " does not replicate (no replication is set up)");
              return false;
            }
          // Without the SQL thread nothing more is applied, so waiting out the time limit would be
          // useless.
          if (field(st, "Slave_SQL_Running") != "Yes")
            {
              log_error("the standby at " + standby.address() + " stopped applying: " +
                        (field(st, "Last_SQL_Errno") != "0" ? "SQL error " + field(st, "Last_SQL_Errno") + ": " +
                                                                 field(st, "Last_SQL_Error")
                                                           : std::string("its SQL thread is stopped")));
              return false;
            }
          // Both conditions are needed: an error number beside a running IO thread does not end
          // the wait, while one beside a thread that is stopped or still connecting does.
          if (field(st, "Last_IO_Errno") != "0" && field(st, "Slave_IO_Running") != "Yes")
            {
              log_error("the standby at " + standby.address() + " cannot read from its primary: IO error " +
                        field(st, "Last_IO_Errno") + ": " + field(st, "Last_IO_Error"));
              return false;
            }
        }
      std::string why;
      if (stop_requested(primary, &standby, why))
        {
          log_error(why + " (waiting for " + pos + ")");
          return false;
        }
      // The deadline is tested after a full look, so even seconds = 0 asks the replica once.
      if (Steady::now() >= end)
        {
          std::string have;
          replica.value("SELECT @@gtid_slave_pos", have);
          log_error("the standby at " + standby.address() + " did not apply " + pos + " in " +
                    std::to_string(seconds) + " s (it is at " + have + ")");
          return false;
        }
    }
}

// The order matters: the first failure skips the rest, so writes are opened only after the
// replication threads are stopped and their settings forgotten.
bool Mariadb_Standby::promote(Mariadb_Connection& c, const Mariadb_Side& side)
{
  if (!c.exec("STOP SLAVE") || !c.exec("RESET SLAVE ALL") || !c.exec("SET GLOBAL read_only=OFF"))
    {
      log_error("cannot promote " + side.address() + ": " + c.error());
      return false;
    }
  return true;
}

// Returns how many sessions were ended, or -1 when the process list could not be read, which is
// not the same as 0.
int Mariadb_Standby::end_sessions(Mariadb_Connection& c)
{
  std::vector<Row> rows;
  if (!c.rows("SELECT ID, USER, COMMAND FROM information_schema.PROCESSLIST", rows))
    return -1;
  int ended = 0;
  for (const Row& r : rows)
    {
      const std::string cmd = field(r, "COMMAND"), user = field(r, "USER");
      const unsigned long id = std::strtoul(field(r, "ID").c_str(), nullptr, 10);
      // Spared are this connection, the server's own threads and the replication threads. Binlog
      // Dump sessions stay because they feed replicas and write nothing; id 0 is a field that held
      // no number.
      if (id == 0 || id == c.id() || user == "system user" || user == "event_scheduler" || cmd == "Daemon" ||
          cmd == "Binlog Dump" || cmd.compare(0, 5, "Slave") == 0)
        continue;
      // A session that ended by itself since the list was read makes KILL fail; it is just not
      // counted.
      if (c.exec("KILL CONNECTION " + std::to_string(id)))
        ++ended;
    }
  return ended;
}
