// The health watch between actions: a primary or standby of the pair that
// stops running is told at once (alert and journal event), not only when
// someone reads the status, and so is one that runs again.
#include "plugins/pgsql/pgsql_standby.h"

#include "contracts/error_id.h"
#include "contracts/host_id.h"
#include "contracts/job.h"
#include "contracts/job_event_manager.h"
#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "standby/standby_upstream_helpers.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <new>

namespace {

// A journal event of its own kind: the end of an action is the "standby"
// event, which waiters take as such.
class Pgsql_Health_Event : public Job_Event {
public:
  Pgsql_Health_Event(const Job_Definition& def, nlohmann::json detail)
    : Job_Event(def, JOB_STATE_NONE, 0, 0), _detail(std::move(detail))
  {
  }
  const char* kind() const override { return "health"; }
  std::string to_json() const override { return to_json_i(_detail.dump().c_str()); }

private:
  nlohmann::json _detail;
};

}  // namespace

int Pgsql_Standby::Health_Watch::handle_timeout(const ACE_Time_Value&, const void*)
{
  try
    {
      _owner.watch_health(_seen);
    }
  catch (...)
    {
      // Nothing leaves a reactor callback; the next tick looks again.
    }
  return 0;
}

void Pgsql_Standby::watch_health(int seen[2])
{
  // An action stops and starts the servers itself; what it leaves is
  // looked at afresh afterwards.
  if (busy() || _acting)
    {
      seen[0] = seen[1] = -1;
      return;
    }
  Standby_Def_var d = def();
  if (!d || activity() == nullptr)
    return;
  // Only a pair whose copy exists has a standby to lose. Of a pair across
  // hosts only this host's cluster is looked at (the other host watches
  // its own), once the create succeeded and a cluster is there.
  const bool cross = d->source().host_id != d->target().host_id;
  const char* self = Host_ID::instance()->c_str();
  const std::string here = self != nullptr ? self : "";
  Pgsql_Clone_Record::Copy rec;
  std::string why;
  if (cross ? (record_load(activity()->flags) & RECORD_COPY_EXISTS) == 0
            : !Pgsql_Clone_Record(def_id()).load(rec, why) || rec.status != Pgsql_Clone_Record::COMPLETE)
    return;
  for (int i = 0; i < 2; ++i)
    {
      const Standby_Def::Resource& r = i == 0 ? d->source() : d->target();
      if (cross && (r.host_id != here || !Pgsql_Cluster_Files(r.data_dir, Pgsql_Tool_User()).is_cluster()))
        {
          seen[i] = -1;
          continue;
        }
      const Role role = role_of(i == 0);
      // A fenced old primary is stopped on purpose.
      if (role != Role_Primary && role != Role_Standby)
        {
          seen[i] = -1;
          continue;
        }
      const int now = Pgsql_Cluster_Files(r.data_dir, Pgsql_Tool_User()).server_pid() != 0 ? 1 : 0;
      const int before = seen[i];
      seen[i] = now;
      if (now == before || (before == -1 && now == 1))
        continue;
      const std::string which = role == Role_Primary ? "primary" : "standby";
      const std::string text = now == 0 ? "the " + which + " " + r.address + " is lost: no server runs in " + r.data_dir
                                        : "the " + which + " " + r.address + " runs again in " + r.data_dir;
      if (now == 0)
        ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), text.c_str()));
      else
        ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), text.c_str()));
      nlohmann::json detail = {{"server", which}, {"address", r.address}, {"data_dir", r.data_dir},
                               {"running", now == 1}, {"reason", text}};
      write_standby_alert(this, now == 0 ? Error_ID::LV_ERROR : Error_ID::LV_INFO, 19, Error_ID::FLAG_COMMON, detail,
                          Error_ID::FL_STANDBY);
      if (Pgsql_Health_Event* ev = new (std::nothrow) Pgsql_Health_Event(job_def(), detail))
        Job_Event_Manager::instance()->putq(ev);
    }
}
