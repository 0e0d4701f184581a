// The activation: the standby is promoted to serve on its own, and the old
// primary is fenced so that nothing writes to it.
#include "plugins/pgsql/pgsql_standby.h"

#include "contracts/error_id.h"
#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_standby_internal.h"
#include "standby/standby_upstream_helpers.h"

#include <nlohmann/json.hpp>

using namespace pgsql_standby_detail;

bool Pgsql_Standby::do_activate(Pgsql_Settings& s)
{
  Pair p = pair_of(s);
  if (role_of(!p.source_is_primary) != Role_Standby)
    {
      log_error("neither cluster is recorded as a standby; nothing to activate");
      return false;
    }
  if (!running(s, *p.standby) && !start(s, *p.standby))
    return false;
  // The old primary is fenced before the promotion: once stopped it takes
  // no more writes, and what it committed reaches the standby through its
  // shutdown checkpoint when it still streams.
  const Pgsql_Side& old_primary = *p.primary;
  bool stopped_here = false;
  if (Pgsql_Cluster_Files(old_primary.data_dir, s.user).server_pid() != 0)
    {
      if (stop(s, old_primary, "fast") || stop(s, old_primary, "immediate"))
        {
          stopped_here = true;
          log_info("stopped the old primary " + old_primary.address() + " before the promotion");
          std::string state, ckpt, why;
          Pgsql_Connection q;
          Watch w = watch(nullptr, p.standby);
          if (control_data(s, old_primary, state, ckpt) && state == "shut down" && !ckpt.empty() &&
              !wait_for(s, w, 10, [&] { return replayed_past(q, s, *p.standby, ckpt); }, why))
            log_warning("the standby " + p.standby->address() + " did not replay the old primary's last checkpoint " +
                        ckpt + "; what the old primary wrote after the standby's last replay is not on it");
        }
      else
        log_warning("the old primary " + old_primary.address() + " could not be stopped before the promotion");
    }
  Watch standby_up = watch(nullptr, p.standby);
  if (!run(s, {s.tool("pg_ctl"), "promote", "-D", p.standby->data_dir, "-w", "-t", std::to_string(s.timeout)},
           nullptr, false, nullptr, &standby_up))
    {
      if (stopped_here)
        {
          log_error("the promotion failed; starting the old primary " + old_primary.address() + " again");
          start(s, old_primary);
        }
      return false;
    }
  Pgsql_Connection c;
  std::string rec;
  if (!connect(c, s, *p.standby, s.timeout) || !c.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "f")
    {
      log_error("the activated " + p.standby->address() + " is still in recovery");
      return false;
    }
  if (!c.query("CHECKPOINT", {}))
    log_warning("CHECKPOINT on " + p.standby->address() + " failed: " + c.error());
  // The activated standby serves; the old primary has diverged from it.
  fence(s, old_primary, *p.standby);
  roles(!p.source_is_primary, Role_Error);
  _primary_db_status = "primary";
  _standby_db_status = "diverged";
  log_info("activated " + p.standby->address());
  return true;
}

void Pgsql_Standby::fence(const Pgsql_Settings& s, const Pgsql_Side& old_primary, const Pgsql_Side& primary)
{
  std::string note;
  bool fenced = true;
  if (Pgsql_Cluster_Files(old_primary.data_dir, s.user).server_pid() != 0 && !stop(s, old_primary, "fast") &&
      !stop(s, old_primary, "immediate"))
    fenced = false;
  Control c;
  const bool known = fenced && control(s, old_primary, c);
  if (fenced && known)
    note = "the old primary " + old_primary.address() + " (" + old_primary.data_dir + ") is stopped at checkpoint " +
           c.checkpoint + " and must not be started or written: a sync rejoins it as a standby with pg_rewind";
  else if (fenced)
    note = "the old primary " + old_primary.address() + " (" + old_primary.data_dir + ") does not run but its "
           "pg_control cannot be read; it must not be written: remove the standby and create it again";
  else
    note = "the old primary " + old_primary.address() + " (" + old_primary.data_dir + ") could not be stopped and "
           "may still accept writes: it must not be written; stop it by hand";
  const Pgsql_Clone_Record::Copy rec =
    fenced_copy(old_primary, primary, c.system_id, fenced && known ? c.checkpoint : std::string());
  std::string why;
  if (!Pgsql_Clone_Record(def_id()).store(rec, why))
    log_warning("cannot record the fenced old primary: " + why);
  std::string ignored;
  Pgsql_Cluster_Files(primary.data_dir, s.user).remove_marker(ignored);
  log_warning(note);
  nlohmann::json detail = {{"action", "activate"}, {"old_primary", old_primary.address()},
                           {"old_primary_data_dir", old_primary.data_dir}, {"fenced", fenced && known},
                           {"must_not_be_written", true}, {"reason", note}};
  // Code 20, not the cancel's 18: a monitor tells the two apart by code.
  write_standby_alert(this, fenced ? Error_ID::LV_WARNING : Error_ID::LV_CRITICAL, 20, Error_ID::FLAG_COMMON, detail,
                      Error_ID::FL_STANDBY);
  std::lock_guard<std::mutex> g(_failure_lock);
  _old_primary = note;
}
