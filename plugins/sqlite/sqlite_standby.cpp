#include "plugins/sqlite/sqlite_standby.h"

#include "contracts/job_event_manager.h"
#include "plugins/sqlite/sqlite_copy_info.h"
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
  : Standby(def, false), _settings(settings), _percent(0), _record(def ? def->id() : std::string()),
    _record_status(Sqlite_Standby_Record::STATUS_ABSENT)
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
  else if (def)
    {
      // A new, lost or zeroed activity record holds roles by position
      // only; what this standby wrote says which file is which.
      try
        {
          follow_data(files);
        }
      catch (const std::exception&)
        {
          // Out of memory: the next action follows the data again.
        }
    }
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
  return _action_result = run_copying("create", &Sqlite_Standby::create_step, false);
}

bool Sqlite_Standby::sync_i()
{
  return _action_result = run_copying("sync", &Sqlite_Standby::sync_step, false);
}

bool Sqlite_Standby::switch_i()
{
  return _action_result = run_copying("switch", &Sqlite_Standby::switch_step, true);
}

bool Sqlite_Standby::activate_i()
{
  return _action_result = run_copying("activate", &Sqlite_Standby::activate_step, true);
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
  std::string why;
  if (!run("clean-up", &Sqlite_Standby::remove_step, &why))
    {
      clean_up_failed(why);
      return false;
    }
  // The standby goes: a later one under this id must start from what it
  // finds, not from what this one knew.
  if (!_record.remove(why))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: clean-up failed: %C\n"), def_id().c_str(), why.c_str()));
      clean_up_failed(why);
      return false;
    }
  return true;
}

bool Sqlite_Standby::confirm_roles_i(Role& source, Role& target, std::string& why)
{
  try
    {
      Files files;
      if (!resolve(files, why))
        return false;
      _record_why.clear();
      _record_status = _record.load(_record_why);
      if (_record_status == Sqlite_Standby_Record::STATUS_DAMAGED)
        {
          why = _record_why;
          return false;
        }
      auto s = _record.roles.find(files.source);
      auto t = _record.roles.find(files.target);
      if (s == _record.roles.end() || t == _record.roles.end())
        {
          why = "the plug-in's record knows no roles of " + files.source + " and " + files.target;
          return false;
        }
      source = s->second;
      target = t->second;
      return true;
    }
  catch (const std::exception& e)
    {
      why = e.what();
      return false;
    }
}

bool Sqlite_Standby::enable_i()
{
  return true;   // the module arms the schedule; the files stay as they are
}

bool Sqlite_Standby::disable_i()
{
  return true;
}

Standby::Info_Use Sqlite_Standby::info_use() const
{
  return INFO_ADDS_OWN;
}

bool Sqlite_Standby::info_i(nlohmann::json& info)
{
  Standby_Def_var d = def();
  if (d)
    {
      // The roles from the activity record, as info() shows them: a status
      // of thousands gives info_i an empty object (info_use), which has
      // neither "source" nor "target" to add the files to.
      const Role source = source_role(), target = target_role();
      auto add_file = [&](const char* side, const Standby_Def::Resource& r) {
        auto it = info.find(side);
        if (it != info.end() && it->is_object())
          (*it)["file"] = given_path(r);
      };
      add_file("source", d->source());
      add_file("target", d->target());
      // The copy is the file in the standby role (the target, until a switch).
      const bool source_is_copy = source == Role_Standby && target != Role_Standby;
      info["copy"] = sqlite_copy_info(given_path(source_is_copy ? d->source() : d->target()));
      add_health(*d, source, target, info);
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
  Files files;
  std::string why;
  try
    {
      if (resolve(files, why) && assign_roles(files, source, target, why))
        return;
    }
  catch (const std::exception& e)
    {
      why = e.what();
    }
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: roles not changed: %C\n"), def_id().c_str(), why.c_str()));
}

bool Sqlite_Standby::assign_roles(const Files& files, Role source, Role target, std::string& why)
{
  _record.roles.clear();
  _record.roles[files.source] = source;
  _record.roles[files.target] = target;
  if (!_record.save(why))
    return false;
  _record_status = Sqlite_Standby_Record::STATUS_LOADED;
  if (source != source_role() || target != target_role())
    {
      Standby::set_role(source, target);
      ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: the source is now %C, the target %C\n"), def_id().c_str(),
                 role_desc(source), role_desc(target)));
    }
  return true;
}

// ---------------------------------------------------------------------------
// Steps: each returns false with the reason in why, having changed nothing.

bool Sqlite_Standby::create_step(const Files& files, std::string& why)
{
  // A new pair copies its source; after a removal of the source file (the
  // standby then) the target is the primary and is copied back.
  bool from_target = source_role() != Role_Primary && target_role() == Role_Primary;
  if (!from_target && source_role() != Role_Primary && source_role() != Role_None)
    {
      why = std::string("the source is ") + role_desc(source_role()) + ", expected Primary or None";
      return false;
    }
  const std::string& from = from_target ? files.target : files.source;
  const std::string& to = from_target ? files.source : files.target;
  Sqlite_File_Identity made;
  if (!copy(from, to, nullptr, made, nullptr, why))
    return false;
  _record.copy_file = to;
  _record.copy = made;
  _record.pending = Sqlite_File_Identity();
  if (from_target)
    return assign_roles(files, Role_Standby, Role_Primary, why);
  return assign_roles(files, Role_Primary, Role_Standby, why);
}

bool Sqlite_Standby::sync_step(const Files& files, std::string& why)
{
  Sqlite_File_Identity made;
  if (!expect_roles(Role_Primary, Role_Standby, why) || !copy(files.source, files.target, nullptr, made, nullptr, why))
    return false;
  _record.copy_file = files.target;
  _record.copy = made;
  _record.pending = Sqlite_File_Identity();
  return assign_roles(files, Role_Primary, Role_Standby, why);
}

bool Sqlite_Standby::switch_step(const Files& files, std::string& why)
{
  // A last sync, then the target takes over. The old primary becomes the
  // standby as it was at the hand-over: a later write to it shows.
  Sqlite_File_Identity made, source_then;
  if (!expect_roles(Role_Primary, Role_Standby, why) ||
      !copy(files.source, files.target, &files.source, made, &source_then, why))
    return false;
  _record.copy_file = files.source;
  _record.copy = source_then;
  _record.pending = Sqlite_File_Identity();
  return assign_roles(files, Role_Standby, Role_Primary, why);
}

bool Sqlite_Standby::activate_step(const Files& files, std::string& why)
{
  // The standby (the source since a switch) catches up with the primary,
  // then takes over; the old primary is the standby from then on.
  Sqlite_File_Identity made, target_then;
  if (!expect_roles(Role_Standby, Role_Primary, why) ||
      !copy(files.target, files.source, &files.target, made, &target_then, why))
    return false;
  _record.copy_file = files.target;
  _record.copy = target_then;
  _record.pending = Sqlite_File_Identity();
  return assign_roles(files, Role_Primary, Role_Standby, why);
}

bool Sqlite_Standby::open_readonly_step(const Files& files, std::string& why)
{
  // The module lets this run only while the source is the standby; the
  // roles may have followed the data since.
  if (source_role() != Role_Standby)
    {
      why = std::string("the source is ") + role_desc(source_role()) + ", expected Standby";
      return false;
    }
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
  // Only the file in the standby role goes, and only when it is this
  // standby's copy as it left it; a primary is never deleted.
  bool source = source_role() == Role_Standby;
  bool target = !source && target_role() == Role_Standby;
  if (!source && !target)
    {
      ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: no file is in the standby role, nothing to delete\n"),
                 def_id().c_str()));
      return true;
    }
  const std::string& file = source ? files.source : files.target;
  Sqlite_File_Identity now;
  if (!Sqlite_File_Identity::of(file, now, why))
    return false;
  if (now.present)
    {
      if (!is_own_copy(file, false, why))
        {
          status(nullptr, "not removed: " + why);
          return false;
        }
      if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        {
          why = "cannot delete standby " + file + ": " + std::strerror(errno);
          return false;
        }
      // What SQLite keeps beside the file belongs to it and would be
      // applied to whatever file gets that name next.
      for (const char* suffix : {"-journal", "-wal", "-shm"})
        ::unlink((file + suffix).c_str());
      Sqlite_Copy::sweep_temporaries(file);
      ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: deleted standby %C\n"), def_id().c_str(), file.c_str()));
    }
  _record.copy_file.clear();
  _record.copy = Sqlite_File_Identity();
  _record.pending = Sqlite_File_Identity();
  if (!(source ? assign_roles(files, Role_None, target_role(), why)
               : assign_roles(files, source_role(), Role_None, why)))
    return false;
  status(nullptr, "removed");
  return true;
}

// ---------------------------------------------------------------------------
// Helpers

bool Sqlite_Standby::run(const char* action, Step step, std::string* reason)
{
  std::string why;
  bool ok = false;
  try
    {
      Files files;
      ok = resolve(files, why);
      if (ok)
        {
          follow_data(files);
          ok = (this->*step)(files, why);
        }
    }
  catch (const std::exception& e)
    {
      // Only allocation failures can get here; the hook must not throw.
      why = e.what();
      ok = false;
    }
  if (!ok)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C failed: %C\n"), def_id().c_str(), action, why.c_str()));
      fail(why.empty() ? std::string(action) + " failed" : why);
    }
  if (!ok && reason != nullptr)
    *reason = why;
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

bool Sqlite_Standby::copy(const std::string& from, const std::string& to, const std::string* watch,
                          Sqlite_File_Identity& made, Sqlite_File_Identity* watched, std::string& why)
{
  _percent = 0;
  Sqlite_File_Identity watch_before;
  if (watch != nullptr && !Sqlite_File_Identity::of(*watch, watch_before, why))
    return false;
  // Asked before the copy starts and again just before it replaces the
  // target, so neither a long copy nor a write meanwhile slips through.
  auto guard = [&](const std::string& tmp, std::string& reason) {
    if (!is_own_copy(to, true, reason))
      return false;
    if (tmp.empty())
      return true;
    if (watch != nullptr)
      {
        Sqlite_File_Identity now;
        if (!Sqlite_File_Identity::of(*watch, now, reason))
          return false;
        std::string d = now.differs_from(watch_before);
        if (!d.empty())
          {
            reason = "the primary " + *watch + " was written during the hand-over (" + d +
                     "); stop its writers and try again";
            return false;
          }
        *watched = now;
      }
    if (!Sqlite_File_Identity::of(tmp, made, reason))
      return false;
    // Recorded before the rename: after a crash between the two the
    // record knows the file either way.
    if (_record.copy_file != to)
      {
        _record.copy_file = to;
        _record.copy = Sqlite_File_Identity();
      }
    _record.pending = made;
    return _record.save(reason);
  };
  Sqlite_Copy c(_settings.copy, [this](int percent) { report(percent); });
  c.stop_when([this] { return cancel_requested(); });
  if (!c.run(from, to, guard))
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

void Sqlite_Standby::follow_data(const Files& files)
{
  _record_why.clear();
  _record_status = _record.load(_record_why);
  if (_record_status == Sqlite_Standby_Record::STATUS_DAMAGED)
    {
      ACE_ERROR((LM_WARNING, ACE_TEXT("Standby %C: %C; no file of it is replaced or deleted until it is mended or "
                                      "removed\n"),
                 def_id().c_str(), _record_why.c_str()));
      return;
    }
  Role source = source_role();
  Role target = target_role();
  auto s = _record.roles.find(files.source);
  auto t = _record.roles.find(files.target);
  const char* from = nullptr;
  if (s != _record.roles.end() && t != _record.roles.end())
    {
      source = s->second;
      target = t->second;
      from = "the record";
    }
  else
    {
      // Nothing recorded about these files: a file that exists beside one
      // that does not is the primary.
      struct stat st;
      bool const has_source = ::lstat(files.source.c_str(), &st) == 0;
      bool const has_target = ::lstat(files.target.c_str(), &st) == 0;
      if (has_source && !has_target)
        {
          source = Role_Primary;
          target = Role_Standby;
        }
      else if (!has_source && has_target)
        {
          source = Role_None;
          target = Role_Primary;
        }
      from = "the files";
    }
  if (source == source_role() && target == target_role())
    return;
  ACE_DEBUG((LM_NOTICE, ACE_TEXT("Standby %C: the roles follow %C: the source %C is %C, the target %C is %C "
                                 "(the activity record said %C and %C)\n"),
             def_id().c_str(), from, files.source.c_str(), role_desc(source), files.target.c_str(), role_desc(target),
             role_desc(source_role()), role_desc(target_role())));
  Standby::set_role(source, target);
}

bool Sqlite_Standby::is_own_copy(const std::string& file, bool allow_empty, std::string& why) const
{
  Sqlite_File_Identity now;
  if (!Sqlite_File_Identity::of(file, now, why))
    return false;
  if (allow_empty && now.empty())
    return true;
  if (_record_status == Sqlite_Standby_Record::STATUS_DAMAGED)
    {
      why = file + " is left alone: " + _record_why;
      return false;
    }
  if (_record.copy_file != file || (!_record.copy.present && !_record.pending.present))
    {
      why = file + " is left alone: this standby did not make it (" +
            (_record.copy_file.empty() || _record.copy_file == file ? std::string("no copy of it is recorded")
                                                                     : "its recorded copy is " + _record.copy_file) +
            ")";
      return false;
    }
  std::string d = _record.copy.present ? now.differs_from(_record.copy) : std::string("no identity recorded");
  if (_record.copy.present && d.empty())
    return true;
  if (_record.pending.present && now.differs_from(_record.pending).empty())
    return true;
  why = file + " is left alone: it was written since this standby's last copy (" + d + ")";
  return false;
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

bool Sqlite_Standby::expect_roles(Role source, Role target, std::string& why) const
{
  if (source_role() != source)
    why = std::string("the source is ") + role_desc(source_role()) + ", expected " + role_desc(source);
  else if (target_role() != target)
    why = std::string("the target is ") + role_desc(target_role()) + ", expected " + role_desc(target);
  else
    return true;
  return false;
}
