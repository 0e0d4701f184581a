// The pair's generic health members (plugins/sqlite/sqlite_health.h) and
// what the copy holds of the primary, noted at the end of each action that
// copies.

#include "plugins/sqlite/sqlite_standby.h"

#include "plugins/sqlite/sqlite_health.h"

#include <nlohmann/json.hpp>

#include <algorithm>

void Sqlite_Standby::add_health(const Standby_Def& d, Role source, Role target, nlohmann::json& info)
{
  // The files in their roles.
  auto in_role = [&](Role role) {
    if (source == role)
      return d.source().data_dir + "/" + d.source().name;
    if (target == role)
      return d.target().data_dir + "/" + d.target().name;
    return std::string();
  };
  double in_sync_at = 0;
  {
    std::lock_guard<std::mutex> guard(_status_lock);
    in_sync_at = _in_sync_at;
  }
  sqlite_health(in_role(Role_Primary), in_role(Role_Standby), in_sync_at, info);
}

double Sqlite_Standby::primary_written() const
{
  Files files;
  std::string why;
  if (!resolve(files, why))
    return 0;
  return sqlite_last_write(target_role() == Role_Primary && source_role() != Role_Primary ? files.target
                                                                                          : files.source);
}

void Sqlite_Standby::note_in_sync(double at)
{
  std::lock_guard<std::mutex> guard(_status_lock);
  _in_sync_at = at;
}

bool Sqlite_Standby::run_copying(const char* action, Step step, bool both_written)
{
  // A write after this point may or may not be in the copy: it counts as
  // one the copy lacks.
  const double before = primary_written();
  if (!run(action, step))
    return false;
  if (!both_written)
    note_in_sync(before);
  else
    {
      // The step wrote one file from the other: what either holds now.
      Files files;
      std::string why;
      if (resolve(files, why))
        note_in_sync(std::max(sqlite_last_write(files.source), sqlite_last_write(files.target)));
    }
  return true;
}

