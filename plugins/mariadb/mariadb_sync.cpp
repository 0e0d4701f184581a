// The sync: the replica applies what the primary has now. After an
// activation the old primary is rejoined: its errant transactions (GTIDs
// the new primary never had) are looked for first; with none it follows
// the new primary, with some it is copied again only when the definition
// asks for it ("discard_errant").
#include "plugins/mariadb/mariadb_standby.h"

#include "plugins/mariadb/mariadb_gtid.h"

#include <filesystem>

bool Mariadb_Standby::do_sync(Mariadb_Settings& s)
{
  Pair p = pair_of(s);
  std::string why;
  if (!p.primary->load_option_file(why) || !p.standby->load_option_file(why))
    {
      log_error(why);
      return false;
    }
  if (role_of(!p.source_is_primary) == Role_Error)
    return rejoin(s, p);
  Mariadb_Connection c;
  std::string pos, ro;
  if (!connect(c, s, *p.primary, 10) || !c.value("SELECT @@read_only", ro) ||
      !c.value("SELECT @@gtid_binlog_pos", pos))
    {
      if (c.is_open())
        log_error("cannot read the primary's position: " + c.error());
      return false;
    }
  if (ro != "0")
    {
      log_error("the primary " + p.primary->address() + " is read-only; nothing to sync from");
      return false;
    }
  progress(10);
  // A replica that is not running is started (read-only) and replicates
  // again; one that stopped on an error fails the sync with that error.
  if (server_pid(*p.standby) == 0 && !start_server(s, *p.standby))
    return false;
  Mariadb_Connection r;
  if (!connect(r, s, *p.standby, 10))
    return false;
  Row st;
  if (slave_status(r, st) && !st.empty() && st["Slave_IO_Running"] == "No" && st["Slave_SQL_Running"] == "No" &&
      st["Last_IO_Errno"] == "0" && st["Last_SQL_Errno"] == "0")
    {
      log_info("replication on " + p.standby->address() + " was stopped; starting it");
      if (!r.exec("START SLAVE"))
        {
          log_error("START SLAVE on " + p.standby->address() + " failed: " + r.error());
          return false;
        }
    }
  progress(20);
  if (!wait_position(s, r, p.primary, *p.standby, pos, s.timeout))
    return false;
  _primary_db_status = "primary";
  _standby_db_status = "replicating";
  log_info("the standby " + p.standby->address() + " applied " + (pos.empty() ? "everything" : pos));
  return true;
}

bool Mariadb_Standby::rejoin(Mariadb_Settings& s, const Pair& p)
{
  Mariadb_Side& old_primary = *p.standby;
  std::string why;
  Mariadb_Copy_Record::Copy rec;
  if (!Mariadb_Copy_Record(def_id()).load(rec, why) || !rec.fenced || rec.data_dir != old_primary.data_dir)
    {
      log_error("the old primary " + old_primary.data_dir + " is not recorded as fenced by this standby; it is not "
                "rejoined" + (why.empty() ? std::string() : ": " + why));
      return false;
    }
  if (!is_own_copy(s, old_primary, why))
    {
      log_error("the old primary is not rejoined: " + why + "; " + old_primary.data_dir + " is left alone");
      return false;
    }
  Mariadb_Connection n;
  std::string new_state, new_ro;
  if (!connect(n, s, *p.primary, 10) || !n.value("SELECT @@gtid_binlog_state", new_state) ||
      !n.value("SELECT @@read_only", new_ro))
    {
      if (n.is_open())
        log_error("cannot read the new primary's binlog state: " + n.error());
      return false;
    }
  // Fenced but the new primary still read-only: an activation stopped
  // between its fence and its promotion (the fence is recorded first). The
  // old primary takes no writes, so the promotion is finished now.
  if (new_ro != "0")
    {
      log_warning("the activation of " + p.primary->address() + " did not finish (it is still read-only); promoting it "
                  "now");
      std::string done;
      if (!finish_promotion(s, old_primary, *p.primary, rec, n, done))
        return false;
    }
  // The old primary's own state: recorded at the fence, or read from it
  // (started read-only, its replication not started) when it did not answer
  // then.
  std::string old_state = rec.fence_gtid_state;
  const bool ask = old_state.empty();
  if (ask)
    {
      Mariadb_Connection o;
      if (!start_server(s, old_primary) || !connect(o, s, old_primary, 10) ||
          !o.value("SELECT @@gtid_binlog_state", old_state))
        return false;
    }
  std::vector<std::string> ranges;
  if (!mariadb_gtid::errant(old_state, new_state, rec.copy_gtid, ranges))
    {
      log_error("cannot compare the binlog states '" + old_state + "' and '" + new_state + "'");
      return false;
    }
  progress(20);
  std::string listed;
  for (const std::string& r : ranges)
    listed += (listed.empty() ? "" : ", ") + r;
  if (!ranges.empty() && !s.discard_errant)
    {
      log_error("the old primary " + old_primary.address() + " holds errant transactions the new primary never had (" +
                listed + "); it is left as fenced. To discard them and copy the new primary again, submit the "
                "definition with \"options\": {\"discard_errant\": true} and sync");
      if (ask)
        stop_server(s, old_primary);
      return false;
    }
  if (!ranges.empty())
    {
      // The operator asked: the old primary's data goes, a new copy comes.
      log_warning("discarding the errant transactions " + listed + " of the old primary " + old_primary.address() +
                  " and copying " + p.primary->address() + " again");
      if (!stop_server(s, old_primary))
        return false;
      std::error_code ec;
      std::filesystem::remove_all(old_primary.data_dir, ec);
      if (ec)
        {
          log_error("cannot delete " + old_primary.data_dir + ": " + ec.message());
          return false;
        }
      Mariadb_Copy_Record(def_id()).erase(why);
      if (!copy(s, p))
        return false;
      std::lock_guard<std::mutex> g(_failure_lock);
      _discarded = listed;
      _old_primary.clear();
      log_warning("discarded the errant transactions " + listed + " of " + old_primary.address());
      return true;
    }
  // No errant transaction: it follows the new primary from its own
  // position, read-only.
  Mariadb_Connection o;
  if (!start_server(s, old_primary) || !connect(o, s, old_primary, 10))
    return false;
  if (!o.exec("SET GLOBAL read_only=ON") || !o.exec("STOP SLAVE") ||
      !o.exec("SET GLOBAL gtid_slave_pos=@@gtid_binlog_pos"))
    {
      log_error("cannot prepare " + old_primary.address() + " to follow: " + o.error());
      return false;
    }
  if (!replicate(s, o, *p.primary))
    return false;
  std::string pos;
  if (!n.value("SELECT @@gtid_binlog_pos", pos) || !wait_position(s, o, p.primary, old_primary, pos, s.timeout))
    return false;
  if (!record_copy(s, old_primary, *p.primary, rec.copy_gtid, rec.written_option_file))
    return false;
  roles(p.source_is_primary, Role_Standby);
  {
    std::lock_guard<std::mutex> g(_failure_lock);
    _old_primary.clear();
  }
  _primary_db_status = "primary";
  _standby_db_status = "replicating";
  log_info("rejoined the old primary " + old_primary.address() + " as a replica of " + p.primary->address());
  return true;
}
