// The activation: the replica is promoted to serve on its own, and the old
// primary is fenced first so that nothing writes to it any more.
#include "plugins/mariadb/mariadb_standby.h"

#include "contracts/error_id.h"
#include "standby/standby_upstream_helpers.h"

#include <nlohmann/json.hpp>

bool Mariadb_Standby::do_activate(Mariadb_Settings& s)
{
  Pair p = pair_of(s);
  std::string why;
  if (role_of(!p.source_is_primary) != Role_Standby)
    {
      log_error("neither server is recorded as a replica; nothing to activate");
      return false;
    }
  if (!p.standby->load_option_file(why))
    {
      log_error(why);
      return false;
    }
  // The old primary may be gone for good: its option file is read when it
  // can be, and the fence says what could be done.
  std::string primary_why;
  const bool primary_known = p.primary->load_option_file(primary_why);
  if (server_pid(*p.standby) == 0 && !start_server(s, *p.standby))
    return false;
  Mariadb_Connection n;
  if (!connect(n, s, *p.standby, 10))
    return false;
  progress(10);
  // Fenced before the promotion: once it takes no writes, what it
  // acknowledged and sent reaches the replica, which is given a moment to
  // apply it.
  std::string fence_pos;
  if (primary_known)
    {
      Mariadb_Connection o;
      if (server_pid(*p.primary) != 0 && o.open(s.admin(*p.primary, 5)) && o.exec("SET GLOBAL read_only=ON"))
        {
          end_sessions(o);
          o.value("SELECT @@gtid_binlog_pos", fence_pos);
        }
    }
  else
    log_warning("the old primary's option file cannot be read (" + primary_why + "); it is not stopped");
  if (!fence(s, *p.primary, *p.standby))
    return false;
  // The old primary is fenced: the activation goes on to its end.
  _past_no_return = true;
  progress(40);
  if (!fence_pos.empty())
    {
      Mariadb_Connection r;
      if (connect(r, s, *p.standby, 10) && !wait_position(s, r, nullptr, *p.standby, fence_pos, 10))
        log_warning("the replica " + p.standby->address() + " did not apply the old primary's last position " +
                    fence_pos + "; what the old primary wrote after the replica's last applied transaction is not on it");
    }
  if (!n.is_open() && !connect(n, s, *p.standby, 10))
    return false;
  if (!promote(n, *p.standby))
    return false;
  // The file the plug-in wrote for the replica says read_only: a restarted
  // new primary would refuse writes. It is the primary's now.
  roles(!p.source_is_primary, Role_Error);
  _primary_db_status = "primary";
  _standby_db_status = "fenced";
  progress(90);
  log_info("activated " + p.standby->address());
  return true;
}

bool Mariadb_Standby::fence(const Mariadb_Settings& s, const Mariadb_Side& old_primary, const Mariadb_Side& primary)
{
  Mariadb_Copy_Record::Copy before, rec;
  std::string why;
  Mariadb_Copy_Record record(def_id());
  record.load(before, why);
  rec.status = Mariadb_Copy_Record::COMPLETE;
  rec.data_dir = old_primary.data_dir;
  rec.option_file = old_primary.option_file;
  rec.written_option_file = before.written_option_file;
  rec.primary = primary.address();
  rec.primary_data_dir = primary.data_dir;
  rec.server_id = old_primary.server_id;
  rec.copy_gtid = before.copy_gtid;
  rec.fenced = true;
  bool stopped = true;
  if (server_pid(old_primary) != 0)
    {
      Mariadb_Connection o;
      if (o.open(s.admin(old_primary, 5)))
        o.value("SELECT @@gtid_binlog_state", rec.fence_gtid_state);
      o.close();
      stopped = stop_server(s, old_primary);
    }
  // Without its option file nothing is known of where it runs.
  const bool known = !old_primary.pid_file.empty();
  rec.fence_how = !known ? "unreachable" : stopped ? "stopped" : "read_only";
  rec.fence_files = binlog_files(old_primary);
  const std::string note = fence_note(old_primary.address(), old_primary.data_dir, "activate", rec.fence_how);
  // The fence is recorded before the promotion: should the daemon stop in
  // between, the old primary is never taken for the replica.
  if (!record.store(rec, why))
    {
      log_error("cannot record the fenced old primary: " + why + "; the replica is not promoted");
      return false;
    }
  raise_fence_alert(old_primary, "activate", stopped, note);
  return true;
}

std::string Mariadb_Standby::fence_note(const std::string& address, const std::string& data_dir,
                                        const std::string& action, const std::string& how)
{
  const std::string who = "the old primary " + address + " (" + data_dir + ")";
  if (how == "unreachable")
    return who + " could not be reached; it must not be written or started: a sync checks its transactions before "
                 "it rejoins";
  if (how == "stopped")
    return who + " is stopped and must not be started or written: a sync rejoins it as a replica once its "
                 "transactions are checked";
  if (action == "switch")
    return who + " is read-only and does not follow the new primary; it must not be written: a sync rejoins it as "
                 "a replica once its transactions are checked";
  if (action == "activate")
    return who + " could not be stopped and may still accept writes of accounts holding READ_ONLY ADMIN: it must not "
                 "be written; stop it by hand";
  return who + " is fenced (" + how + ") and must not be written: a sync rejoins it as a replica once its "
               "transactions are checked";
}

void Mariadb_Standby::raise_fence_alert(const Mariadb_Side& old_primary, const std::string& action, bool stopped,
                                        const std::string& note)
{
  log_warning(note);
  nlohmann::json detail = {{"action", action}, {"old_primary", old_primary.address()},
                           {"old_primary_data_dir", old_primary.data_dir}, {"fenced", stopped},
                           {"must_not_be_written", true}, {"reason", note}};
  // Code 20: "old primary must not be written" (18 is a cancel's).
  write_standby_alert(this, stopped ? Error_ID::LV_WARNING : Error_ID::LV_CRITICAL, 20, Error_ID::FLAG_COMMON,
                      detail, Error_ID::FL_STANDBY);
  std::lock_guard<std::mutex> g(_failure_lock);
  _old_primary = note;
}

void Mariadb_Standby::restore_fence_note()
{
  Standby_Def_var d = def();
  Mariadb_Copy_Record::Copy rec;
  std::string why;
  if (!d || !Mariadb_Copy_Record(def_id()).load(rec, why) || !rec.fenced)
    return;
  const std::string address = rec.data_dir == d->source().data_dir   ? d->source().address
                              : rec.data_dir == d->target().data_dir ? d->target().address
                                                                     : std::string("?");
  std::lock_guard<std::mutex> g(_failure_lock);
  _old_primary = fence_note(address, rec.data_dir, "", rec.fence_how);
}
