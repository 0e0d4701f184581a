// The removal: the replica is stopped and deleted only while it is the copy
// this standby made.
#include "plugins/mariadb/mariadb_standby.h"

#include <sys/stat.h>

#include <filesystem>

bool Mariadb_Standby::do_remove(Mariadb_Settings& s)
{
  Pair p = pair_of(s);
  Mariadb_Side& sb = *p.standby;
  Mariadb_Copy_Record::Copy rec;
  std::string why;
  if (!Mariadb_Copy_Record(def_id()).load(rec, why))
    {
      log_error("cannot read the copy record: " + why);
      return false;
    }
  if (rec.status == Mariadb_Copy_Record::NONE)
    return remove_nothing_made(sb.data_dir);
  if (rec.status == Mariadb_Copy_Record::STARTED)
    {
      // A copy that a create did not finish: the record says it is ours.
      if (rec.data_dir == sb.data_dir && !discard_copy(s, p, rec))
        return false;
      if (rec.data_dir != sb.data_dir)
        Mariadb_Copy_Record(def_id()).erase(why);
      _standby_db_status = "removed";
      return true;
    }
  if (rec.fenced)
    log_warning("the old primary " + rec.data_dir + " that the activation fenced is not a replica copy; it is left in "
                "place");
  else if (role_of(!p.source_is_primary) != Role_Standby)
    log_warning("no server is recorded as a replica; data directories are left in place");
  else
    {
      struct stat st;
      if (!sb.load_option_file(why))
        {
          log_error("the replica: " + why + "; nothing is deleted");
          return false;
        }
      if (lstat(sb.data_dir.c_str(), &st) == 0 && !delete_copy(s, sb, rec))
        return false;
    }
  progress(70);
  if (!Mariadb_Copy_Record(def_id()).erase(why))
    {
      log_error(why);
      return false;
    }
  _standby_db_status = "removed";
  return true;
}

bool Mariadb_Standby::remove_nothing_made(const std::string& dir)
{
  // Nothing was made by this standby: nothing of it to delete. A server
  // where its copy would be is someone else's, and the removal says so.
  struct stat st;
  std::error_code ec;
  if (lstat(dir.c_str(), &st) == 0 && !(std::filesystem::is_directory(dir, ec) && std::filesystem::is_empty(dir, ec)))
    {
      log_error(dir + " is not a copy this standby made (it has recorded none); nothing is deleted");
      return false;
    }
  log_info("no copy is recorded for this standby; no data directory is deleted");
  _standby_db_status = "removed";
  return true;
}
