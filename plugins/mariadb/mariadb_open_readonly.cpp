// Opening the replica read-only: it must answer reads and refuse a write of
// an account that holds no READ_ONLY ADMIN as read_only does.
#include "plugins/mariadb/mariadb_standby.h"

namespace {

// The server's error for a statement refused by --read-only.
const unsigned ER_OPTION_PREVENTS_STATEMENT = 1290;

}  // namespace

bool Mariadb_Standby::do_open_readonly(Mariadb_Settings& s)
{
  Pair p = pair_of(s);
  std::string why;
  if (role_of(!p.source_is_primary) != Role_Standby)
    {
      log_error("neither server is recorded as a replica; nothing to open read-only");
      return false;
    }
  Mariadb_Side& sb = *p.standby;
  if (!sb.load_option_file(why))
    {
      log_error(why);
      return false;
    }
  if (server_pid(sb) == 0 && !start_server(s, sb))
    return false;
  if (s.check_password.empty())
    {
      log_error("password file " + s.password_file + " has no line for the check account " + s.check_user);
      return false;
    }
  // A privileged account would write through read_only: the check is made
  // as one that cannot.
  if (!check_account(s, sb, s.check_user, s.check_password, why))
    {
      log_error(why);
      return false;
    }
  Mariadb_Connection c;
  if (!c.open(s.account(sb, s.check_user, s.check_password)))
    {
      log_error("the check account " + s.check_user + " cannot connect to " + sb.address() + ": " + c.error());
      return false;
    }
  std::string ro, one;
  if (!c.value("SELECT @@read_only", ro) || ro != "1")
    {
      log_error(sb.address() + " does not report read_only on (" + ro + c.error() + ")");
      return false;
    }
  if (!c.value("SELECT 1", one) || one != "1")
    {
      log_error("a read on " + sb.address() + " failed: " + c.error());
      return false;
    }
  const std::string table = "`" + s.check_database + "`.standby_write_probe";
  if (c.exec("CREATE TABLE " + table + " (i INT)"))
    {
      c.exec("DROP TABLE " + table);
      log_error("a write on " + sb.address() + " as " + s.check_user + " succeeded; it is not read-only");
      return false;
    }
  if (c.errnum() != ER_OPTION_PREVENTS_STATEMENT)
    {
      log_error("a write on " + sb.address() + " as " + s.check_user + " failed with error " +
                std::to_string(c.errnum()) + " instead of read_only's 1290: " + c.error() +
                " (the check account needs CREATE on " + s.check_database + ")");
      return false;
    }
  _standby_db_status = "open read-only";
  log_info(sb.address() + " is open read-only");
  return true;
}
