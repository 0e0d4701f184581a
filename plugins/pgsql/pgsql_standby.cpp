#include "plugins/pgsql/pgsql_standby.h"

#include "contracts/job_event_manager.h"
#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_replication.h"
#include "contracts/error_id.h"
#include "standby/standby_state.h"
#include "standby/standby_upstream_helpers.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <thread>

namespace {

const char* const SERVER_LOG = "standby_server.log";

typedef std::chrono::steady_clock Steady;

long now_ms()
{
  return static_cast<long>(
    std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch()).count());
}

// Lines of a server log that say it cannot go on: the cause is named in the
// failure, not left in the server's log.
bool fatal_line(const std::string& line)
{
  return line.find("No space left on device") != std::string::npos || line.find("PANIC:") != std::string::npos;
}

// Each server a status read measures gets this long to answer: a status
// read of a standby whose servers hang answers in about twice that.
const int MEASURE_LIMIT_MS = 250;

// The clone's share of a create's progress; start and checks take the rest.
const int CLONE_PERCENT = 85;

// Messages of a standby that cannot follow its primary's history.
bool says_diverged(const std::string& log)
{
  return log.find("is not a child of") != std::string::npos || log.find("forked off") != std::string::npos ||
         log.find("is behind recovery timeline") != std::string::npos;
}

std::string field(const std::string& text, const std::string& label)
{
  size_t p = text.find(label);
  if (p == std::string::npos)
    return "";
  p += label.size();
  size_t e = text.find('\n', p);
  std::string v = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
  size_t b = v.find_first_not_of(" \t");
  return b == std::string::npos ? "" : v.substr(b);
}

}  // namespace

Pgsql_Standby::Pgsql_Standby(Standby_Def_var def, const Pgsql_Creator_Conf& conf)
  : Standby(def, conf.ignore_resource_auth), _conf(conf), _clone_percent(-1), _progress_floor(0),
    _in_action(false), _replication(pgsql_replication::unmeasured())
{
  // Progress comes from the clone itself and from the steps of the other
  // actions, not from the base's estimate.
  _report_progress = false;
  if (def)
    follow_record(def->source().data_dir, def->target().data_dir);
  restore_unfinished_create();
}

Pgsql_Standby::~Pgsql_Standby()
{
  close();
}

// ---------------------------------------------------------------------------
// Logging

void Pgsql_Standby::log_error(const std::string& msg)
{
  if (_in_action && _action_cause.empty())
    _action_cause = msg;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), msg.c_str()));
}

void Pgsql_Standby::log_warning(const std::string& msg) const
{
  ACE_ERROR((LM_WARNING, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), msg.c_str()));
}

void Pgsql_Standby::log_info(const std::string& msg) const
{
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: %C\n"), def_id().c_str(), msg.c_str()));
}

// ---------------------------------------------------------------------------
// Roles and settings

bool Pgsql_Standby::settings(Pgsql_Settings& s)
{
  Standby_Def_var d = def();
  std::string why;
  if (!d)
    {
      log_error("no definition");
      return false;
    }
  if (!Pgsql_Settings::load(*d, _conf, s, why) || (!s.passfile.empty() && !s.open_passfile(why)))
    {
      log_error("refused: " + why);
      return false;
    }
  return true;
}

Role Pgsql_Standby::role_of(bool source) const
{
  const Standby_Activity* a = activity();
  if (a == nullptr)
    return Role_None;
  return record_load(source ? a->source : a->target);
}

void Pgsql_Standby::follow_record(const std::string& source_dir, const std::string& target_dir)
{
  if (activity() == nullptr)
    return;
  Pgsql_Clone_Record::Copy rec;
  std::string why;
  if (!Pgsql_Clone_Record(def_id()).load(rec, why))
    return;   // every action fails on it and says why
  Role source = Role_Primary, target = Role_Standby;
  const Role copy_role = rec.fenced ? Role_Error : Role_Standby;
  if (rec.status == Pgsql_Clone_Record::NONE)
    ;   // nothing made yet: the source is the one a create clones
  else if (rec.data_dir == target_dir)
    target = copy_role;
  else if (rec.data_dir == source_dir)
    {
      source = copy_role;
      target = Role_Primary;
    }
  else
    return;   // a copy elsewhere: the actions say so
  if (role_of(true) != source || role_of(false) != target)
    {
      log_info(std::string("the roles follow the clone record ") + Pgsql_Clone_Record(def_id()).path() +
               ": the source is " + role_desc(source) + ", the target " + role_desc(target));
      set_role(source, target);
    }
}

Pgsql_Standby::Pair Pgsql_Standby::pair_of(Pgsql_Settings& s) const
{
  // The source serves unless the record says it is the standby.
  if (role_of(true) == Role_Standby)
    return Pair{&s.target, &s.source, false};
  return Pair{&s.source, &s.target, true};
}

void Pgsql_Standby::roles(bool source_is_primary, Role standby_role)
{
  if (source_is_primary)
    set_role(Role_Primary, standby_role);
  else
    set_role(standby_role, Role_Primary);
}

bool Pgsql_Standby::update(Standby_Def_var def)
{
  if (!def)
    return Standby::update(def);
  Standby_Def_var old = this->def();
  const bool reversed = old && activity() != nullptr && old->source().id != old->target().id &&
                        def->source().id == old->target().id && def->target().id == old->source().id;
  if (!reversed)
    {
      const bool ok = Standby::update(def);
      if (ok)
        _replication.invalidate();
      return ok;
    }
  // The roles in the record go with the exchange, which needs the lock that
  // a running action holds. The manager calls this under its own lock, so
  // waiting here would hold up every call and listing until the action ends:
  // a busy standby refuses, and the caller submits again later.
  // An action just started may not hold the lock yet: busy all the same.
  ACE_Write_Guard<lock_type> guard(_lock, false);
  if (!guard.locked() || action_running())
    {
      // Not the running action's failure cause: logged only.
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: source and target not exchanged while an action runs; submit "
                                    "again when it has ended\n"), def_id().c_str()));
      return false;
    }
  if (!Standby::update(def))
    return false;
  // Same clusters, seen from the other end: the roles go with them.
  set_role(role_of(false), role_of(true));
  _replication.invalidate();
  log_info(std::string("source and target exchanged; the source is now ") + role_desc(role_of(true)));
  return true;
}

// ---------------------------------------------------------------------------
// Progress

void Pgsql_Standby::progress(int percent)
{
  Standby_Activity* a = activity();
  if (a == nullptr)
    return;
  if (percent > 99)
    percent = 99;
  // Progress only moves forward within an action.
  if (percent < _progress_floor)
    return;
  _progress_floor = percent;
  record_store(a->progress, static_cast<ACE_INT32>(percent));
  Job_Progress_Event* ev = new (std::nothrow) Job_Progress_Event(_job_def, _job_state.load(), percent);
  if (ev != nullptr)
    Job_Event_Manager::instance()->putq(ev);
}

// pg_basebackup -P redraws "123/4567 kB (2%), 0/1 tablespace" on its error
// output; the bytes done over the bytes to copy are the clone's progress.
void Pgsql_Standby::clone_progress(const std::string& chunk)
{
  _clone_text += chunk;
  size_t kb = _clone_text.rfind(" kB");
  if (kb == std::string::npos)
    {
      if (_clone_text.size() > 4096)
        _clone_text.erase(0, _clone_text.size() - 256);
      return;
    }
  size_t slash = _clone_text.rfind('/', kb);
  size_t start = slash == std::string::npos ? std::string::npos : _clone_text.find_last_not_of("0123456789", slash - 1);
  if (slash != std::string::npos && slash > 0)
    {
      start = start == std::string::npos ? 0 : start + 1;
      long long done = std::atoll(_clone_text.substr(start, slash - start).c_str());
      long long total = std::atoll(_clone_text.substr(slash + 1, kb - slash - 1).c_str());
      if (total > 0)
        {
          int pct = static_cast<int>(done * 100 / total);
          if (pct > 100)
            pct = 100;
          if (pct != _clone_percent)
            {
              _clone_percent = pct;
              progress(pct * CLONE_PERCENT / 100);
            }
        }
    }
  _clone_text.erase(0, kb + 3);
}

// ---------------------------------------------------------------------------
// Waits

Pgsql_Standby::Watch Pgsql_Standby::watch(const Pgsql_Side* primary, const Pgsql_Side* standby)
{
  Watch w;
  w.primary = primary;
  w.standby = standby;
  return w;
}

bool Pgsql_Standby::stop_requested(const Pgsql_Settings& s, Watch& w, std::string& why)
{
  // The operator's cancel, at once: the tool is stopped and the action
  // cleans up what it had begun, as for a server that stopped.
  if (cancel_requested())
    {
      w.stopped = "cancel";
      why = "cancelled by the operator";
      return true;
    }
  const long now = now_ms();
  if (now < w.next_check_ms)
    return false;
  w.next_check_ms = now + 100;
  if (w.standby != nullptr)
    {
      Pgsql_Cluster_Files files(w.standby->data_dir, s.user);
      // Only what the standby's server logged since the wait began.
      if (w.log_offset < 0)
        w.log_offset = files.size_of(SERVER_LOG);
      std::string text = files.read_from(SERVER_LOG, w.log_offset, 1 << 20);
      w.log_offset += static_cast<long long>(text.size());
      text = w.log_partial + text;
      size_t pos = 0, nl;
      while ((nl = text.find('\n', pos)) != std::string::npos)
        {
          const std::string line = text.substr(pos, nl - pos);
          pos = nl + 1;
          if (fatal_line(line))
            {
              w.stopped = "standby";
              why = "the standby " + w.standby->address() + " cannot go on: " + line;
              return true;
            }
        }
      w.log_partial = text.substr(pos, 4096);
      if (files.server_pid() == 0)
        {
          w.stopped = "standby";
          why = "the standby at " + w.standby->address() + " stopped: no server runs in " + w.standby->data_dir;
          return true;
        }
    }
  if (w.primary != nullptr && Pgsql_Cluster_Files(w.primary->data_dir, s.user).server_pid() == 0)
    {
      w.stopped = "primary";
      why = "primary at " + w.primary->address() + " does not answer: no server runs in " + w.primary->data_dir;
      return true;
    }
  if (w.server != nullptr && Pgsql_Cluster_Files(w.server->data_dir, s.user).server_pid() == 0)
    {
      w.stopped = "server";
      why = "the server at " + w.server->address() + " does not answer: no server runs in " + w.server->data_dir;
      return true;
    }
  return false;
}

bool Pgsql_Standby::wait_for(const Pgsql_Settings& s, Watch& w, int seconds, const std::function<bool()>& done,
                             std::string& why, int interval_ms)
{
  const Steady::time_point end = Steady::now() + std::chrono::seconds(seconds);
  for (;;)
    {
      if (done())
        return true;
      if (stop_requested(s, w, why))
        return false;
      if (Steady::now() >= end)
        {
          why = "not within " + std::to_string(seconds) + " s";
          return false;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
}

// ---------------------------------------------------------------------------
// Tools

bool Pgsql_Standby::run(const Pgsql_Settings& s, std::vector<std::string> argv, Pgsql_Tool_Result* result, bool quiet,
                        std::function<void(const std::string&)> sink, Watch* w)
{
  Pgsql_Tool tool(std::move(argv), s.tool_env(), s.user);
  tool.timeout(s.timeout);
  tool.registry(Pgsql_Clone_Record::tools_dir());
  if (sink)
    tool.error_sink(std::move(sink));
  Watch none;
  Watch& watched = w != nullptr ? *w : none;
  tool.stop_check([&](std::string& why) { return stop_requested(s, watched, why); });
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Standby %C: running %C as %C\n"), def_id().c_str(), tool.text().c_str(),
             s.user.name.c_str()));
  Pgsql_Tool_Result r = tool.run();
  if (!r.ok() && !quiet)
    log_error(tool.text() + " failed: " + r.describe());
  bool ok = r.ok();
  if (result != nullptr)
    *result = std::move(r);
  return ok;
}

bool Pgsql_Standby::running(const Pgsql_Settings& s, const Pgsql_Side& side)
{
  // pg_ctl status: 0 running, 3 not running, 4 no cluster there.
  return run(s, {s.tool("pg_ctl"), "status", "-D", side.data_dir}, nullptr, true);
}

bool Pgsql_Standby::start(const Pgsql_Settings& s, const Pgsql_Side& side)
{
  Pgsql_Cluster_Files files(side.data_dir, s.user);
  const long long log_start = files.size_of(SERVER_LOG);
  if (run(s, {s.tool("pg_ctl"), "start", "-D", side.data_dir, "-w", "-t", std::to_string(s.timeout), "-l",
              side.data_dir + "/" + SERVER_LOG}))
    return true;
  // pg_ctl only says "could not start server": the server's own words are
  // in its log.
  std::string text = files.read_from(SERVER_LOG, log_start, 1 << 16);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size())
    {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!line.empty())
        lines.push_back(line);
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
  std::string last;
  for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i)
    last += "\n    " + lines[i];
  if (!last.empty())
    log_error("the server log of " + side.data_dir + " ends:" + last);
  return false;
}

bool Pgsql_Standby::stop(const Pgsql_Settings& s, const Pgsql_Side& side, const char* mode)
{
  return run(s, {s.tool("pg_ctl"), "stop", "-D", side.data_dir, "-m", mode, "-w", "-t", std::to_string(s.timeout)});
}

// Stops a server that runs: fast first, immediate when fast fails.
bool Pgsql_Standby::stop_any(const Pgsql_Settings& s, const Pgsql_Side& side)
{
  if (!running(s, side))
    return true;
  return stop(s, side, "fast") || stop(s, side, "immediate");
}

bool Pgsql_Standby::control_data(const Pgsql_Settings& s, const Pgsql_Side& side, std::string& state,
                                 std::string& checkpoint)
{
  Pgsql_Tool_Result r;
  if (!run(s, {s.tool("pg_controldata"), "-D", side.data_dir}, &r))
    return false;
  state = field(r.output, "Database cluster state:");
  checkpoint = field(r.output, "Latest checkpoint location:");
  return true;
}

bool Pgsql_Standby::control(const Pgsql_Settings& s, const Pgsql_Side& side, Control& c)
{
  c = Control();
  Pgsql_Tool_Result r;
  if (!run(s, {s.tool("pg_controldata"), "-D", side.data_dir}, &r, true))
    return false;
  c.state = field(r.output, "Database cluster state:");
  c.checkpoint = field(r.output, "Latest checkpoint location:");
  c.system_id = field(r.output, "Database system identifier:");
  c.timeline = std::strtol(field(r.output, "Latest checkpoint's TimeLineID:").c_str(), nullptr, 10);
  return !c.system_id.empty();
}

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
  if (c.state != "in archive recovery" && c.state != "shut down in recovery")
    {
      why = dir + " has been written as a primary since this standby made it (cluster state '" + c.state + "')";
      return false;
    }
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
  Pgsql_Clone_Record::Copy rec;
  rec.status = Pgsql_Clone_Record::COMPLETE;
  rec.data_dir = standby.data_dir;
  rec.primary = primary.address();
  rec.primary_data_dir = primary.data_dir;
  rec.timeline = timeline;
  rec.marker = Pgsql_Clone_Record::new_marker(def_id());
  Control c;
  std::string why;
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
  Pgsql_Cluster_Files(primary.data_dir, s.user).remove_marker(ignored);
  return true;
}

void Pgsql_Standby::fence(const Pgsql_Settings& s, const Pgsql_Side& old_primary, const Pgsql_Side& primary)
{
  std::string note;
  bool fenced = true;
  if (Pgsql_Cluster_Files(old_primary.data_dir, s.user).server_pid() != 0 && !stop(s, old_primary, "fast") &&
      !stop(s, old_primary, "immediate"))
    fenced = false;
  Control c;
  const bool known = fenced && control(s, old_primary, c);
  if (fenced && known)
    note = "the old primary " + old_primary.address() + " (" + old_primary.data_dir + ") is stopped at checkpoint " +
           c.checkpoint + " and must not be started or written: a sync rejoins it as a standby with pg_rewind";
  else if (fenced)
    note = "the old primary " + old_primary.address() + " (" + old_primary.data_dir + ") does not run but its "
           "pg_control cannot be read; it must not be written: remove the standby and create it again";
  else
    note = "the old primary " + old_primary.address() + " (" + old_primary.data_dir + ") could not be stopped and "
           "may still accept writes: it must not be written; stop it by hand";
  Pgsql_Clone_Record::Copy rec;
  rec.status = Pgsql_Clone_Record::COMPLETE;
  rec.data_dir = old_primary.data_dir;
  rec.primary = primary.address();
  rec.primary_data_dir = primary.data_dir;
  rec.system_id = c.system_id;
  rec.fenced = true;
  rec.checkpoint = fenced && known ? c.checkpoint : std::string();
  std::string why;
  if (!Pgsql_Clone_Record(def_id()).store(rec, why))
    log_warning("cannot record the fenced old primary: " + why);
  std::string ignored;
  Pgsql_Cluster_Files(primary.data_dir, s.user).remove_marker(ignored);
  log_warning(note);
  nlohmann::json detail = {{"action", "activate"}, {"old_primary", old_primary.address()},
                           {"old_primary_data_dir", old_primary.data_dir}, {"fenced", fenced && known},
                           {"must_not_be_written", true}, {"reason", note}};
  write_standby_alert(this, fenced ? Error_ID::LV_WARNING : Error_ID::LV_CRITICAL, 18, Error_ID::FLAG_COMMON, detail,
                      Error_ID::FL_STANDBY);
  std::lock_guard<std::mutex> g(_failure_lock);
  _old_primary = note;
}

// ---------------------------------------------------------------------------
// SQL

bool Pgsql_Standby::connect(Pgsql_Connection& c, const Pgsql_Settings& s, const Pgsql_Side& side, int seconds)
{
  Watch w;
  w.server = &side;
  std::string why;
  bool ok = wait_for(s, w, seconds, [&] {
    if (c.open(s.endpoint(side)))
      return true;
    // Only a server that is starting or shutting down is worth waiting for.
    const std::string& e = c.error();
    return e.find("starting up") == std::string::npos && e.find("shutting down") == std::string::npos &&
           e.find("not yet accepting") == std::string::npos;
  }, why);
  if (!ok && !w.stopped.empty())
    {
      log_error("cannot connect to " + side.address() + ": " + why);
      return false;
    }
  if (!ok || !c.is_open())
    {
      log_error("cannot connect to " + side.address() + " (database " + side.dbname + ", role " + s.role +
                "): " + c.error());
      return false;
    }
  return true;
}

bool Pgsql_Standby::current_wal(Pgsql_Connection& c, std::string& lsn, long& timeline)
{
  std::vector<std::string> row;
  if (!c.query(pgsql_replication::PRIMARY_POSITION_SQL, {}, &row) || row.size() != 2)
    {
      log_error("cannot read the primary's WAL position: " + c.error());
      return false;
    }
  lsn = row[0];
  timeline = std::strtol(row[1].c_str(), nullptr, 16);
  return true;
}

bool Pgsql_Standby::checkpoint(const Pgsql_Settings& s, const Pgsql_Side& side)
{
  Pgsql_Connection c;
  if (!connect(c, s, side, s.timeout))
    return false;
  if (!c.query("CHECKPOINT", {}))
    {
      log_error("CHECKPOINT on " + side.address() + " failed: " + c.error());
      return false;
    }
  return true;
}

bool Pgsql_Standby::ensure_slot(Pgsql_Connection& primary, const Pgsql_Settings& s)
{
  std::string n;
  if (!primary.value("SELECT count(*) FROM pg_replication_slots WHERE slot_name = $1", {s.slot}, n))
    {
      log_error("cannot read the replication slots: " + primary.error());
      return false;
    }
  if (n != "0")
    return true;
  if (!primary.query("SELECT pg_create_physical_replication_slot($1, true)", {s.slot}))
    {
      log_error("cannot create replication slot " + s.slot + ": " + primary.error());
      return false;
    }
  return true;
}

bool Pgsql_Standby::drop_slot(Pgsql_Connection& c, const Pgsql_Settings& s, int seconds)
{
  // The slot stays active for a moment after its standby stopped.
  std::string last, why;
  Watch none;
  bool ok = wait_for(s, none, seconds, [&] {
    std::string n;
    if (!c.value("SELECT count(*) FROM pg_replication_slots WHERE slot_name = $1", {s.slot}, n))
      {
        last = c.error();
        return !c.is_open();
      }
    if (n == "0")
      return true;
    if (c.query("SELECT pg_drop_replication_slot($1)", {s.slot}))
      return true;
    last = c.error();
    return !c.is_open();
  }, why);
  if (!ok || !c.is_open())
    {
      log_error("cannot drop replication slot " + s.slot + ": " + (last.empty() ? why : last));
      return false;
    }
  return true;
}

bool Pgsql_Standby::wait_streaming(const Pgsql_Settings& s, const Pgsql_Side& primary, const Pgsql_Side& standby)
{
  Pgsql_Connection p, q;
  if (!connect(p, s, primary, s.timeout))
    return false;
  std::string state, why;
  Watch w = watch(&primary, &standby);
  bool streaming = wait_for(s, w, s.timeout, [&] {
    if (!p.is_open() && !p.open(s.endpoint(primary)))
      return false;
    p.value("SELECT coalesce(max(state), '') FROM pg_stat_replication WHERE application_name = $1", {s.slot}, state);
    return state == "streaming";
  }, why);
  if (!streaming)
    {
      log_error(!w.stopped.empty() ? why
                                   : "the primary " + primary.address() + " shows no streaming standby " + s.slot +
                                       (state.empty() ? std::string() : " (state " + state + ")"));
      return false;
    }
  std::string rec;
  if (!connect(q, s, standby, s.timeout) || !q.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "t")
    {
      log_error("the standby " + standby.address() + " is not in recovery" +
                (q.error().empty() ? "" : ": " + q.error()));
      return false;
    }
  return true;
}

// The settings a standby needs of its own: the clone (or the old primary)
// carries the other cluster's.
bool Pgsql_Standby::follow(const Pgsql_Settings& s, const Pgsql_Side& standby, const Pgsql_Side& primary)
{
  Pgsql_Cluster_Files files(standby.data_dir, s.user);
  std::string why;
  if (!files.auto_conf({{"port", standby.port}, {"primary_conninfo", s.conninfo(primary)},
                        {"primary_slot_name", s.slot}},
                       {}, why) ||
      !files.write_standby_signal(why))
    {
      log_error("cannot write the standby settings of " + standby.data_dir + ": " + why);
      return false;
    }
  return true;
}

bool Pgsql_Standby::wait_replay(const Pgsql_Settings& s, const Pgsql_Side& standby, const Pgsql_Side& primary,
                                const std::string& lsn, long timeline, int seconds, bool& diverged)
{
  diverged = false;
  Pgsql_Cluster_Files files(standby.data_dir, s.user);
  const long long log_start = files.size_of(SERVER_LOG);
  Pgsql_Connection c;
  std::string last;
  long seen_tli = 0;          // the timeline the standby last received on
  bool received = false;      // it holds the WAL up to lsn
  bool primary_gone = false;  // the primary shut down cleanly meanwhile
  auto replayed = [&] {
    if (says_diverged(files.read_from(SERVER_LOG, log_start, 1 << 20)))
      {
        diverged = true;
        return true;
      }
    if (!c.is_open() && !c.open(s.endpoint(standby)))
      {
        last = c.error();
        return false;
      }
    std::vector<std::string> row;
    if (!c.query("SELECT pg_is_in_recovery(), coalesce((SELECT received_tli FROM pg_stat_wal_receiver), 0), "
                 "coalesce(pg_last_wal_replay_lsn() >= $1::pg_lsn, false), "
                 "coalesce(pg_last_wal_receive_lsn() >= $1::pg_lsn, false)",
                 {lsn}, &row) ||
        row.size() != 4)
      {
        last = c.error();
        return false;
      }
    if (row[0] != "t")
      {
        diverged = true;
        return true;
      }
    const long tli = std::strtol(row[1].c_str(), nullptr, 10);
    if (tli != 0)
      seen_tli = tli;
    received = received || row[3] == "t";
    last = "received timeline " + row[1] + ", replayed past " + lsn + ": " + row[2];
    // Without its primary the receiver stops and shows no timeline: the one
    // it streamed on counts (none seen: nothing else was streamed since).
    const bool on_timeline = tli == timeline || (tli == 0 && (seen_tli == timeline || (primary_gone && seen_tli == 0)));
    return on_timeline && row[2] == "t";
  };
  const Steady::time_point end = Steady::now() + std::chrono::seconds(seconds);
  Watch w = watch(&primary, &standby);
  std::string why;
  bool ok = wait_for(s, w, seconds, replayed, why);
  if (!ok && !diverged && w.stopped == "primary")
    {
      // A primary that shut down cleanly wrote its last record and sent it:
      // what the standby received it can replay on its own. One that
      // crashed is a fault the sync must report.
      std::string state, ckpt;
      Pgsql_Tool_Result r;
      if (run(s, {s.tool("pg_controldata"), "-D", primary.data_dir}, &r, true))
        state = field(r.output, "Database cluster state:");
      if (state == "shut down" && received)
        {
          log_info("the primary " + primary.address() + " shut down cleanly; the standby " + standby.address() +
                   " has received past " + lsn + " and replays it");
          primary_gone = true;
          const long left = std::chrono::duration_cast<std::chrono::seconds>(end - Steady::now()).count();
          Watch alone = watch(nullptr, &standby);
          ok = wait_for(s, alone, left > 0 ? static_cast<int>(left) : 1, replayed, why);
          if (!ok && alone.stopped.empty())
            why.clear();
        }
      else if (state == "shut down")
        why = "the primary at " + primary.address() + " shut down before the standby " + standby.address() +
              " received " + lsn;
      else
        why += state.empty() ? std::string() : " (its cluster state: " + state + ")";
    }
  if (diverged)
    return false;
  if (!ok)
    log_error(!why.empty() && (w.stopped.size() > 0 || primary_gone)
                ? why
                : "the standby " + standby.address() + " did not replay past " + lsn + " on timeline " +
                    std::to_string(timeline) + " in " + std::to_string(seconds) + " s (" + last + ")");
  return ok;
}

bool Pgsql_Standby::rejoin(Pgsql_Settings& s, const Pair& p)
{
  bool started = false;
  if (!clone_complete(p, started))
    return false;
  if (started)
    {
      log_error("the copy in " + p.standby->data_dir + " is not a complete clone; pg_rewind is not run on it");
      return false;
    }
  std::string why;
  if (!is_own_copy(s, *p.standby, why))
    {
      log_error("pg_rewind is not run: " + why + "; " + p.standby->data_dir + " is left alone");
      return false;
    }
  log_warning("the standby " + p.standby->address() + " (" + p.standby->data_dir + ") has diverged from " +
              p.primary->address() + "; rejoining it with pg_rewind");
  if (!stop_any(s, *p.standby))
    {
      log_error("cannot stop " + p.standby->data_dir + " for pg_rewind");
      return false;
    }
  Pgsql_Connection c;
  if (!connect(c, s, *p.primary, s.timeout) || !ensure_slot(c, s))
    return false;
  if (!c.query("CHECKPOINT", {}))
    {
      log_error("CHECKPOINT on " + p.primary->address() + " failed: " + c.error());
      return false;
    }
  std::string source = s.conninfo(*p.primary) + " dbname='" + p.primary->dbname + "'";
  Pgsql_Tool_Result r;
  Watch primary_up = watch(p.primary, nullptr);
  if (!run(s, {s.tool("pg_rewind"), "-D", p.standby->data_dir, "--source-server=" + source, "-R"}, &r, true, nullptr,
           &primary_up))
    {
      log_error("cannot rejoin " + p.standby->data_dir + " with pg_rewind: " + r.describe() +
                "\n    pg_rewind needs wal_log_hints = on or data checksums on both clusters and the primary's WAL "
                "since the fork; the standby is left stopped and untouched: remove and create it again");
      return false;
    }
  progress(60);
  Pgsql_Connection t;
  std::string lsn;
  long tli = 0;
  if (!follow(s, *p.standby, *p.primary) || !connect(t, s, *p.primary, 10) || !current_wal(t, lsn, tli) ||
      !record_copy(s, *p.standby, *p.primary, tli) || !start(s, *p.standby))
    return false;
  roles(p.source_is_primary, Role_Standby);
  {
    std::lock_guard<std::mutex> g(_failure_lock);
    _old_primary.clear();
  }
  log_info("rejoined " + p.standby->address() + " as a standby of " + p.primary->address());
  return true;
}

// ---------------------------------------------------------------------------
// Actions

bool Pgsql_Standby::guarded(const char* action, bool (Pgsql_Standby::*step)(Pgsql_Settings&))
{
  _progress_floor = 0;
  _action_cause.clear();
  _in_action = true;
  bool ok = false;
  // No exception leaves a hook: it would end the host.
  try
    {
      Pgsql_Settings s;
      Standby_Def_var d = def();
      if (d)
        follow_record(d->source().data_dir, d->target().data_dir);
      // A standby that never made a copy is removed without its settings
      // (a definition the settings refuse can still go).
      Pgsql_Clone_Record::Copy rec;
      std::string why;
      if (step == &Pgsql_Standby::do_remove && d && Pgsql_Clone_Record(def_id()).load(rec, why) &&
          rec.status == Pgsql_Clone_Record::NONE)
        ok = remove_nothing_made(role_of(true) == Role_Standby ? d->source().data_dir : d->target().data_dir);
      else
        // A copy that a create did not finish is discarded and made again
        // before anything else acts on it; a removal deletes it as it is.
        ok = settings(s) &&
             (step == &Pgsql_Standby::do_remove || finish_clone(s, step != &Pgsql_Standby::do_create)) &&
             (this->*step)(s);
      if (ok)
        log_info(std::string(action) + " done");
      else
        log_error(std::string(action) + " failed");
    }
  catch (const std::exception& e)
    {
      log_error(std::string(action) + " failed: " + e.what());
    }
  catch (...)
    {
      log_error(std::string(action) + " failed");
    }
  _in_action = false;
  // The first error is the cause the outcome carries.
  if (!ok)
    fail(_action_cause.empty() ? std::string(action) + " failed" : _action_cause);
  // What the status measured before no longer holds.
  _replication.invalidate();
  // The cause is shown in the status object until an action succeeds.
  std::lock_guard<std::mutex> g(_failure_lock);
  _failure = ok ? std::string() : _action_cause;
  return ok;
}

bool Pgsql_Standby::create_i()
{
  _action_result = guarded("create", &Pgsql_Standby::do_create);
  return _action_result;
}

bool Pgsql_Standby::sync_i()
{
  _action_result = guarded("sync", &Pgsql_Standby::do_sync);
  return _action_result;
}

bool Pgsql_Standby::switch_i()
{
  _action_result = guarded("switch", &Pgsql_Standby::do_switch);
  return _action_result;
}

bool Pgsql_Standby::activate_i()
{
  _action_result = guarded("activate", &Pgsql_Standby::do_activate);
  return _action_result;
}

bool Pgsql_Standby::open_readonly_i()
{
  _action_result = guarded("open read-only", &Pgsql_Standby::do_open_readonly);
  return _action_result;
}

bool Pgsql_Standby::remove_i()
{
  _action_result = guarded("remove", &Pgsql_Standby::do_remove);
  return _action_result;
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
  std::error_code ec;
  if (!S_ISDIR(st.st_mode) || !std::filesystem::is_empty(dir, ec) || ec)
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
  if (files.server_pid() != 0)
    {
      if (files.is_cluster() && !files.has_standby_signal())
        {
          log_error("a server that is no standby runs in " + dir + "; the unfinished clone is not discarded");
          return false;
        }
      if (!stop(s, *p.standby, "immediate"))
        return false;
    }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    {
      std::filesystem::remove_all(e.path(), ec);
      if (ec)
        break;
    }
  if (ec && ec != std::errc::no_such_file_or_directory)
    {
      log_error("cannot discard the unfinished clone in " + dir + ": " + ec.message());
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
  if (lstat(dir.c_str(), &st) == 0)
    {
      std::error_code ec;
      if (!S_ISDIR(st.st_mode) || !std::filesystem::is_empty(dir, ec) || ec)
        {
          log_error("target directory " + dir + " is not empty; nothing was changed");
          return false;
        }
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
  // Undoes a half-made clone: the directory's content (the directory too
  // when it was made here) and the slot.
  auto undo = [&](bool started) {
    if (started && running(s, *p.standby))
      stop(s, *p.standby, "immediate");
    std::error_code ec;
    bool left = false;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      {
        std::error_code rm;
        std::filesystem::remove_all(e.path(), rm);
        left = left || rm;
      }
    if (made_dir)
      std::filesystem::remove(dir, ec);
    Pgsql_Connection d;
    if (d.open(s.endpoint(*p.primary)))
      drop_slot(d, s, 10);
    std::string why2;
    // Until the copy is gone the record keeps saying it is not complete.
    if (!left && !record.erase(why2))
      log_warning(why2);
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

bool Pgsql_Standby::do_sync(Pgsql_Settings& s)
{
  Pair p = pair_of(s);
  Pgsql_Connection c;
  if (!connect(c, s, *p.primary, 10))
    return false;
  std::string rec;
  if (!c.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "f")
    {
      log_error("the primary " + p.primary->address() + " is in recovery; nothing to sync from");
      return false;
    }
  std::string lsn;
  long tli = 0;
  if (!current_wal(c, lsn, tli))
    return false;
  progress(10);

  Pgsql_Cluster_Files files(p.standby->data_dir, s.user);
  if (!files.is_cluster())
    {
      log_error("there is no cluster in " + p.standby->data_dir + "; create the standby first");
      return false;
    }
  // A standby that lost its role (an activated pair's old primary) or has
  // left recovery has diverged: it is rejoined, never silently re-cloned.
  bool diverged = role_of(!p.source_is_primary) == Role_Error;
  if (!diverged && !running(s, *p.standby))
    {
      if (!files.has_standby_signal())
        diverged = true;
      else if (!start(s, *p.standby))
        return false;
    }
  if (!diverged && !wait_replay(s, *p.standby, *p.primary, lsn, tli, s.timeout, diverged) && !diverged)
    return false;
  if (diverged)
    {
      if (!rejoin(s, p))
        return false;
      // The rejoined standby must reach what the primary has now.
      if (!c.is_open() && !connect(c, s, *p.primary, 10))
        return false;
      if (!current_wal(c, lsn, tli))
        return false;
      bool again = false;
      if (!wait_replay(s, *p.standby, *p.primary, lsn, tli, s.timeout, again))
        {
          if (again)
            log_error("the standby " + p.standby->address() + " still cannot follow " + p.primary->address() +
                      " after pg_rewind");
          return false;
        }
    }
  _primary_db_status = "primary";
  _standby_db_status = "streaming";
  log_info("the standby " + p.standby->address() + " replayed past " + lsn + " on timeline " + std::to_string(tli));
  return true;
}

bool Pgsql_Standby::do_switch(Pgsql_Settings& s)
{
  Pair p = pair_of(s);
  const Pgsql_Side& old_primary = *p.primary;
  const Pgsql_Side& new_primary = *p.standby;
  {
    // The standby must stream (a walsender that is still catching up is
    // waited for) and have replayed close to the primary's position. The lag
    // is taken from the standby itself: the primary learns its replay
    // position only from feedback, which an idle primary may wait 10 s for.
    Pgsql_Connection c, q;
    if (!connect(c, s, old_primary, 10))
      return false;
    std::string state, why;
    Watch w = watch(&old_primary, &new_primary);
    bool streaming = wait_for(s, w, s.timeout, [&] {
      if (!c.value("SELECT coalesce(max(state), '') FROM pg_stat_replication WHERE application_name = $1", {s.slot},
                   state))
        return true;
      return state.empty() || state == "streaming";
    }, why);
    if (!streaming || state != "streaming")
      {
        log_error("the standby " + new_primary.address() + " does not stream from " + old_primary.address() +
                  (c.error().empty() ? std::string() : " (" + c.error() + ")") +
                  (w.stopped.empty() ? std::string() : " (" + why + ")") + "; nothing was changed");
        return false;
      }
    std::string lsn, lag;
    long tli = 0;
    if (!current_wal(c, lsn, tli) || !connect(q, s, new_primary, 10) ||
        !q.value("SELECT coalesce(pg_wal_lsn_diff($1::pg_lsn, pg_last_wal_replay_lsn())::bigint, -1)", {lsn}, lag))
      {
        log_error("cannot read how far the standby " + new_primary.address() + " lags" +
                  (q.error().empty() ? std::string() : ": " + q.error()) + "; nothing was changed");
        return false;
      }
    if (std::atoll(lag.c_str()) > s.max_lag_bytes || lag == "-1")
      {
        log_error("the standby " + new_primary.address() + " lags " + lag + " bytes behind (at most " +
                  std::to_string(s.max_lag_bytes) + "); nothing was changed");
        return false;
      }
  }
  progress(10);

  // Writes are unavailable from the stop to the end of the promotion: the
  // connection to the standby is made before, and both waits poll every
  // 5 ms instead of pg_ctl's 100 ms.
  Pgsql_Connection n;
  if (!connect(n, s, new_primary, 10))
    return false;

  // A clean shutdown writes a final checkpoint that the standby must have
  // replayed: then nothing the old primary wrote is lost.
  const std::string pid_file = old_primary.data_dir + "/postmaster.pid";
  struct stat st;
  if (!run(s, {s.tool("pg_ctl"), "stop", "-D", old_primary.data_dir, "-m", "fast", "-W"}))
    {
      start(s, old_primary);
      return false;
    }
  std::string why;
  Watch standby_up = watch(nullptr, &new_primary);
  if (!wait_for(s, standby_up, s.timeout, [&] { return lstat(pid_file.c_str(), &st) != 0; }, why, 5))
    {
      log_error(standby_up.stopped.empty()
                  ? "the old primary " + old_primary.data_dir + " did not shut down in " + std::to_string(s.timeout) +
                      " s; switch aborted"
                  : why + "; switch aborted, restarting the old primary");
      if (!standby_up.stopped.empty())
        start(s, old_primary);
      return false;
    }
  std::string state, ckpt;
  if (!control_data(s, old_primary, state, ckpt) || state != "shut down" || ckpt.empty())
    {
      log_error("the old primary " + old_primary.data_dir + " is not shut down cleanly (state '" + state +
                "'); restarting it");
      start(s, old_primary);
      return false;
    }
  progress(30);
  std::string past;
  bool replayed = wait_for(s, standby_up, s.timeout, [&] {
    if (!n.is_open() && !n.open(s.endpoint(new_primary)))
      return false;
    return n.value("SELECT coalesce(pg_last_wal_replay_lsn() > $1::pg_lsn, false)", {ckpt}, past) && past == "t";
  }, why, 5);
  if (!replayed)
    {
      log_error("the standby " + new_primary.address() + " did not replay the old primary's shutdown checkpoint " +
                ckpt + (standby_up.stopped.empty() ? std::string() : " (" + why + ")") +
                "; switch aborted, restarting the old primary");
      start(s, old_primary);
      return false;
    }
  progress(45);

  if (!run(s, {s.tool("pg_ctl"), "promote", "-D", new_primary.data_dir, "-W"}, nullptr, false, nullptr, &standby_up))
    {
      log_error("promotion of " + new_primary.address() + " failed; restarting the old primary");
      start(s, old_primary);
      return false;
    }
  std::string rec;
  bool promoted = wait_for(s, standby_up, s.timeout, [&] {
    if (!n.is_open() && !n.open(s.endpoint(new_primary)))
      return false;
    return n.value("SELECT pg_is_in_recovery()", {}, rec) && rec == "f";
  }, why, 5);
  if (!promoted)
    {
      log_error(!standby_up.stopped.empty()
                  ? "the promotion of " + new_primary.address() + " failed: " + why
                  : "the promoted " + new_primary.address() + " is still in recovery after " +
                      std::to_string(s.timeout) + " s" + (n.error().empty() ? "" : ": " + n.error()));
      return false;
    }
  // From here on the new primary serves: the roles say so even when the old
  // primary cannot follow it. Until it follows, the old primary is known by
  // the checkpoint it stopped at, so a later rejoin finds it untouched.
  {
    Pgsql_Clone_Record::Copy stopped_rec;
    Control oc;
    stopped_rec.status = Pgsql_Clone_Record::COMPLETE;
    stopped_rec.data_dir = old_primary.data_dir;
    stopped_rec.primary = new_primary.address();
    stopped_rec.primary_data_dir = new_primary.data_dir;
    stopped_rec.fenced = true;
    stopped_rec.checkpoint = ckpt;
    if (control(s, old_primary, oc))
      stopped_rec.system_id = oc.system_id;
    if (!Pgsql_Clone_Record(def_id()).store(stopped_rec, why))
      log_warning("cannot record the stopped old primary: " + why);
  }
  roles(!p.source_is_primary, Role_Error);
  if (!n.query("CHECKPOINT", {}))
    log_warning("CHECKPOINT on " + new_primary.address() + " failed: " + n.error());
  if (!ensure_slot(n, s))
    return false;
  Pgsql_Cluster_Files new_files(new_primary.data_dir, s.user);
  if (!new_files.auto_conf({}, {"primary_conninfo", "primary_slot_name"}, why))
    log_warning("cannot drop the standby settings of " + new_primary.data_dir + ": " + why);
  progress(60);

  std::string lsn0;
  long tli0 = 0;
  // Recorded as the copy once it runs as a standby: until then it is the
  // old primary stopped at its checkpoint, as recorded above.
  if (!follow(s, old_primary, new_primary) || !start(s, old_primary) || !current_wal(n, lsn0, tli0) ||
      !record_copy(s, old_primary, new_primary, tli0))
    {
      log_error("the old primary " + old_primary.address() + " could not be started as a standby of " +
                new_primary.address());
      return false;
    }
  std::string lsn;
  long tli = 0;
  bool diverged = false;
  if (!current_wal(n, lsn, tli) || !wait_replay(s, old_primary, new_primary, lsn, tli, s.timeout, diverged))
    {
      if (diverged)
        log_error("the old primary " + old_primary.address() + " cannot follow the new timeline " +
                  std::to_string(tli));
      return false;
    }
  if (!wait_streaming(s, new_primary, old_primary))
    return false;
  progress(90);
  // The old primary kept the slot its standby used: a standby holding it
  // would keep WAL for nobody.
  Pgsql_Connection o;
  if (connect(o, s, old_primary, 10))
    drop_slot(o, s, 10);
  roles(!p.source_is_primary, Role_Standby);
  _primary_db_status = "primary";
  _standby_db_status = "streaming";
  log_info("switched: " + new_primary.address() + " is the primary on timeline " + std::to_string(tli) + ", " +
           old_primary.address() + " streams from it");
  return true;
}

bool Pgsql_Standby::do_activate(Pgsql_Settings& s)
{
  Pair p = pair_of(s);
  if (role_of(!p.source_is_primary) != Role_Standby)
    {
      log_error("neither cluster is recorded as a standby; nothing to activate");
      return false;
    }
  if (!running(s, *p.standby) && !start(s, *p.standby))
    return false;
  // The old primary is fenced before the promotion: once stopped it takes
  // no more writes, and what it committed reaches the standby through its
  // shutdown checkpoint when it still streams.
  const Pgsql_Side& old_primary = *p.primary;
  bool stopped_here = false;
  if (Pgsql_Cluster_Files(old_primary.data_dir, s.user).server_pid() != 0)
    {
      if (stop(s, old_primary, "fast") || stop(s, old_primary, "immediate"))
        {
          stopped_here = true;
          log_info("stopped the old primary " + old_primary.address() + " before the promotion");
          std::string state, ckpt, why, past;
          Pgsql_Connection q;
          Watch w = watch(nullptr, p.standby);
          if (control_data(s, old_primary, state, ckpt) && state == "shut down" && !ckpt.empty() &&
              !wait_for(s, w, 10, [&] {
                if (!q.is_open() && !q.open(s.endpoint(*p.standby)))
                  return false;
                return q.value("SELECT coalesce(pg_last_wal_replay_lsn() > $1::pg_lsn, false)", {ckpt}, past) &&
                       past == "t";
              }, why))
            log_warning("the standby " + p.standby->address() + " did not replay the old primary's last checkpoint " +
                        ckpt + "; what the old primary wrote after the standby's last replay is not on it");
        }
      else
        log_warning("the old primary " + old_primary.address() + " could not be stopped before the promotion");
    }
  Watch standby_up = watch(nullptr, p.standby);
  if (!run(s, {s.tool("pg_ctl"), "promote", "-D", p.standby->data_dir, "-w", "-t", std::to_string(s.timeout)},
           nullptr, false, nullptr, &standby_up))
    {
      if (stopped_here)
        {
          log_error("the promotion failed; starting the old primary " + old_primary.address() + " again");
          start(s, old_primary);
        }
      return false;
    }
  Pgsql_Connection c;
  std::string rec;
  if (!connect(c, s, *p.standby, s.timeout) || !c.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "f")
    {
      log_error("the activated " + p.standby->address() + " is still in recovery");
      return false;
    }
  if (!c.query("CHECKPOINT", {}))
    log_warning("CHECKPOINT on " + p.standby->address() + " failed: " + c.error());
  // The activated standby serves; the old primary has diverged from it.
  fence(s, old_primary, *p.standby);
  roles(!p.source_is_primary, Role_Error);
  _primary_db_status = "primary";
  _standby_db_status = "diverged";
  log_info("activated " + p.standby->address());
  return true;
}

bool Pgsql_Standby::do_open_readonly(Pgsql_Settings& s)
{
  Pair p = pair_of(s);
  if (role_of(!p.source_is_primary) != Role_Standby)
    {
      log_error("neither cluster is recorded as a standby; nothing to open read-only");
      return false;
    }
  const Pgsql_Side& sb = *p.standby;
  if (!running(s, sb) && !start(s, sb))
    return false;
  Pgsql_Connection c;
  if (!connect(c, s, sb, s.timeout))
    return false;
  std::string rec, ro, one;
  if (!c.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "t")
    {
      log_error(sb.address() + " is not in recovery; it is not open read-only");
      return false;
    }
  if (!c.value("SHOW transaction_read_only", {}, ro) || ro != "on")
    {
      log_error(sb.address() + " does not report transaction_read_only on (" + ro + ")");
      return false;
    }
  if (!c.value("SELECT 1", {}, one) || one != "1")
    {
      log_error("a read on " + sb.address() + " failed: " + c.error());
      return false;
    }
  // A write must be refused as a read-only transaction, nothing else.
  if (c.query("CREATE TEMPORARY TABLE standby_write_probe (i int)", {}))
    {
      log_error("a write on " + sb.address() + " succeeded; it is not read-only");
      return false;
    }
  if (c.sqlstate() != "25006")
    {
      log_error("a write on " + sb.address() + " failed with SQLSTATE " + c.sqlstate() + " instead of 25006: " +
                c.error());
      return false;
    }
  _standby_db_status = "open read-only";
  log_info(sb.address() + " is open read-only");
  return true;
}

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
  _standby_db_status = "removed";
  return true;
}

bool Pgsql_Standby::remove_nothing_made(const std::string& dir)
{
  // Nothing was ever made by this standby: nothing of it to delete, and no
  // slot of its making on the primary. A cluster where its copy would be is
  // someone else's, and the removal says so.
  std::error_code ec;
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0 && !(S_ISDIR(st.st_mode) && std::filesystem::is_empty(dir, ec)))
    {
      log_error(dir + " is not a copy this standby made (it has recorded none); nothing is deleted");
      return false;
    }
  log_info("no copy is recorded for this standby; no data directory is deleted");
  _standby_db_status = "removed";
  return true;
}

bool Pgsql_Standby::info_i(nlohmann::json& info)
{
  try
    {
      Standby_Def_var d = def();
      if (!d)
        return true;
      const bool source_primary = role_of(true) != Role_Standby;
      nlohmann::json pg = nlohmann::json::object();
      pg["primary"] = source_primary ? d->source().address : d->target().address;
      pg["standby"] = source_primary ? d->target().address : d->source().address;
      {
        std::lock_guard<std::mutex> g(_failure_lock);
        if (!_failure.empty())
          pg["failure"] = _failure;
        if (!_old_primary.empty())
          pg["old_primary"] = _old_primary;
      }
      // Measured here unless an action runs: a status read never waits
      // for one, nor for servers that do not answer.
      nlohmann::json figures = _replication.read(!busy(), [this] { return measure_replication(); });
      for (auto it = figures.begin(); it != figures.end(); ++it)
        pg[it.key()] = std::move(it.value());
      info["pgsql"] = pg;
    }
  catch (...)
    {
      return false;
    }
  return true;
}

nlohmann::json Pgsql_Standby::measure_replication()
{
  Standby_Def_var d = def();
  Pgsql_Settings s;
  std::string why;
  if (!d)
    why = "no definition";
  else if (Pgsql_Settings::load(*d, _conf, s, why) && (s.passfile.empty() || s.open_passfile(why)))
    {
      const Pair p = pair_of(s);
      return pgsql_replication::measure(s, *p.primary, *p.standby, MEASURE_LIMIT_MS);
    }
  nlohmann::json m = pgsql_replication::unmeasured();
  m["measure_error"] = "cannot measure: " + why;
  return m;
}

bool Pgsql_Standby::enable_i()
{
  return true;
}

bool Pgsql_Standby::disable_i()
{
  return true;
}

// The manager's removal of a standby ("standby.remove") ends here: the
// standby copy goes with its definition.
bool Pgsql_Standby::clean_up_i()
{
  return guarded("remove", &Pgsql_Standby::do_remove);
}

bool Pgsql_Standby::confirm_roles_i(Role& source, Role& target, std::string& why)
{
  try
    {
      Standby_Def_var d = def();
      Pgsql_Clone_Record::Copy rec;
      if (!d || !Pgsql_Clone_Record(def_id()).load(rec, why))
        return false;
      if (rec.status == Pgsql_Clone_Record::NONE)
        {
          why = "the clone record " + Pgsql_Clone_Record(def_id()).path() + " knows no copy of this pair";
          return false;
        }
      const Role copy_role = rec.fenced ? Role_Error : Role_Standby;
      if (rec.data_dir == d->target().data_dir)
        {
          source = Role_Primary;
          target = copy_role;
        }
      else if (rec.data_dir == d->source().data_dir)
        {
          source = copy_role;
          target = Role_Primary;
        }
      else
        {
          why = "the clone record names the copy " + rec.data_dir + ", which is neither data directory";
          return false;
        }
      return true;
    }
  catch (const std::exception& e)
    {
      why = e.what();
      return false;
    }
}
