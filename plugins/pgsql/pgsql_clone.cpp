// The create: the clone of the primary into the target, its record, and the
// discarding of a copy that a create did not finish.
#include "plugins/pgsql/pgsql_standby.h"

#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_server_procs.h"
#include "plugins/pgsql/pgsql_standby_internal.h"
#include "standby/standby_state.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

using namespace pgsql_standby_detail;

bool pgsql_standby_detail::empty_dir(const std::string& dir, const struct stat& st)
{
  std::error_code ec;
  return S_ISDIR(st.st_mode) && std::filesystem::is_empty(dir, ec) && !ec;
}

// An existing target must be an empty directory; PostgreSQL refuses a data
// directory others may read and the tools' user must own it, so an empty
// one is given that mode and owner (it is ours to fill). An absent one is
// made so.
bool Pgsql_Standby::prepare_target(const Pgsql_Settings& s, const std::string& dir, bool& made_dir)
{
  made_dir = false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0)
    {
      if (mkdir(dir.c_str(), 0700) != 0 || chown(dir.c_str(), s.user.uid, s.user.gid) != 0)
        {
          log_error("cannot make " + dir + " for " + s.user.name + ": " + std::strerror(errno));
          rmdir(dir.c_str());
          return false;
        }
      made_dir = true;
      return true;
    }
  if (!empty_dir(dir, st))
    {
      log_error("target directory " + dir + " is not empty; nothing was changed");
      return false;
    }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0)
    {
      log_error("cannot open " + dir + ": " + std::strerror(errno));
      if (fd >= 0)
        ::close(fd);
      return false;
    }
  bool ok = true;
  if (st.st_uid != s.user.uid || st.st_gid != s.user.gid)
    {
      if (fchown(fd, s.user.uid, s.user.gid) != 0)
        {
          log_error("target directory " + dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to " +
                    s.user.name + ", and cannot be handed over: " + std::strerror(errno));
          ok = false;
        }
      else
        log_info("handed the empty target directory " + dir + " to " + s.user.name);
    }
  if (ok && (st.st_mode & 0077) != 0)
    {
      char was[8];
      snprintf(was, sizeof was, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      if (fchmod(fd, 0700) != 0)
        {
          log_error("cannot give " + dir + " the mode 0700 PostgreSQL needs (it is " + was +
                    "): " + std::strerror(errno));
          ok = false;
        }
      else
        log_info(std::string("set the mode of the target directory ") + dir + " to 0700 (was " + was +
                 "): PostgreSQL refuses a data directory that others can read");
    }
  ::close(fd);
  return ok;
}

bool Pgsql_Standby::clone_complete(const Pair& p, bool& started)
{
  started = false;
  Pgsql_Clone_Record record(def_id());
  Pgsql_Clone_Record::Status st;
  std::string dir, why;
  if (!record.load(st, dir, why))
    {
      log_error("cannot read the clone record: " + why);
      return false;
    }
  if (st == Pgsql_Clone_Record::STARTED && dir != p.standby->data_dir)
    {
      // The definition moved the standby elsewhere since: the half-made copy
      // is not the one acted on, and is left to the operator.
      log_warning("a create into " + dir + " did not finish; that directory is no longer the standby's and is "
                  "left in place");
      if (!record.erase(why))
        {
          log_error(why);
          return false;
        }
      return true;
    }
  started = st == Pgsql_Clone_Record::STARTED;
  return true;
}

// A half-made copy goes: its server (a create cut short after the start),
// its content (the directory too unless it holds nothing else we know
// of) and the slot pg_basebackup made for it.
bool Pgsql_Standby::discard_clone(const Pgsql_Settings& s, const Pair& p)
{
  const std::string& dir = p.standby->data_dir;
  std::string why;
  if (!pgsql_check::no_symlinks(dir, why))
    {
      log_error("data directory refused: " + why);
      return false;
    }
  Pgsql_Cluster_Files files(dir, s.user);
  Pgsql_Clone_Record::Copy rec;
  if (!Pgsql_Clone_Record(def_id()).load(rec, why))
    {
      log_error("cannot read the clone record: " + why);
      return false;
    }
  // pg_control comes last in a clone: one that is there must be the
  // primary's, or the directory holds another cluster now.
  struct stat cst;
  Control ctl;
  if (lstat((dir + "/global/pg_control").c_str(), &cst) == 0 && !rec.system_id.empty() &&
      (!control(s, *p.standby, ctl) || ctl.system_id != rec.system_id))
    {
      log_error("the unfinished clone in " + dir + " is not discarded: it holds the cluster with system identifier " +
                (ctl.system_id.empty() ? std::string("(unreadable)") : ctl.system_id) + ", not the recorded " +
                rec.system_id + "; it is left alone");
      return false;
    }
  if (files.server_pid() != 0 && files.is_cluster() && !files.has_standby_signal())
    {
      log_error("a server that is no standby runs in " + dir + "; the unfinished clone is not discarded");
      return false;
    }
  // Its server, also one that a stopped pg_ctl start left starting.
  if (!end_servers_in(s, *p.standby))
    {
      log_error("the unfinished clone in " + dir + " is not discarded while a server runs there");
      return false;
    }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    {
      std::filesystem::remove_all(e.path(), ec);
      if (ec)
        break;
    }
  struct stat now;
  if ((ec && ec != std::errc::no_such_file_or_directory) ||
      (lstat(dir.c_str(), &now) == 0 && !empty_dir(dir, now)))
    {
      log_error("cannot discard the unfinished clone in " + dir + ": " +
                (ec ? ec.message() : std::string("it is not empty after its content was deleted")));
      return false;
    }
  Pgsql_Connection c;
  if (connect(c, s, *p.primary, 10))
    drop_slot(c, s, 10);
  log_warning("discarded the unfinished clone in " + dir + " and its slot " + s.slot);
  return true;
}

bool Pgsql_Standby::finish_clone(Pgsql_Settings& s, bool clone_again)
{
  Pair p = pair_of(s);
  bool started = false;
  if (!clone_complete(p, started))
    return false;
  if (!started)
    return true;
  log_warning("the last create of " + p.standby->data_dir + " did not finish; cloning " + p.primary->address() +
              " again");
  return discard_clone(s, p) && (!clone_again || clone(s, p));
}

bool Pgsql_Standby::do_create(Pgsql_Settings& s)
{
  return clone(s, pair_of(s));
}

bool Pgsql_Standby::clone(Pgsql_Settings& s, const Pair& p)
{
  const std::string& dir = p.standby->data_dir;
  std::string why;
  if (!pgsql_check::no_symlinks(dir, why))
    {
      log_error("target directory refused: " + why);
      return false;
    }
  // Only an absent or empty directory is ours to fill (and to clean up).
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0 && !empty_dir(dir, st))
    {
      log_error("target directory " + dir + " is not empty; nothing was changed");
      return false;
    }

  Pgsql_Connection c;
  if (!connect(c, s, *p.primary, 10))
    return false;
  std::string rec;
  if (!c.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "f")
    {
      log_error("the source " + p.primary->address() + " is not a primary" +
                (c.error().empty() ? "" : ": " + c.error()));
      return false;
    }
  std::string system_id;
  if (!c.value("SELECT system_identifier::text FROM pg_control_system()", {}, system_id))
    {
      log_error("cannot read the system identifier of " + p.primary->address() + ": " + c.error());
      return false;
    }
  std::string n;
  if (!c.value("SELECT count(*) FROM pg_replication_slots WHERE slot_name = $1", {s.slot}, n) || n != "0")
    {
      log_error("replication slot " + s.slot + " already exists on " + p.primary->address() +
                "; drop it or name another slot");
      return false;
    }
  c.close();

  bool made_dir = false;
  if (!prepare_target(s, dir, made_dir))
    return false;
  // From here on the target holds a copy that is not complete until the
  // record says so: a restart in between knows it.
  Pgsql_Clone_Record record(def_id());
  Pgsql_Clone_Record::Copy begun;
  begun.status = Pgsql_Clone_Record::STARTED;
  begun.data_dir = dir;
  begun.primary = p.primary->address();
  begun.primary_data_dir = p.primary->data_dir;
  begun.system_id = system_id;
  if (!record.store(begun, why))
    {
      log_error("cannot record the clone's start: " + why + "; nothing was changed");
      if (made_dir)
        rmdir(dir.c_str());
      return false;
    }
  progress(0);
  // Undoes a half-made clone: its server, the directory's content (the
  // directory too when it was made here) and the slot.
  auto undo = [&](bool started) {
    // Runs to its end whatever a cancel asks: a cancel that stopped it
    // would leave the server, the copy or the slot behind.
    Scoped_Flag undoing(_cancel_ignored);
    // A pg_ctl start that was stopped may have set a server off that has
    // not written postmaster.pid yet: emptied under it, the directory
    // would fill again with no record of whose it is.
    const bool no_server = !started || end_servers_in(s, *p.standby);
    if (no_server)
      {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
          {
            std::error_code rm;
            std::filesystem::remove_all(e.path(), rm);
          }
        if (made_dir)
          std::filesystem::remove(dir, ec);
      }
    Pgsql_Connection d;
    if (d.open(s.endpoint(*p.primary)))
      drop_slot(d, s, 10);
    // Until the copy is gone the record keeps saying it is not complete:
    // the next action or a removal discards what is left.
    struct stat now;
    const bool gone = lstat(dir.c_str(), &now) != 0 ? errno == ENOENT : empty_dir(dir, now);
    std::string why2;
    if (no_server && gone && pgsql_server_processes(dir, s.user.uid).empty())
      {
        if (!record.erase(why2))
          log_warning(why2);
      }
    else
      log_error("the unfinished clone in " + dir + " could not be discarded" +
                (no_server ? std::string() : " (a server runs there)") + "; it stays recorded as unfinished, and "
                "the next action or a removal discards it");
  };

  _clone_text.clear();
  _clone_percent = -1;
  Pgsql_Tool_Result r;
  std::vector<std::string> argv = {s.tool("pg_basebackup"), "-D", dir, "-h", p.primary->host, "-p", p.primary->port,
                                   "-U", s.role, "-w", "-X", "stream", "-R", "-C", "-S", s.slot, "-c", "fast", "-P"};
  if (s.clone_max_rate > 0)
    argv.push_back("--max-rate=" + std::to_string(s.clone_max_rate) + "k");
  Watch primary_up = watch(p.primary, nullptr);
  if (!run(s, argv, &r, false, [this](const std::string& chunk) { clone_progress(chunk); }, &primary_up))
    {
      undo(false);
      return false;
    }
  progress(90);
  if (!follow(s, *p.standby, *p.primary) || !start(s, *p.standby))
    {
      undo(true);
      return false;
    }
  if (!wait_streaming(s, *p.primary, *p.standby))
    {
      undo(true);
      return false;
    }
  Pgsql_Connection t;
  std::string lsn;
  long tli = 0;
  if (!connect(t, s, *p.primary, 10) || !current_wal(t, lsn, tli) || !record_copy(s, *p.standby, *p.primary, tli))
    {
      log_error("cannot record the clone as complete");
      return false;
    }
  roles(p.source_is_primary, Role_Standby);
  _primary_db_status = "primary";
  _standby_db_status = "streaming";
  progress(99);
  log_info("cloned " + p.primary->address() + " into " + dir + "; " + p.standby->address() + " streams from it");
  return true;
}

// After a restart: a create that was cut short leaves the standby in Error
// with the reason, never shown as created.
void Pgsql_Standby::restore_unfinished_create()
{
  Standby_Activity* a = activity();
  if (a == nullptr)
    return;
  Pgsql_Clone_Record record(def_id());
  Pgsql_Clone_Record::Status st;
  std::string dir, why;
  if (!record.load(st, dir, why))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: cannot read the clone record: %C\n"), def_id().c_str(), why.c_str()));
      return;
    }
  if (st != Pgsql_Clone_Record::STARTED)
    return;
  const std::string cause = "the create into " + dir + " did not finish (the daemon stopped during it); that copy "
                            "is incomplete, and the next action discards it and clones again";
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), cause.c_str()));
  ACE_Write_Guard<lock_type> guard(_lock);
  record_store(a->init_state, STATE_ERROR);
  record_store(a->state, JOB_STATE_ERROR);
  _job_state = JOB_STATE_ERROR;
  if (state() != typeid(Standby_State_Error))
    {
      // Restored Idle from the record: start the machine again into Error.
      terminate();
      initiate();
      process_event(Standby_Ev_Init(STATE_ERROR));
    }
  std::lock_guard<std::mutex> g(_failure_lock);
  _failure = cause;
}
