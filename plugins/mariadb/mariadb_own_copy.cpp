// Which server is this standby's own copy: the check made before anything is
// deleted or copied over, the record that makes a server the copy, and the
// deletion itself.
#include "plugins/mariadb/mariadb_standby.h"

#include "plugins/mariadb/mariadb_gtid.h"
#include "plugins/mariadb/mariadb_option_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

const char* const MARKER = "standby_copy.id";

// The first line without its line end, as record_copy writes the marker followed by "\n". A
// missing file reads as "", which is why is_own_copy also refuses an empty recorded marker.
std::string marker_of(const std::string& dir)
{
  std::ifstream in(dir + "/" + MARKER);
  std::string text;
  std::getline(in, text);
  return text;
}

}  // namespace

// The result is compared as one string with the recorded fence_files, for example
// "bin.000001:330,bin.000002:512". A new file or a changed size makes it differ.
std::string Mariadb_Standby::binlog_files(const Mariadb_Side& side)
{
  // Every file of the binary log and its size, in name order: a server
  // that runs again opens a new one.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(side.data_dir, ec))
    {
      // A binary log file is taken to be a name ending in a dot and digits. Relay logs and
      // aria_log files are numbered the same way and are left out.
      const std::string n = e.path().filename().string();
      const size_t dot = n.rfind('.');
      if (dot != std::string::npos && dot + 1 < n.size() &&
          n.find_first_not_of("0123456789", dot + 1) == std::string::npos && n.find("relay") == std::string::npos &&
          n.compare(0, 8, "aria_log") != 0)
        {
          std::error_code e2;
          names.push_back(n + ":" + std::to_string(std::filesystem::file_size(e.path(), e2)));
        }
    }
  // Directory order is unspecified; without the sort, equal sets of files could give different
  // strings.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names)
    out += (out.empty() ? "" : ",") + n;
  return out;
}

// The record must name this directory as a finished copy and the same option file, with no symlink
// in the path. A fenced old primary is then judged by what changed since its fence, any other copy
// by its marker and, when it runs, by its server's answers. A question that gets no answer means
// false, with the reason in why.
bool Mariadb_Standby::is_own_copy(const Mariadb_Settings& s, const Mariadb_Side& side, std::string& why)
{
  Mariadb_Copy_Record record(def_id());
  Mariadb_Copy_Record::Copy rec;
  if (!record.load(rec, why))
    {
      why = "cannot read the copy record: " + why;
      return false;
    }
  const std::string& dir = side.data_dir;
  if (rec.status != Mariadb_Copy_Record::COMPLETE || rec.data_dir != dir)
    {
      why = dir + " is not a copy this standby made (" +
            (rec.status == Mariadb_Copy_Record::NONE
               ? std::string("it has recorded none")
               : "its copy record " + record.path() + " names " + rec.data_dir +
                   (rec.status == Mariadb_Copy_Record::STARTED ? ", unfinished" : "")) +
            ")";
      return false;
    }
  if (!mariadb_check::no_symlinks(dir, why))
    return false;
  if (rec.option_file != side.option_file)
    {
      why = "the option file of " + dir + " is " + side.option_file + ", not the recorded " + rec.option_file;
      return false;
    }
  if (rec.fenced && server_pid(side) != 0)
    {
      // Fenced by read_only (a switch cut short): it may run, read-only,
      // with no transaction of its own since.
      Mariadb_Connection c;
      std::string ro, state;
      std::vector<std::string> ranges;
      // After any other kind of fence the server is expected to be down, so finding it running is
      // enough to refuse.
      if (rec.fence_how != "read_only")
        {
          why = "the old primary in " + dir + " runs again since the activation fenced it; it may hold writes";
          return false;
        }
      if (!c.open(s.admin(side)) || !c.value("SELECT @@read_only", ro) ||
          !c.value("SELECT @@gtid_binlog_state", state))
        {
          why = "cannot ask the old primary in " + dir + ": " + c.error();
          return false;
        }
      // The fence state serves as both new state and base, so the ranges are what was written
      // after the fence. With a fence at "0-1-10", a state of "0-1-12" gives "0-1-11..12" and is
      // refused.
      if (ro != "1" || !mariadb_gtid::errant(state, rec.fence_gtid_state, rec.fence_gtid_state, ranges) ||
          !ranges.empty())
        {
          why = "the old primary in " + dir + " has been written since it was fenced" +
                (ro != "1" ? std::string(" (it is writable)") : std::string());
          return false;
        }
      return true;
    }
  if (rec.fenced)
    {
      // A restart opens a new binary log file, so having run shows here even if nothing was
      // written.
      if (binlog_files(side) != rec.fence_files)
        {
          why = "the binary log of the old primary in " + dir + " changed since the activation fenced it (" +
                binlog_files(side) + ", was " + rec.fence_files + "): it has run since";
          return false;
        }
      return true;
    }
  // Reached only when not fenced. record_copy removes the marker from the primary's directory, so
  // a fenced old primary cannot be asked for one.
  if (marker_of(dir) != rec.marker || rec.marker.empty())
    {
      why = dir + "/" + MARKER + " does not hold the marker this standby wrote: it is another server's data";
      return false;
    }
  if (server_pid(side) != 0)
    {
      // A live copy must be the server recorded, read-only, and must never
      // have written a transaction of its own (one would be in its binlog
      // state under its own server_id).
      Mariadb_Connection c;
      std::string id, ro, state, datadir;
      if (!c.open(s.admin(side)) || !c.value("SELECT @@server_id", id) || !c.value("SELECT @@read_only", ro) ||
          !c.value("SELECT @@gtid_binlog_state", state) || !c.value("SELECT @@datadir", datadir))
        {
          why = "cannot ask the server of " + dir + " who it is: " + c.error();
          return false;
        }
      // The server may report its data directory with or without the final slash; both forms
      // match.
      if (std::strtoul(id.c_str(), nullptr, 10) != rec.server_id || (datadir != dir + "/" && datadir != dir))
        {
          why = "the server at " + side.socket + " (server_id " + id + ", data directory " + datadir +
                ") is not the recorded copy (server_id " + std::to_string(rec.server_id) + " in " + dir + ")";
          return false;
        }
      if (ro != "1")
        {
          why = "the server of " + dir + " is writable: it serves as a primary";
          return false;
        }
      std::vector<mariadb_gtid::Gtid> gtids, known;
      mariadb_gtid::parse(state, gtids);
      mariadb_gtid::parse(rec.own_state, known);
      // Only transactions under the copy's own server_id matter; replicated ones carry another id.
      // Those already in own_state when the copy was recorded are accepted. With server_id 2 and
      // own_state "0-2-40", a state of "0-1-90,0-2-40" passes, while "0-2-41" is refused.
      for (const mariadb_gtid::Gtid& g : gtids)
        {
          if (g.server != rec.server_id)
            continue;
          bool before = false;
          for (const mariadb_gtid::Gtid& k : known)
            before = before || (k.domain == g.domain && k.server == g.server && k.seq >= g.seq);
          if (!before)
            {
              why = dir + " has been written as a primary since this standby made it its copy (its binary log "
                    "holds " + mariadb_gtid::text({g}) + ")";
              return false;
            }
        }
    }
  return true;
}

// Call it once the standby's data is in place. A new marker is made each time, and is_own_copy
// later compares the one in the directory with the one in the record.
bool Mariadb_Standby::record_copy(const Mariadb_Settings& s, const Mariadb_Side& standby,
                                  const Mariadb_Side& primary, const std::string& copy_gtid, const std::string& written)
{
  Mariadb_Copy_Record::Copy rec;
  rec.status = Mariadb_Copy_Record::COMPLETE;
  rec.data_dir = standby.data_dir;
  rec.option_file = standby.option_file;
  rec.written_option_file = written;
  rec.primary = primary.address();
  rec.primary_data_dir = primary.data_dir;
  rec.server_id = standby.server_id;
  rec.marker = Mariadb_Copy_Record::new_marker(def_id());
  rec.copy_gtid = copy_gtid;
  std::string why;
  // What it wrote as a primary before (a switched pair's old primary) is
  // known; a transaction of its own after this is not.
  Mariadb_Connection c;
  // A stopped server is not asked and own_state stays empty, so any transaction later found under
  // its own server_id counts as written by it.
  if (server_pid(standby) != 0 && (!c.open(s.admin(standby)) || !c.value("SELECT @@gtid_binlog_state", rec.own_state)))
    {
      log_error("cannot read the binlog state of " + standby.address() + " to record it: " + c.error());
      return false;
    }
  // The marker goes first: a record naming a marker the directory lacks
  // would disown the copy.
  if (!Mariadb_Option_File::write(standby.data_dir + "/" + MARKER, rec.marker + "\n", s.user.uid, s.user.gid, true,
                                  why) ||
      !Mariadb_Copy_Record(def_id()).store(rec, why))
    {
      log_error("cannot record " + standby.data_dir + " as this standby's copy: " + why);
      return false;
    }
  // The primary may have been the copy before a switch and still hold a marker. It is removed only
  // after the new record is stored, so a failure above leaves the former copy's marker in place.
  unlink((primary.data_dir + "/" + MARKER).c_str());
  return true;
}

// Ownership is checked against the record on disk; rec only decides whether the option file goes
// too.
bool Mariadb_Standby::delete_copy(const Mariadb_Settings& s, const Mariadb_Side& side,
                                  const Mariadb_Copy_Record::Copy& rec)
{
  std::string why;
  // Checked before the stop, so that a server which is not the copy is not even shut down.
  if (!is_own_copy(s, side, why))
    {
      log_error(why + "; nothing is deleted");
      return false;
    }
  if (!stop_server(s, side))
    return false;
  // Stopped now: it must still be the copy.
  if (!is_own_copy(s, side, why))
    {
      log_error(why + "; nothing is deleted");
      return false;
    }
  std::error_code ec;
  std::filesystem::remove_all(side.data_dir, ec);
  if (ec)
    {
      log_error("cannot delete " + side.data_dir + ": " + ec.message());
      return false;
    }
  // The option file is deleted only if the record says it was written for this copy and it is the
  // one the side uses now. It goes last, so a failed deletion of the data leaves it in place.
  const bool ours = !rec.written_option_file.empty() && rec.written_option_file == side.option_file;
  if (ours)
    unlink(side.option_file.c_str());
  log_info("deleted " + side.data_dir + (ours ? " and " + side.option_file : std::string()));
  return true;
}
