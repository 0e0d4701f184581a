// What a removal of a PostgreSQL standby would do, said before it runs: as
// do_remove decides, from the clone record and the roles, changing nothing.

#include "plugins/pgsql/pgsql_standby.h"

#include "plugins/pgsql/pgsql_clone_record.h"

#include <sys/stat.h>

bool Pgsql_Standby::removal_plan_i(std::vector<Standby_Removal_Step>& steps)
{
  Standby_Def_var d = def();
  if (!d)
    return false;
  Pgsql_Clone_Record record(def_id());
  Pgsql_Clone_Record::Copy rec;
  std::string why;
  if (!record.load(rec, why))
    return false;
  const bool source_is_standby = role_of(true) == Role_Standby;
  const Standby_Def::Resource& standby = source_is_standby ? d->source() : d->target();
  const Standby_Def::Resource& primary = source_is_standby ? d->target() : d->source();
  if (rec.status == Pgsql_Clone_Record::NONE)
    {
      steps.push_back({"delete", "no data directory", "no copy is recorded for this standby"});
      return true;
    }
  if (rec.status == Pgsql_Clone_Record::STARTED)
    steps.push_back({"delete", rec.data_dir, "the copy a create did not finish"});
  else if (rec.fenced)
    steps.push_back({"delete", "no data directory",
                     "the old primary " + rec.data_dir + " that the activation fenced is left in place"});
  else if ((source_is_standby ? role_of(true) : role_of(false)) != Role_Standby)
    steps.push_back({"delete", "no data directory", "no cluster is recorded as a standby"});
  else
    {
      struct stat st;
      if (::lstat(standby.data_dir.c_str(), &st) == 0)
        steps.push_back({"delete", standby.data_dir, "the standby copy"});
      else
        steps.push_back({"delete", "nothing of " + standby.data_dir, "the standby copy is not there"});
    }
  // The slot's name is checked with the settings at the removal; here it
  // is only named, as the definition gives it.
  Pgsql_Settings s;
  const std::string slot = Pgsql_Settings::load(*d, _conf, s, why) ? s.slot : std::string();
  steps.push_back({"drop", slot.empty() ? std::string("the replication slot") : "slot " + slot,
                   "on the primary " + primary.id + " (" + primary.data_dir +
                     "), which keeps WAL for it while it stays"});
  steps.push_back({"delete", record.path(), "the plug-in's record of the copy"});
  return true;
}
