#include "plugins/sqlite/sqlite_standby.h"

#include "contracts/job_event_manager.h"
#include "plugins/sqlite/sqlite_database.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace {


std::string given_path(const Standby_Def::Resource& r)
{
  return r.data_dir + "/" + r.name;
}

} // namespace

Sqlite_Standby::Sqlite_Standby(Standby_Def_var def, const Sqlite_Standby_Settings& settings)
  : Standby(def, false), _settings(settings), _percent(0)
{
  // The module's progress ticks are estimates; the copy knows how far it
  // is and reports that itself (report()).
  _report_progress = false;

  // A definition whose files will be refused is worth a word now, not only
  // when its first action fails.
  Files files;
  std::string why;
  if (def && !resolve(files, why))
    ACE_ERROR((LM_WARNING, ACE_TEXT("Standby %C: its actions will fail: %C\n"), def->id().c_str(), why.c_str()));
}

Sqlite_Standby::~Sqlite_Standby()
{
  // The action thread calls our hooks: it must be gone before our part is.
  close();
}

// ---------------------------------------------------------------------------
// Hooks

bool Sqlite_Standby::create_i()
{
  return _action_result = run("create", &Sqlite_Standby::create_step);
}

bool Sqlite_Standby::sync_i()
{
  return _action_result = run("sync", &Sqlite_Standby::sync_step);
}

bool Sqlite_Standby::switch_i()
{
  return _action_result = run("switch", &Sqlite_Standby::switch_step);
}

bool Sqlite_Standby::activate_i()
{
  return _action_result = run("activate", &Sqlite_Standby::activate_step);
}

bool Sqlite_Standby::open_readonly_i()
{
  // Starts with whatever the previous action left: set it either way.
  return _action_result = run("open read-only", &Sqlite_Standby::open_readonly_step);
}

bool Sqlite_Standby::remove_i()
{
  return _action_result = run("remove", &Sqlite_Standby::remove_step);
}

bool Sqlite_Standby::clean_up_i()
{
  // Not an action: _action_result may still hold the outcome of one whose
  // report is due, so it is left alone.
  return run("clean-up", &Sqlite_Standby::remove_step);
}

bool Sqlite_Standby::enable_i()
{
  return true;   // the module arms the schedule; the files stay as they are
}

bool Sqlite_Standby::disable_i()
{
  return true;
}

bool Sqlite_Standby::info_i(nlohmann::json& info)
{
  Standby_Def_var d = def();
  if (d)
    {
      info["source"]["file"] = given_path(d->source());
      info["target"]["file"] = given_path(d->target());
    }
  std::lock_guard<std::mutex> guard(_status_lock);
  if (!_primary_status.empty())
    info["primary_status"] = _primary_status;
  if (!_standby_status.empty())
    info["standby_status"] = _standby_status;
  return true;
}

void Sqlite_Standby::set_role(Role source, Role target)
{
  Standby::set_role(source, target);
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: the source is now %C, the target %C\n"), def_id().c_str(),
             role_desc(source), role_desc(target)));
}

// ---------------------------------------------------------------------------
// Steps: each returns false with the reason in why, having changed nothing.

bool Sqlite_Standby::create_step(const Files& files, std::string& why)
{
  // A new pair copies its source; after a removal of the source file (the
  // standby then) the target is the primary and is copied back.
  bool from_target = source_role() != Role_Primary && target_role() == Role_Primary;
  const std::string& from = from_target ? files.target : files.source;
  const std::string& to = from_target ? files.source : files.target;
  if (!copy(from, to, why))
    return false;
  if (from_target)
    set_role(Role_Standby, Role_Primary);
  else
    set_role(Role_Primary, Role_Standby);
  return true;
}

bool Sqlite_Standby::sync_step(const Files& files, std::string& why)
{
  return expect_target(Role_Standby, why) && copy(files.source, files.target, why);
}

bool Sqlite_Standby::switch_step(const Files& files, std::string& why)
{
  // A last sync, then the target takes over.
  if (!expect_target(Role_Standby, why) || !copy(files.source, files.target, why))
    return false;
  set_role(Role_Standby, Role_Primary);
  return true;
}

bool Sqlite_Standby::activate_step(const Files& files, std::string& why)
{
  // The standby (the source since a switch) catches up with the primary,
  // then takes over.
  if (!expect_target(Role_Primary, why) || !copy(files.target, files.source, why))
    return false;
  set_role(Role_Primary, Role_Standby);
  return true;
}

bool Sqlite_Standby::open_readonly_step(const Files& files, std::string& why)
{
  // The module lets this run only while the source is the standby.
  Sqlite_Database db;
  if (!db.open_readonly(files.source, _settings.copy.busy_timeout_ms) || !db.check_header() ||
      !db.quick_check())
    {
      why = "cannot open standby " + db.error();
      status(nullptr, "open read-only failed: " + why);
      return false;
    }
  long tables = db.table_count();
  if (tables < 0)
    {
      why = db.error();
      return false;
    }
  std::string text = "opened read-only and checked, " + std::to_string(tables) + (tables == 1 ? " table" : " tables");
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: %C %C\n"), def_id().c_str(), files.source.c_str(), text.c_str()));
  status(nullptr, text);
  return true;
}

bool Sqlite_Standby::remove_step(const Files& files, std::string& why)
{
  // Only the file in the standby role goes; a primary is never deleted.
  bool source = source_role() == Role_Standby;
  bool target = !source && target_role() == Role_Standby;
  if (!source && !target)
    {
      ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: no file is in the standby role, nothing to delete\n"),
                 def_id().c_str()));
      return true;
    }
  const std::string& file = source ? files.source : files.target;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    {
      why = "cannot delete standby " + file + ": " + std::strerror(errno);
      return false;
    }
  // What SQLite keeps beside the file belongs to it and would be applied to
  // whatever file gets that name next.
  for (const char* suffix : {"-journal", "-wal", "-shm"})
    ::unlink((file + suffix).c_str());
  Sqlite_Copy::sweep_temporaries(file);

  if (source)
    set_role(Role_None, target_role());
  else
    set_role(source_role(), Role_None);
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: deleted standby %C\n"), def_id().c_str(), file.c_str()));
  status(nullptr, "removed");
  return true;
}

// ---------------------------------------------------------------------------
// Helpers

bool Sqlite_Standby::run(const char* action, Step step)
{
  std::string why;
  bool ok = false;
  try
    {
      Files files;
      ok = resolve(files, why) && (this->*step)(files, why);
    }
  catch (const std::exception& e)
    {
      // Only allocation failures can get here; the hook must not throw.
      why = e.what();
      ok = false;
    }
  if (!ok)
    ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C failed: %C\n"), def_id().c_str(), action, why.c_str()));
  return ok;
}

bool Sqlite_Standby::resolve(Files& files, std::string& why) const
{
  Standby_Def_var d = def();
  if (!d)
    {
      why = "no definition";
      return false;
    }
  if (!_settings.dirs.resolve(d->source(), files.source, why) ||
      !_settings.dirs.resolve(d->target(), files.target, why))
    return false;
  // The same file twice (by name or through a hard link) would be copied
  // over itself and deleted as "the standby".
  struct stat a, b;
  if (files.source == files.target ||
      (::stat(files.source.c_str(), &a) == 0 && ::stat(files.target.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
       a.st_ino == b.st_ino))
    {
      why = "source and target are the same file " + files.source;
      return false;
    }
  return true;
}

bool Sqlite_Standby::copy(const std::string& from, const std::string& to, std::string& why)
{
  _percent = 0;
  Sqlite_Copy c(_settings.copy, [this](int percent) { report(percent); });
  if (!c.run(from, to))
    {
      why = c.error();
      status(nullptr, "not updated: " + why);
      return false;
    }
  std::string text = "copied from " + from + ", " + std::to_string(c.pages()) + " pages, checked";
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: %C %C\n"), def_id().c_str(), to.c_str(), text.c_str()));
  std::string ok = "ok";
  status(&ok, text);
  return true;
}

void Sqlite_Standby::report(int percent)
{
  // The record shows 0..99 while the action runs; the module's completion
  // reports the end.
  if (percent > 99)
    percent = 99;
  if (percent <= _percent)
    return;
  _percent = percent;
  Standby_Activity* act = activity();
  if (act != nullptr)
    record_store(act->progress, static_cast<ACE_INT32>(percent));
  Job_Progress_Event* ev = new (std::nothrow) Job_Progress_Event(_job_def, _job_state.load(), percent);
  if (ev != nullptr)
    Job_Event_Manager::instance()->putq(ev);   // best effort, like the module's own ticks
}

void Sqlite_Standby::status(const std::string* primary, const std::string& standby)
{
  std::lock_guard<std::mutex> guard(_status_lock);
  if (primary != nullptr)
    _primary_status = *primary;
  _standby_status = standby;
  // The module's copies, read by the completion under _lock after the hook.
  _primary_db_status = _primary_status;
  _standby_db_status = _standby_status;
}

Role Sqlite_Standby::source_role() const
{
  const Standby_Activity* act = activity();
  return act != nullptr ? record_load(act->source) : Role_None;
}

Role Sqlite_Standby::target_role() const
{
  const Standby_Activity* act = activity();
  return act != nullptr ? record_load(act->target) : Role_None;
}

bool Sqlite_Standby::expect_target(Role expected, std::string& why) const
{
  Role current = target_role();
  if (current == expected)
    return true;
  why = std::string("the target is ") + role_desc(current) + ", expected " + role_desc(expected);
  return false;
}
