// Opening the standby read-only: it must answer reads and refuse writes as
// a read-only transaction.
#include "plugins/pgsql/pgsql_standby.h"

#include "plugins/pgsql/pgsql_connection.h"

// Proves the read-only state by trying it: the server is started if it does not run, then
// recovery, the transaction_read_only setting, a read and a write are tested over one connection.
// The first test that fails ends it with a logged cause, and a server started here is left running
// then. The status text changes only after the last test.
bool Pgsql_Standby::do_open_readonly(Pgsql_Settings& s)
{
  Pair p = pair_of(s);
  if (role_of(!p.source_is_primary) != Role_Standby)
    {
      log_error("neither cluster is recorded as a standby; nothing to open read-only");
      return false;
    }
  const Pgsql_Side& sb = *p.standby;
  if (!running(s, sb) && !start(s, sb))
    return false;
  Pgsql_Connection c;
  if (!connect(c, s, sb, s.timeout))
    return false;
  std::string rec, ro, one;
  if (!c.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "t")
    {
      log_error(sb.address() + " is not in recovery; it is not open read-only");
      return false;
    }
  if (!c.value("SHOW transaction_read_only", {}, ro) || ro != "on")
    {
      log_error(sb.address() + " does not report transaction_read_only on (" + ro + ")");
      return false;
    }
  if (!c.value("SELECT 1", {}, one) || one != "1")
    {
      log_error("a read on " + sb.address() + " failed: " + c.error());
      return false;
    }
  // A write must be refused as a read-only transaction, nothing else.
  if (c.query("CREATE TEMPORARY TABLE standby_write_probe (i int)", {}))
    {
      log_error("a write on " + sb.address() + " succeeded; it is not read-only");
      return false;
    }
  // 25006 is PostgreSQL's read_only_sql_transaction. A write refused for another cause, such as
  // 42501 for a missing privilege, proves nothing about the server being read-only.
  if (c.sqlstate() != "25006")
    {
      log_error("a write on " + sb.address() + " failed with SQLSTATE " + c.sqlstate() + " instead of 25006: " +
                c.error());
      return false;
    }
  _standby_db_status = "open read-only";
  log_info(sb.address() + " is open read-only");
  return true;
}
