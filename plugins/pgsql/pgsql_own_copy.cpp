// Which cluster is this standby's own copy: the check made before anything
// is deleted or rewound, and the records that make a cluster the copy.
#include "plugins/pgsql/pgsql_standby.h"

#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_standby_internal.h"

namespace {

// The record of a cluster in `copy`'s data directory that follows `primary`.
Pgsql_Clone_Record::Copy complete_copy(const Pgsql_Side& copy, const Pgsql_Side& primary)
{
  // Only what both kinds of record share is filled in here. record_copy adds a timeline and a
  // marker, fenced_copy the fenced flag and a checkpoint.
  Pgsql_Clone_Record::Copy rec;
  rec.status = Pgsql_Clone_Record::COMPLETE;
  rec.data_dir = copy.data_dir;
  rec.primary = primary.address();
  rec.primary_data_dir = primary.data_dir;
  return rec;
}

}  // namespace

// The record must name this directory, pg_control must agree with it, and then a fenced old
// primary and a plain standby are judged by different rules. Whatever cannot be read counts as
// "not ours", since remove_local_copy deletes the directory when this returns true.
bool Pgsql_Standby::is_own_copy(const Pgsql_Settings& s, const Pgsql_Side& side, std::string& why)
{
  Pgsql_Clone_Record record(def_id());
  Pgsql_Clone_Record::Copy rec;
  if (!record.load(rec, why))
    {
      why = "cannot read the clone record: " + why;
      return false;
    }
  const std::string& dir = side.data_dir;
  // The paths are compared as text, so /srv/b and /srv/b/ would not match.
  if (rec.status != Pgsql_Clone_Record::COMPLETE || rec.data_dir != dir)
    {
      why = dir + " is not a copy this standby made (" +
            (rec.status == Pgsql_Clone_Record::NONE ? std::string("it has recorded none")
                                                    : "its clone record " + record.path() + " names " + rec.data_dir +
                                                        (rec.status == Pgsql_Clone_Record::STARTED ? ", unfinished" : "")) +
            ")";
      return false;
    }
  if (!pgsql_check::no_symlinks(dir, why))
    return false;
  Control c;
  if (!control(s, side, c))
    {
      why = "cannot read pg_control of " + dir + "; it is not known as this standby's copy";
      return false;
    }
  // Physical copies share their primary's system identifier. This catches a directory that was
  // initialised anew, but cannot tell a standby from a primary; the checks below do that.
  if (!rec.system_id.empty() && c.system_id != rec.system_id)
    {
      why = dir + " holds the cluster with system identifier " + c.system_id + ", not the recorded " + rec.system_id;
      return false;
    }
  Pgsql_Cluster_Files files(dir, s.user);
  if (rec.fenced)
    {
      if (files.server_pid() != 0)
        {
          why = "the old primary in " + dir + " runs again since the activation fenced it; it may hold writes";
          return false;
        }
      // A server that ran and wrote moves the checkpoint in pg_control: recorded 0/3000028, found
      // 0/3000100, refused. With no recorded checkpoint nothing proves that it stood still, so
      // that is refused too.
      if (rec.checkpoint.empty() || c.checkpoint != rec.checkpoint)
        {
          why = "the old primary in " + dir + " is at checkpoint " + c.checkpoint + ", not at " +
                (rec.checkpoint.empty() ? std::string("a known one") : rec.checkpoint) +
                " where the activation fenced it: it has run since";
          return false;
        }
      return true;
    }
  // Records of earlier versions of the plug-in carry no marker.
  if (!rec.marker.empty() && files.marker() != rec.marker)
    {
      why = dir + "/" + Pgsql_Cluster_Files::MARKER + " does not hold the marker this standby wrote";
      return false;
    }
  // These are the states of a standby that is running and of one stopped cleanly; a primary shows
  // "in production" or "shut down".
  if (c.state != "in archive recovery" && c.state != "shut down in recovery")
    {
      why = dir + " has been written as a primary since this standby made it (cluster state '" + c.state + "')";
      return false;
    }
  // A promotion starts a higher timeline. With 3 recorded, a copy on 2 or 3 passes and one on 4
  // was promoted; a recorded 0 means not known and skips the check.
  if (rec.timeline > 0 && c.timeline > rec.timeline)
    {
      why = dir + " is on timeline " + std::to_string(c.timeline) + ", past the newest this standby knows (" +
            std::to_string(rec.timeline) + ")";
      return false;
    }
  if (!files.has_standby_signal())
    {
      why = dir + " has no standby.signal: it is no standby any more";
      return false;
    }
  return true;
}

bool Pgsql_Standby::record_copy(const Pgsql_Settings& s, const Pgsql_Side& standby, const Pgsql_Side& primary,
                                long timeline)
{
  Pgsql_Clone_Record::Copy rec = complete_copy(standby, primary);
  rec.timeline = timeline;
  rec.marker = Pgsql_Clone_Record::new_marker(def_id());
  Control c;
  std::string why;
  // pg_control is read before anything is written, so a failure here leaves the old marker and
  // record as they were.
  if (!control(s, standby, c))
    {
      log_error("cannot read pg_control of " + standby.data_dir + " to record it");
      return false;
    }
  rec.system_id = c.system_id;
  // The marker goes first: a record naming a marker the directory lacks
  // would disown the copy.
  if (!Pgsql_Cluster_Files(standby.data_dir, s.user).write_marker(rec.marker, why) ||
      !Pgsql_Clone_Record(def_id()).store(rec, why))
    {
      log_error("cannot record " + standby.data_dir + " as this standby's copy: " + why);
      return false;
    }
  std::string ignored;
  // A primary on the other host is left out: its path, looked up here, may be the standby's own
  // directory (both hosts using /srv/pg), and the marker just written would go.
  if (primary.address() != _far_address)
    Pgsql_Cluster_Files(primary.data_dir, s.user).remove_marker(ignored);
  return true;
}

Pgsql_Clone_Record::Copy pgsql_standby_detail::fenced_copy(const Pgsql_Side& old_primary, const Pgsql_Side& primary,
                                                          const std::string& system_id, const std::string& checkpoint)
{
  // Timeline and marker stay unset, because is_own_copy returns from its fenced branch before it
  // looks at them. An empty checkpoint makes it refuse the directory.
  Pgsql_Clone_Record::Copy rec = complete_copy(old_primary, primary);
  rec.system_id = system_id;
  rec.fenced = true;
  rec.checkpoint = checkpoint;
  return rec;
}
