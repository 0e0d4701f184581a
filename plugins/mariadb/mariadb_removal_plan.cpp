// What a removal of a MariaDB standby would do, said before it runs: as
// do_remove decides, from the copy record and the roles, changing nothing.

#include "plugins/mariadb/mariadb_standby.h"

#include "plugins/mariadb/mariadb_copy_record.h"

#include <sys/stat.h>

// Returns false, with steps untouched, when there is no definition or the record cannot be read.
// Otherwise one step for the data is appended and, where a copy is recorded, a second one for the
// record itself.
bool Mariadb_Standby::removal_plan_i(std::vector<Standby_Removal_Step>& steps)
{
  Standby_Def_var d = def();
  if (!d)
    return false;
  Mariadb_Copy_Record record(def_id());
  Mariadb_Copy_Record::Copy rec;
  std::string why;
  if (!record.load(rec, why))
    return false;
  // The roles pick the resource: while the source holds the standby role, the replica is in the
  // source's directory, not the target's.
  const bool source_is_standby = role_of(true) == Role_Standby;
  const Standby_Def::Resource& standby = source_is_standby ? d->source() : d->target();
  if (rec.status == Mariadb_Copy_Record::NONE)
    {
      // Nothing is recorded, so the record step at the end is left out as well.
      steps.push_back({"delete", "no data directory", "no copy is recorded for this standby"});
      return true;
    }
  if (rec.status == Mariadb_Copy_Record::STARTED)
    steps.push_back({"delete", rec.data_dir, "the copy a create did not finish"});
  else if (rec.fenced)
    steps.push_back({"delete", "no data directory",
                     "the old primary " + rec.data_dir + " that the activation fenced is left in place"});
  else if ((source_is_standby ? role_of(true) : role_of(false)) != Role_Standby)
    steps.push_back({"delete", "no data directory", "no server is recorded as a replica"});
  else
    {
      struct stat st;
      // lstat looks at the name itself, so even a dangling symbolic link counts as there.
      if (::lstat(standby.data_dir.c_str(), &st) == 0)
        steps.push_back({"delete", standby.data_dir, "the replica, stopped first, and the option file the plug-in wrote for it"});
      else
        steps.push_back({"delete", "nothing of " + standby.data_dir, "the replica is not there"});
    }
  steps.push_back({"delete", record.path(), "the plug-in's record of the copy"});
  return true;
}
