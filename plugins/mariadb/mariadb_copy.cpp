// The create: the primary streamed by mariadb-backup through the daemon into
// mbstream in the target, prepared, given its own option file and started
// replicating from the copy's GTID position; and the discarding of a copy
// that a create did not finish.
#include "plugins/mariadb/mariadb_standby.h"

#include "plugins/mariadb/mariadb_gtid.h"
#include "plugins/mariadb/mariadb_option_file.h"
#include "standby/standby_state.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// The copy's share of a create's progress.
const int COPY_PERCENT = 80;

// False also for a missing path, for anything that is not a directory and for one that cannot be
// read; copy() therefore asks whether the path exists before it calls this.
bool empty_dir(const std::string& dir)
{
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec) && std::filesystem::is_empty(dir, ec) && !ec;
}

// Adds up the regular files below `dir`. The walk ends quietly at the first error with the sum so
// far, which is enough for its use: copy() measures progress and writes a log line with it.
long long tree_size(const std::string& dir)
{
  long long total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    {
      std::error_code e2;
      if (it->is_regular_file(e2))
        total += static_cast<long long>(it->file_size(e2));
    }
  return total;
}

// The content of a directory goes; the directory too when `whole`.
bool clear_dir(const std::string& dir, bool whole, std::string& why)
{
  std::error_code ec;
  if (whole)
    std::filesystem::remove_all(dir, ec);
  else
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      {
        std::filesystem::remove_all(e.path(), ec);
        // Stops at the first failure, since the next remove_all() would reset `ec` and hide it.
        if (ec)
          break;
      }
  // A directory that is not there counts as cleared, so clearing can be repeated after a run that
  // got part of the way.
  if (ec && ec != std::errc::no_such_file_or_directory)
    {
      why = "cannot delete what is in " + dir + ": " + ec.message();
      return false;
    }
  return true;
}

// The GTID position of a prepared copy, from the file mariadb-backup writes
// (its name changed after 10.11).
bool copy_position(const std::string& dir, std::string& gtid, std::string& why)
{
  // The names are tried in turn; a file that is missing or empty leads to the next one, while a
  // file whose position does not parse ends the search with an error.
  for (const char* name : {"xtrabackup_binlog_info", "mariadb_backup_binlog_info"})
    {
      std::ifstream in(dir + "/" + name);
      std::string line;
      if (!in || !std::getline(in, line))
        continue;
      // "binlog.000001\t1217\t0-1-5,1-2-9"
      size_t t1 = line.find('\t'), t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
      // The position is what follows the second tab. In the line above, the tabs are at 13 and 18,
      // so the text from 19 on is taken: 0-1-5,1-2-9.
      gtid = t2 == std::string::npos ? std::string() : line.substr(t2 + 1);
      std::vector<mariadb_gtid::Gtid> parsed;
      if (!mariadb_gtid::parse(gtid, parsed))
        {
          why = dir + "/" + name + " holds no GTID position ('" + line + "')";
          return false;
        }
      // The text is built again from the parsed values, so what copy() later puts into its
      // statements has passed the parser.
      gtid = mariadb_gtid::text(parsed);
      return true;
    }
  why = "the copy in " + dir + " has no binlog position file (is the primary's binary log on?)";
  return false;
}

}  // namespace

// The same copy() also serves finish_copy(), which calls it once the remains of an earlier create
// are gone.
bool Mariadb_Standby::do_create(Mariadb_Settings& s)
{
  return copy(s, pair_of(s));
}

// Works in three stages. The checks up to the record's start change nothing on disk; then the copy
// is made, prepared, started and set replicating, with undo() on the failures; last, the replica
// must reach the primary's position before the copy is recorded and the roles are set. Progress
// runs to 80 with the stream, then 85 prepared, 90 replicating and 99 recorded.
bool Mariadb_Standby::copy(Mariadb_Settings& s, const Pair& p)
{
  Mariadb_Side& primary = *p.primary;
  Mariadb_Side& target = *p.standby;
  const std::string& dir = target.data_dir;
  std::string why;
  // Checked before anything is written, because directory and option file are later made, chowned
  // and deleted by these paths, and a link would lead those steps elsewhere.
  if (!mariadb_check::no_symlinks(dir, why) || !mariadb_check::no_symlinks(target.option_file, why))
    {
      log_error("target refused: " + why);
      return false;
    }
  struct stat st;
  // lstat() does not follow a link, so a dangling one also counts as existing. The answer is kept
  // because undo() removes the directory itself only when this create made it.
  const bool existed = lstat(dir.c_str(), &st) == 0;
  if (existed && !empty_dir(dir))
    {
      log_error("target directory " + dir + " is not empty; nothing was changed");
      return false;
    }
  if (!primary.load_option_file(why))
    {
      log_error("the primary: " + why);
      return false;
    }
  // An option file that is there already must be the target's own; one that
  // is not there is written from the primary's once the copy is made.
  const bool write_option_file = lstat(target.option_file.c_str(), &st) != 0;
  if (!write_option_file && !target.load_option_file(why))
    {
      log_error("the target: " + why + "; nothing was changed");
      return false;
    }
  Mariadb_Connection c;
  if (!connect(c, s, primary, 10))
    return false;
  std::string ro, log_bin, id;
  if (!c.value("SELECT @@read_only", ro) || !c.value("SELECT @@log_bin", log_bin) ||
      !c.value("SELECT @@server_id", id))
    {
      log_error("cannot ask the primary " + primary.address() + ": " + c.error());
      return false;
    }
  if (ro != "0")
    {
      log_error("the source " + primary.address() + " is read-only: it is no primary to copy; nothing was changed");
      return false;
    }
  if (log_bin != "1")
    {
      log_error("the primary " + primary.address() + " writes no binary log (log_bin): a replica cannot follow it");
      return false;
    }
  // The id is needed as a number, to derive the copy's own and to compare the two.
  const unsigned long primary_id = std::strtoul(id.c_str(), nullptr, 10);
  unsigned long server_id = write_option_file ? s.server_id : target.server_id;
  // With no id given, the primary's successor is used, wrapped to stay within 1 to 4294967295: 1
  // gives 2, and 4294967295 gives 0 + 1 = 1.
  if (server_id == 0)
    server_id = primary_id % 4294967295UL + 1;
  // The derived id differs from the primary's, but one from the settings or the target's option
  // file may be the same. Two servers with one id cannot replicate, as a replica skips events that
  // carry its own id.
  if (server_id == primary_id)
    {
      log_error("the copy would have the primary's server_id " + id + "; name another (option \"server_id\")");
      return false;
    }
  // Asked before the copy starts, so that an unusable replication account is found now and not
  // after hours of streaming.
  if (!check_account(s, primary, s.replication_user, s.replication_password, why))
    {
      log_error(why + "; nothing was changed");
      return false;
    }
  // Not held open during the copy, which can take longer than an idle connection lives; a new one
  // is opened at the end.
  c.close();
  if (write_option_file)
    {
      // discard_copy() forms the same socket and pid file paths when it has to find this server
      // after a restart; change them in both places.
      target.socket = dir + "/mariadb.sock";
      target.pid_file = dir + "/mariadb.pid";
      target.log_error = dir + "/mariadb.err";
    }
  target.server_id = server_id;

  // From here on the target holds a copy that is not complete until the
  // record says so: a restart in between knows it.
  Mariadb_Copy_Record record(def_id());
  Mariadb_Copy_Record::Copy begun;
  begun.status = Mariadb_Copy_Record::STARTED;
  begun.data_dir = dir;
  begun.option_file = target.option_file;
  // Filled only when this create writes the option file. discard_copy() deletes the file on the
  // strength of this field, so a file that the target had before is kept.
  begun.written_option_file = write_option_file ? target.option_file : std::string();
  begun.primary = primary.address();
  begun.primary_data_dir = primary.data_dir;
  begun.server_id = server_id;
  if (!record.store(begun, why))
    {
      log_error("cannot record the copy's start: " + why + "; nothing was changed");
      return false;
    }
  progress(0);
  const std::string parent = dir.substr(0, dir.rfind('/'));
  // The scratch directory lies beside the target, not in it: for /data/replica and process 12 the
  // template is /data/.standby-12-XXXXXX, whose last six characters mkdtemp() replaces.
  std::string scratch = parent + "/.standby-" + std::to_string(getpid()) + "-XXXXXX";
  bool started_server = false;
  // Takes back what the create has done so far. It captures by reference, so `started_server`
  // counts as it is at the call. The server goes first, because its files must not be deleted
  // under it; if it cannot be stopped, files and record both stay.
  auto undo = [&] {
    std::string w;
    if (started_server && !stop_server(s, target))
      {
        log_warning("the half-made copy in " + dir + " runs and could not be stopped; it is left in place");
        return;
      }
    bool gone = clear_dir(dir, !existed, w);
    if (!gone)
      log_warning(w);
    if (write_option_file)
      unlink(target.option_file.c_str());
    // Until the copy is gone the record keeps saying it is not complete.
    if (gone && !record.erase(w))
      log_warning(w);
  };
  if (!existed && mkdir(dir.c_str(), 0700) != 0)
    {
      log_error("cannot make " + dir + ": " + std::strerror(errno));
      // Nothing was made yet, so the record alone has to go.
      record.erase(why);
      return false;
    }
  // The tools run as s.user and must be able to write to both directories. The calls stop at the
  // first that fails, so mkdtemp() may not have run.
  if (chown(dir.c_str(), s.user.uid, s.user.gid) != 0 || chmod(dir.c_str(), 0700) != 0 ||
      mkdtemp(&scratch[0]) == nullptr || chown(scratch.c_str(), s.user.uid, s.user.gid) != 0)
    {
      log_error("cannot prepare " + dir + " for " + s.user.name + ": " + std::strerror(errno));
      // Once the X's are replaced, the scratch directory exists and has to be removed; with them
      // still in the name there is none.
      if (scratch.find("XXXXXX") == std::string::npos)
        rmdir(scratch.c_str());
      undo();
      return false;
    }

  // The stream passes through the daemon: the copy's progress is the
  // bytes relayed against the size of the primary's files.
  const long long size = tree_size(primary.data_dir);
  // The backup streams to its output, and its target directory is only the scratch one; the data
  // lands in `dir` through mbstream.
  Mariadb_Tool backup({s.tool("mariadb-backup"), "--defaults-file=" + primary.option_file, "--backup",
                       "--stream=mbstream", "--target-dir=" + scratch, "--socket=" + primary.socket,
                       "--user=" + s.user.name},
                      s.tool_env(), s.user);
  Mariadb_Tool unpack({s.tool("mbstream"), "-x", "-C", dir}, s.tool_env(), s.user);
  backup.timeout(s.timeout);
  backup.registry(Mariadb_Copy_Record::tools_dir());
  backup.stop_check([&](std::string& w) { return stop_requested(&primary, nullptr, w); });
  Mariadb_Tool_Result produced, consumed;
  log_info("copying " + primary.address() + " (" + primary.data_dir + ", " + std::to_string(size) + " bytes) into " +
           dir);
  Mariadb_Tool::relay(backup, unpack, [&](long long total) {
    // With 200 bytes to copy, 50 relayed give 50 * 80 / 200 = 20. The total is capped because the
    // stream can outgrow the size measured before, and a size of 0 reports nothing, which also
    // avoids dividing by it.
    if (size > 0)
      progress(static_cast<int>((total > size ? size : total) * COPY_PERCENT / size));
  }, produced, consumed);
  std::string ignored;
  clear_dir(scratch, true, ignored);
  // Both ends have to succeed: a stream that one tool finished and the other did not is no copy.
  if (!produced.ok() || !consumed.ok())
    {
      log_error("the copy of " + primary.address() + " failed: " + backup.text() + ": " + produced.describe() +
                "; " + unpack.text() + ": " + consumed.describe());
      undo();
      return false;
    }
  progress(COPY_PERCENT);
  std::string gtid;
  // The files were copied while the primary was writing; the prepare step makes them consistent,
  // so the position is read only after it succeeded.
  if (!run(s, {s.tool("mariadb-backup"), "--no-defaults", "--prepare", "--target-dir=" + dir}) ||
      !copy_position(dir, gtid, why))
    {
      if (!why.empty())
        log_error(why);
      undo();
      return false;
    }
  progress(85);
  if (write_option_file)
    {
      Mariadb_Option_File base;
      base.load(primary.option_file, why);
      // These settings replace the primary's, whose directory, socket and files the copy must not
      // share. read-only keeps clients from writing to the replica, and log-slave-updates puts
      // what it applies into its own binary log.
      const std::string text = Mariadb_Option_File::replica_text(
        base, {{"datadir", dir}, {"port", target.port}, {"bind-address", target.host}, {"socket", target.socket},
               {"pid-file", target.pid_file}, {"log-error", target.log_error},
               {"server-id", std::to_string(server_id)}, {"log-slave-updates", "ON"}, {"read-only", "ON"}});
      if (!Mariadb_Option_File::write(target.option_file, text, s.user.uid, s.user.gid, false, why))
        {
          log_error(why);
          undo();
          return false;
        }
    }
  // Set before the start, so that undo() also stops a server that came up but could not be
  // reached.
  started_server = true;
  Mariadb_Connection r;
  if (!start_server(s, target) || !connect(r, s, target, 10))
    {
      undo();
      return false;
    }
  // The replica's binary log starts where the copy is, and it applies what
  // the primary wrote after it (not what the copy holds already).
  if (!r.exec("RESET MASTER") || (!gtid.empty() && !r.exec("SET GLOBAL gtid_binlog_state=" + r.quote(gtid))) ||
      !r.exec("SET GLOBAL gtid_slave_pos=" + r.quote(gtid)))
    {
      log_error("cannot set the copy's GTID position " + gtid + " on " + target.address() + ": " + r.error());
      undo();
      return false;
    }
  if (!replicate(s, r, primary))
    {
      undo();
      return false;
    }
  progress(90);
  // The primary's position is read only now that replication runs. Reaching it shows that the
  // replica has applied what was written during the copy, not merely that it was started.
  Mariadb_Connection q;
  std::string pos;
  if (!connect(q, s, primary, 10) || !q.value("SELECT @@gtid_binlog_pos", pos) ||
      !wait_position(s, r, &primary, target, pos, s.timeout))
    {
      undo();
      return false;
    }
  // Comes after the wait on purpose: until then the record says STARTED, and a daemon that stops
  // earlier finds a copy to discard.
  if (!record_copy(s, target, primary, gtid, write_option_file ? target.option_file : std::string()))
    return false;
  roles(p.source_is_primary, Role_Standby);
  _primary_db_status = "primary";
  _standby_db_status = "replicating";
  progress(99);
  log_info("copied " + primary.address() + " into " + dir + " at " + (gtid.empty() ? "the start" : gtid) + "; " +
           target.address() + " replicates from it");
  return true;
}

// A half-made copy goes: its server (a create cut short after the start)
// and what is in its directory; the option file too when the create wrote it.
bool Mariadb_Standby::discard_copy(const Mariadb_Settings& s, const Pair& p, const Mariadb_Copy_Record::Copy& rec)
{
  // A copy of the side, so that the paths filled in below do not alter the caller's pair.
  Mariadb_Side side = *p.standby;
  std::string why;
  if (!mariadb_check::no_symlinks(side.data_dir, why))
    {
      log_error("data directory refused: " + why);
      return false;
    }
  // Both must hold: the create wrote an option file, and it is the one the standby is configured
  // with now.
  const bool written = !rec.written_option_file.empty() && rec.written_option_file == side.option_file;
  if (written)
    {
      // The written option file may not exist yet if the create stopped early, so it is not read;
      // the paths are those copy() chose.
      side.socket = side.data_dir + "/mariadb.sock";
      side.pid_file = side.data_dir + "/mariadb.pid";
    }
  else if (!side.load_option_file(why))
    {
      log_error("the unfinished copy in " + side.data_dir + " is not discarded: " + why);
      return false;
    }
  if (server_pid(side) != 0)
    {
      // Only a server that is the half-made copy itself may be stopped.
      Mariadb_Connection c;
      std::string id, ro;
      // The server must answer, carry the server_id in the record and be read-only. If it cannot
      // be asked, it is left alone too, and the values not read are blank in the message.
      if (!c.open(s.admin(side)) || !c.value("SELECT @@server_id", id) || !c.value("SELECT @@read_only", ro) ||
          std::strtoul(id.c_str(), nullptr, 10) != rec.server_id || ro != "1")
        {
          log_error("a server that is not the unfinished copy (server_id " + id + ", read_only " + ro + ") runs in " +
                    side.data_dir + "; it is left alone");
          return false;
        }
      c.close();
      if (!stop_server(s, side))
        return false;
    }
  // The directory itself stays, empty, which copy() accepts as a target.
  if (!clear_dir(side.data_dir, false, why))
    {
      log_error(why);
      return false;
    }
  if (written)
    unlink(side.option_file.c_str());
  log_warning("discarded the unfinished copy in " + side.data_dir);
  // The record goes last: a failure in any step before leaves it STARTED, and the next
  // finish_copy() tries again. The comma expression logs the reason and yields false.
  return Mariadb_Copy_Record(def_id()).erase(why) || (log_error(why), false);
}

// Clears up after a create that was cut short and, with `copy_again`, makes the copy anew. True
// when nothing was left unfinished; false when the record cannot be read or the discarding or
// copying fails.
bool Mariadb_Standby::finish_copy(Mariadb_Settings& s, bool copy_again)
{
  Pair p = pair_of(s);
  Mariadb_Copy_Record::Copy rec;
  std::string why;
  if (!Mariadb_Copy_Record(def_id()).load(rec, why))
    {
      log_error("cannot read the copy record: " + why);
      return false;
    }
  if (rec.status != Mariadb_Copy_Record::STARTED)
    return true;
  // The standby has been given another directory since. Only the record is dropped, as the old
  // directory may be in use for something else, and no copy is made here even with `copy_again`.
  if (rec.data_dir != p.standby->data_dir)
    {
      log_warning("a create into " + rec.data_dir + " did not finish; that directory is no longer the standby's and "
                  "is left in place");
      return Mariadb_Copy_Record(def_id()).erase(why) || (log_error(why), false);
    }
  log_warning("the last create of " + p.standby->data_dir + " did not finish; copying " + p.primary->address() +
              " again");
  return discard_copy(s, p, rec) && (!copy_again || copy(s, p));
}

// After a restart: a create that was cut short leaves the standby in Error
// with the reason, never shown as created.
void Mariadb_Standby::restore_unfinished_create()
{
  // Without an activity there is nowhere to put the state, so nothing is restored.
  Standby_Activity* a = activity();
  if (a == nullptr)
    return;
  Mariadb_Copy_Record::Copy rec;
  std::string why;
  if (!Mariadb_Copy_Record(def_id()).load(rec, why))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: cannot read the copy record: %C\n"), def_id().c_str(), why.c_str()));
      return;
    }
  if (rec.status != Mariadb_Copy_Record::STARTED)
    return;
  const std::string cause = "the create into " + rec.data_dir + " did not finish (the daemon stopped during it); "
                            "that copy is incomplete, and the next action discards it and copies again";
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), cause.c_str()));
  ACE_Write_Guard<lock_type> guard(_lock);
  // The stored states and _job_state change together under the write lock, so that a reader who
  // takes the lock does not see one without the other.
  record_store(a->init_state, STATE_ERROR);
  record_store(a->state, JOB_STATE_ERROR);
  _job_state = JOB_STATE_ERROR;
  // A machine that is in Error already is left as it is; otherwise it is started afresh and the
  // init event takes it there.
  if (state() != typeid(Standby_State_Error))
    {
      terminate();
      initiate();
      process_event(Standby_Ev_Init(STATE_ERROR));
    }
  // Taken while _lock is held; code that needs both locks has to take them in this order, or two
  // threads can block each other.
  std::lock_guard<std::mutex> g(_failure_lock);
  _failure = cause;
}
