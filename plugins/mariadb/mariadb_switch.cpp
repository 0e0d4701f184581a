// The switch: the replica becomes the primary without losing an
// acknowledged transaction, and the old primary replicates from it.
#include "plugins/mariadb/mariadb_standby.h"

#include "plugins/mariadb/mariadb_gtid.h"

bool Mariadb_Standby::do_switch(Mariadb_Settings& s)
{
  Pair p = pair_of(s);
  Mariadb_Side& old_primary = *p.primary;
  Mariadb_Side& new_primary = *p.standby;
  std::string why;
  if (!old_primary.load_option_file(why) || !new_primary.load_option_file(why))
    {
      log_error(why + "; nothing was changed");
      return false;
    }
  Mariadb_Connection o, n;
  if (!connect(o, s, old_primary, 10) || !connect(n, s, new_primary, 10))
    {
      log_error("switch refused: both servers must answer; nothing was changed");
      return false;
    }
  // Refused before anything changes: the replica must replicate, without
  // an error, and be within max_lag_transactions.
  {
    Row st;
    std::string pos, have;
    if (!slave_status(n, st) || st.empty() || st["Slave_IO_Running"] != "Yes" || st["Slave_SQL_Running"] != "Yes")
      {
        log_error("the standby " + new_primary.address() + " does not replicate from " + old_primary.address() +
                  (st.empty() ? std::string()
                              : " (IO " + st["Slave_IO_Running"] + " " + st["Last_IO_Error"] + ", SQL " +
                                  st["Slave_SQL_Running"] + " " + st["Last_SQL_Error"] + ")") +
                  "; nothing was changed");
        return false;
      }
    if (!o.value("SELECT @@gtid_binlog_pos", pos) || !n.value("SELECT @@gtid_slave_pos", have))
      {
        log_error("cannot read the positions: " + o.error() + n.error() + "; nothing was changed");
        return false;
      }
    const long long behind = mariadb_gtid::distance(pos, have);
    if (behind < 0 || behind > s.max_lag_transactions)
      {
        log_error("the standby " + new_primary.address() + " is " + std::to_string(behind) +
                  " transactions behind (at most " + std::to_string(s.max_lag_transactions) +
                  "); nothing was changed");
        return false;
      }
    if (!check_account(s, old_primary, s.replication_user, s.replication_password, why))
      {
        log_error(why + "; nothing was changed");
        return false;
      }
  }
  progress(10);
  // No more writes on the old primary: read_only, and the sessions that
  // could write through it (accounts holding READ_ONLY ADMIN) ended. What
  // it acknowledged is then in its binlog up to its position.
  o.exec("SET SESSION lock_wait_timeout=" + std::to_string(s.timeout));
  if (!o.exec("SET GLOBAL read_only=ON"))
    {
      log_error("cannot make " + old_primary.address() + " read-only: " + o.error() + "; nothing was changed");
      return false;
    }
  const int ended = end_sessions(o);
  std::string pos;
  if (!o.value("SELECT @@gtid_binlog_pos", pos))
    {
      log_error("cannot read the old primary's position: " + o.error() + "; it is made writable again");
      o.exec("SET GLOBAL read_only=OFF");
      return false;
    }
  log_info("the old primary " + old_primary.address() + " is read-only at " + pos + " (" +
           std::to_string(ended < 0 ? 0 : ended) + " sessions ended)");
  progress(30);
  if (!wait_position(s, n, &old_primary, new_primary, pos, s.timeout))
    {
      log_error("the standby " + new_primary.address() + " did not catch up with " + pos +
                "; switch aborted, the old primary is made writable again");
      if (!o.is_open())
        o.open(s.admin(old_primary));
      o.exec("SET GLOBAL read_only=OFF");
      return false;
    }
  progress(50);
  // The old primary is recorded fenced before the promotion: a daemon
  // killed in between leaves a record that makes the next start finish the
  // promotion (the replica applied everything the old primary acknowledged)
  // rather than one naming the promoted server as this standby's copy.
  Mariadb_Copy_Record::Copy rec;
  Mariadb_Copy_Record record(def_id());
  if (!record.load(rec, why))
    {
      log_error("cannot read the copy record: " + why + "; switch aborted, the old primary is made writable again");
      o.exec("SET GLOBAL read_only=OFF");
      return false;
    }
  Mariadb_Copy_Record::Copy fenced = rec;
  fenced.data_dir = old_primary.data_dir;
  fenced.option_file = old_primary.option_file;
  fenced.server_id = old_primary.server_id;
  fenced.primary = new_primary.address();
  fenced.primary_data_dir = new_primary.data_dir;
  fenced.fenced = true;
  fenced.fence_how = "read_only";
  if (!o.value("SELECT @@gtid_binlog_state", fenced.fence_gtid_state) || !record.store(fenced, why))
    {
      log_error("cannot record the old primary as fenced: " + (why.empty() ? o.error() : why) +
                "; switch aborted, the old primary is made writable again");
      o.exec("SET GLOBAL read_only=OFF");
      return false;
    }
  if (!promote(n, new_primary))
    {
      log_error("switch aborted, the old primary " + old_primary.address() + " is made writable again");
      n.exec("START SLAVE");
      // The record names the replica as the copy again before the old
      // primary takes writes.
      if (!record.store(rec, why))
        {
          log_error("cannot restore the copy record: " + why + "; the old primary " + old_primary.address() +
                    " stays read-only");
          return false;
        }
      o.exec("SET GLOBAL read_only=OFF");
      return false;
    }
  // What the new primary had when it began to take writes: the old primary
  // applies it once it follows. (A position read after the repointing chased
  // the writes arriving meanwhile: under load it added 20-70 ms.)
  std::string npos;
  const bool promoted_at = n.value("SELECT @@gtid_binlog_pos", npos);
  // From here on the new primary serves: the roles say so even when the old
  // primary cannot follow it (its record stays fenced until it does), and a
  // cancel no longer stops the switch.
  _past_no_return = true;
  roles(!p.source_is_primary, Role_Error);
  progress(70);
  // An old primary that cannot follow stays read-only, recorded fenced:
  // the status and an alert say it must not be written.
  auto stays_fenced = [&]() {
    raise_fence_alert(old_primary, "switch", false,
                      fence_note(old_primary.address(), old_primary.data_dir, "switch", "read_only"));
    return false;
  };
  if (!o.exec("STOP SLAVE") || !o.exec("SET GLOBAL gtid_slave_pos=@@gtid_binlog_pos") ||
      !replicate(s, o, new_primary))
    {
      log_error("the old primary " + old_primary.address() + " could not be made a replica of " +
                new_primary.address() + (o.error().empty() ? std::string() : ": " + o.error()) +
                "; it stays read-only");
      return stays_fenced();
    }
  if (!promoted_at)
    {
      log_error("cannot read the new primary's position: " + n.error() + "; the old primary stays read-only");
      return stays_fenced();
    }
  if (!wait_position(s, o, &new_primary, old_primary, npos, s.timeout))
    return stays_fenced();
  // It follows once its IO thread is connected to the new primary; an IO
  // error (the account, the address) fails it at once.
  Row io;
  std::string io_why;
  const bool io_seen = wait_for(&new_primary, &old_primary, s.timeout, [&] {
    return (o.is_open() || o.open(s.admin(old_primary))) && slave_status(o, io) &&
           (io["Slave_IO_Running"] == "Yes" || io["Last_IO_Errno"] != "0");
  }, io_why, 2);
  if (!io_seen || io["Slave_IO_Running"] != "Yes")
    {
      log_error("the old primary " + old_primary.address() + " does not read from " + new_primary.address() + ": " +
                (io_seen ? "IO error " + io["Last_IO_Errno"] + ": " + io["Last_IO_Error"] : io_why) +
                "; it stays read-only");
      return stays_fenced();
    }
  std::string server_id;
  o.value("SELECT @@server_id", server_id);
  old_primary.server_id = std::strtoul(server_id.c_str(), nullptr, 10);
  if (!record_copy(s, old_primary, new_primary, pos, rec.written_option_file))
    return stays_fenced();
  roles(!p.source_is_primary, Role_Standby);
  {
    std::lock_guard<std::mutex> g(_failure_lock);
    _old_primary.clear();
  }
  _primary_db_status = "primary";
  _standby_db_status = "replicating";
  progress(95);
  log_info("switched: " + new_primary.address() + " is the primary at " + pos + ", " + old_primary.address() +
           " replicates from it");
  return true;
}
