// The removal: the standby's copy is deleted only while it is the copy this
// standby made, and its slot on the primary goes with it.
#include "plugins/pgsql/pgsql_standby.h"

#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_standby_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace pgsql_standby_detail;

bool Pgsql_Standby::do_remove(Pgsql_Settings& s)
{
  Pair p = pair_of(s);
  const Role standby_role = role_of(!p.source_is_primary);
  const Pgsql_Side& sb = *p.standby;
  bool half_made = false;
  if (!clone_complete(p, half_made))
    return false;
  // A copy that a create did not finish may lack what marks a standby
  // cluster: the record says it is ours.
  if (half_made && !discard_clone(s, p))
    return false;
  // As a complete copy's, its directory goes too (only while empty).
  if (half_made && rmdir(sb.data_dir.c_str()) == 0)
    log_info("deleted " + sb.data_dir);
  Pgsql_Clone_Record::Copy rec;
  std::string why;
  if (!Pgsql_Clone_Record(def_id()).load(rec, why))
    {
      log_error("cannot read the clone record: " + why);
      return false;
    }
  if (half_made)
    rec.status = Pgsql_Clone_Record::NONE;   // discarded above
  else if (rec.status == Pgsql_Clone_Record::NONE)
    return remove_nothing_made(sb.data_dir);
  else if (rec.fenced)
    log_warning("the old primary " + rec.data_dir + " that the activation fenced is not a standby copy; it is left "
                "in place");
  else if (standby_role != Role_Standby)
    log_warning("no cluster is recorded as a standby; data directories are left in place");
  else
    {
      struct stat st;
      if (lstat(sb.data_dir.c_str(), &st) == 0)
        {
          if (!is_own_copy(s, sb, why))
            {
              log_error(why + "; nothing is deleted");
              return false;
            }
          if (!stop_any(s, sb))
            return false;
          // Between the check and the deletion the server is stopped: it
          // must still be the copy.
          if (!is_own_copy(s, sb, why))
            {
              log_error(why + "; nothing is deleted");
              return false;
            }
          progress(40);
          std::error_code ec;
          std::filesystem::remove_all(sb.data_dir, ec);
          if (ec)
            {
              log_error("cannot delete " + sb.data_dir + ": " + ec.message());
              return false;
            }
          log_info("deleted " + sb.data_dir);
        }
    }
  progress(70);
  Pgsql_Connection c;
  if (!connect(c, s, *p.primary, 10) || !drop_slot(c, s, 10))
    return false;
  if (!Pgsql_Clone_Record(def_id()).erase(why))
    {
      log_error(why);
      return false;
    }
  clear_intent();
  _standby_db_status = "removed";
  return true;
}

bool Pgsql_Standby::remove_nothing_made(const std::string& dir)
{
  // Nothing was ever made by this standby: nothing of it to delete, and no
  // slot of its making on the primary. A cluster where its copy would be is
  // someone else's, and the removal says so.
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0 && !empty_dir(dir, st))
    {
      log_error(dir + " is not a copy this standby made (it has recorded none); nothing is deleted");
      return false;
    }
  log_info("no copy is recorded for this standby; no data directory is deleted");
  _standby_db_status = "removed";
  return true;
}
