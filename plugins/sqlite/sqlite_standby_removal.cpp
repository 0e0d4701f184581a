// What a removal of a SQLite standby deletes: the file in the standby role
// (with what SQLite keeps beside it) and the plug-in's record of the pair.

#include "plugins/sqlite/sqlite_standby.h"

#include <sys/stat.h>

bool Sqlite_Standby::removal_plan_i(std::vector<Standby_Removal_Step>& steps)
{
  Files files;
  std::string why;
  if (!resolve(files, why))
    return false;
  // As remove_step decides: the source when it is the standby, else the
  // target when it is; a primary is never deleted.
  const bool source = source_role() == Role_Standby;
  const bool target = !source && target_role() == Role_Standby;
  struct stat st;
  if (source || target)
    {
      const std::string& file = source ? files.source : files.target;
      if (::lstat(file.c_str(), &st) == 0)
        steps.push_back({"delete", file, "the standby copy, with its -journal, -wal and -shm"});
      else
        steps.push_back({"delete", "nothing of " + file, "the standby copy is not there"});
    }
  else
    steps.push_back({"delete", "no database file", "neither file is in the standby role"});
  if (!_record.path().empty() && ::lstat(_record.path().c_str(), &st) == 0)
    steps.push_back({"delete", _record.path(), "the plug-in's record of the pair"});
  return true;
}
