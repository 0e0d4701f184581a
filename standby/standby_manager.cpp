// The registry of standbys: the instance, the submission and update of
// definitions, and the resource ids the standbys claim.

#include "standby/standby_manager.h"

#include "contracts/host_id.h"
#include "contracts/path_conf.h"
#include "standby/standby_creator.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_history.h"
#include "standby/standby_registry.h"
#include "standby/standby_scheduler.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/stat.h>

namespace {

// Guards the instance pointer only; a leaf lock.
std::mutex instance_lock;
Standby_Manager* the_instance = nullptr;

// Saves a definition being registered or replaced; the file keeps its
// previous content when this fails, and the caller refuses the change.
bool save_def(const Standby_Def& def)
{
  if (def.save())
    return true;
  int const err = errno;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to save standby definition %C, errno=%d, %m\n"), def.id().c_str(), err));
  errno = err;
  return false;
}

std::string save_failure(const Standby_Def& def)
{
  return "cannot save the definition of standby " + def.id() + ": " + std::strerror(errno);
}

// True when text holds no C0 control character and no DEL; else false with
// what and where in why.
bool control_free(const char* what, const std::string& text, std::string& why)
{
  for (size_t i = 0; i < text.size(); ++i)
    {
      unsigned char const c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c == 0x7f)
        {
          char code[8];
          std::snprintf(code, sizeof code, "0x%02x", c);
          why = std::string(what) + " holds the control character " + code + " at offset " + std::to_string(i);
          return false;
        }
    }
  return true;
}

}  // namespace

Standby_Manager* Standby_Manager::instance()
{
  std::lock_guard<std::mutex> guard(instance_lock);
  if (the_instance == nullptr)
    the_instance = new (std::nothrow) Standby_Manager;
  return the_instance;
}

void Standby_Manager::close_instance()
{
  Standby_Manager* m;
  {
    std::lock_guard<std::mutex> guard(instance_lock);
    m = the_instance;
    the_instance = nullptr;
  }
  delete m;
}

Standby_Manager::Standby_Manager() : _closing(false) {}

Standby_Manager::~Standby_Manager()
{
  cancel_all_standbys(true);
  // Every standby is closed and no call holds one: deleting them leaves
  // nothing behind that refers to them.
  _standbys.clear();
}

Standby_Manager::standbys_type& Standby_Manager::standbys()
{
  return _standbys;
}

Standby_Manager::lock_type& Standby_Manager::mutex()
{
  return _lock;
}

bool Standby_Manager::submit_standby(Standby_Def_var def)
{
  std::string why;
  return submit_standby(def, why);
}

bool Standby_Manager::submit_standby(Standby_Def_var def, std::string& why)
{
  return add_standby(def, true, why);
}

Standby* Standby_Manager::get_standby(const std::string& id)
{
  standbys_type::iterator it = _standbys.find(id);
  if (it == _standbys.end())
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C not found\n"), id.c_str()));
      return nullptr;
    }
  return it->second;
}

bool Standby_Manager::add_standby(Standby_Def_var def, bool create, std::string& why)
{
  if (!def)
    {
      why = "no definition";
      ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, def is NULL:\n%?\n")), false);
    }
  // Ids go into log lines, file names and replies as they are: one with a
  // line break or another control character would forge log lines. Checked
  // before anything logs them.
  if (create && (!control_free("the standby id", def->id(), why) ||
                 !control_free("the source resource id", def->source().id, why) ||
                 !control_free("the target resource id", def->target().id, why)))
    {
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby definition refused: %C\n"), why.c_str()), false);
    }
  ACE_Write_Guard<lock_type> guard(_lock);
  if (!guard.locked())
    {
      why = "the standby registry is busy";
      return false;
    }
  if (_closing)
    {
      why = "the standby service is stopping";
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C refused: %C\n"), def->id().c_str(), why.c_str()), false);
    }
  try
    {
      Standby_Creator_Map* creators = Standby_Creator_Map::instance();
      Standby_Creator* creator = creators != nullptr ? creators->find(def->agent()) : nullptr;
      standbys_type::iterator it = _standbys.find(def->id());
      if (it != _standbys.end())
        {
          Standby* standby = it->second;
          if (being_removed(standby))
            {
              why = "standby " + def->id() + " is being removed";
              ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C refused: %C\n"), def->id().c_str(), why.c_str()),
                               false);
            }
          if (create && !creator_accepts(creator, *def, standby, why))
            return false;
          // The file's only writer from the definition it replaces through
          // the rename: an enable or disable meanwhile saves before or
          // after, never the old definition over this one.
          std::unique_lock<std::mutex> file = standby->lock_def_file();
          Standby_Def_var old = standby->def();
          if (!update_standby(*standby, def, why))
            return false;
          if (!save_def(*def))
            {
              why = save_failure(*def);
              // The file still holds the definition the standby had: go
              // back to it, so that what runs is what a restart reads.
              std::string ignored;
              if (old)
                update_standby(*standby, old, ignored);
              return false;
            }
          ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C is updated for %C\n"), def->id().c_str(), def->agent().c_str()));
          // The timer follows the new schedule: re-armed, or withdrawn when
          // the schedule has no interval any more.
          Standby_Scheduler::instance()->reschedule(standby);
          return true;
        }

      if (!check_conflict(def, why))
        return false;
      // The plug-in has its word before anything is saved.
      if (create && !creator_accepts(creator, *def, nullptr, why))
        {
          release(*def);
          return false;
        }
      // A new standby starts from a record and a history of its own.
      if (create && !discard_leftovers(*def, why))
        {
          release(*def);
          ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C refused: %C\n"), def->id().c_str(), why.c_str()), false);
        }
      // A primary on another host is served there; its definition is kept
      // here even when this host has no creator for it.
      bool const foreign = def->source().host_id != Host_ID::instance()->c_str();
      if (create && foreign && !save_def(*def))
        {
          why = save_failure(*def);
          release(*def);
          return false;
        }

      if (creator == nullptr)
        {
          release(*def);
          why = "no standby creator for agent '" + def->agent() + "'";
          // Saved above all the same: the submitter learns where it stays.
          if (create && foreign)
            why += "; the definition was kept for host " + def->source().host_id +
                   ", which serves its source (remove the id to delete it)";
          ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby creator not found for %C\n"), def->agent().c_str()), false);
        }
      // Saved before the standby exists: a submission the disk cannot keep
      // is refused whole rather than registered until the next restart.
      if (create && !foreign && !save_def(*def))
        {
          why = save_failure(*def);
          release(*def);
          return false;
        }
      Standby* made = nullptr;
      try
        {
          made = creator->create(def);
        }
      catch (...)
        {
          made = nullptr;
        }
      if (made == nullptr)
        {
          release(*def);
          why = "the standby creator for agent '" + def->agent() + "' made no standby";
          // Saved just above for this submission: a refused one leaves
          // nothing for the next start-up to load.
          if (create && !foreign)
            def->remove();
          ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby creator for %C made no standby\n"), def->agent().c_str()),
                           false);
        }
      // A standby without its record can never act: a submission that
      // cannot have one is refused whole, leaving nothing behind.
      if (create && made->activity() == nullptr)
        {
          made->close();
          delete made;
          release(*def);
          if (!foreign)
            def->remove();
          why = "cannot create the activity record of standby " + def->id() + " in " +
                Path_Conf(Standby_Activity_Path_Conf::prefix, false, nullptr, 0750).str() + " (see the log)";
          ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C refused: %C\n"), def->id().c_str(), why.c_str()), false);
        }
      std::string key = def->id();
      // The map owns the standby from here, also when the insertion throws.
      std::pair<standbys_type::iterator, bool> ins;
      try
        {
          ins = _standbys.insert(key, made);
        }
      catch (...)
        {
          release(*def);
          throw;
        }
      Standby* standby = ins.first->second;
      Standby_Registry::add(standby);
      if (create)
        {
          ACE_DEBUG(
            (LM_INFO, ACE_TEXT("Standby %C is submitted for %C\n"), def->id().c_str(), def->agent().c_str()));
          standby->create();
        }
      else
        {
          ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C is loaded for %C\n"), def->id().c_str(), def->agent().c_str()));
          // The concrete standby exists now: an action the last run never
          // ended is reported, with what the plug-in finds of it.
          standby->report_interrupted();
          if (standby->enabled() && standby->scheduled())
            Standby_Scheduler::instance()->schedule(standby);
        }
      return true;
    }
  catch (...)
    {
      ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, adding standby %C failed\n"),
                 def->id().c_str()));
      why = "internal error (out of memory?)";
      return false;
    }
}

bool Standby_Manager::discard_leftovers(const Standby_Def& def, std::string& why)
{
  if (!Standby_Def::is_storable_id(def.id()))
    return true;   // refused further on
  // A definition file of this id that did not load (or another host's)
  // may own them: kept.
  struct stat st;
  const std::string def_path = Path_Conf(Standby_Def::DEFS_DIR, false, def.id().c_str(), 0750).str();
  if (::lstat(def_path.c_str(), &st) == 0 || errno != ENOENT)
    return true;
  // Only a record file: anything else in its place fails the record's
  // open, which says so.
  const std::string record = Path_Conf(Standby_Activity_Path_Conf::prefix, false, def.id().c_str(), 0750).str();
  if (::lstat(record.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    {
      if (::unlink(record.c_str()) != 0 && errno != ENOENT)
        {
          why = "cannot delete the activity record " + record + " that an earlier standby of this id left behind: " +
                std::strerror(errno);
          return false;
        }
      ACE_ERROR((LM_WARNING, ACE_TEXT("Standby %C: deleted the activity record %C that a removal cut short left "
                                      "behind\n"),
                 def.id().c_str(), record.c_str()));
    }
  Standby_History history(def.id());
  if (!history.remove())
    {
      why = "cannot delete the history that an earlier standby of this id left behind: " +
            std::string(std::strerror(errno));
      return false;
    }
  return true;
}

// An update may move the standby to other resources: the new ids must not
// belong to another standby, and the claims follow the definition. One
// that exchanges source and target keeps the roles with the resources
// (Standby::adopt).
bool Standby_Manager::update_standby(Standby& standby, Standby_Def_var def, std::string& why)
{
  Standby_Def_var old = standby.def();
  if (!old)
    return standby.update(def);
  if (def->agent() != old->agent())
    {
      // The standby refuses it and logs why; the caller is told as much.
      why = "standby " + old->id() + " is of agent '" + old->agent() +
            "': a definition of another agent is another standby (remove it, then submit the new definition)";
      return standby.update(def);
    }
  const std::string& old_source = old->source().id;
  const std::string& old_target = old->target().id;
  const std::string& source = def->source().id;
  const std::string& target = def->target().id;
  if (source == old_source && target == old_target)
    return standby.update(def);

  auto held_by_other = [&](const std::string& id) {
    return id != old_source && id != old_target && _resources.count(id) != 0;
  };
  if (held_by_other(source))
    {
      why = "primary resource " + source + " already has a standby job";
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Primary resource %C already has a standby job\n"), source.c_str()),
                       false);
    }
  if (target == source || held_by_other(target))
    {
      why = "standby resource " + target + " already has a standby job";
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby resource %C already has a standby job\n"), target.c_str()),
                       false);
    }
  // Claim the new ids first, so a failed insertion leaves the old claims.
  bool const new_source = _resources.insert(source).second;
  bool new_target = false;
  try
    {
      new_target = _resources.insert(target).second;
    }
  catch (...)
    {
      if (new_source)
        _resources.erase(source);
      throw;
    }
  if (!standby.adopt(def, why))
    {
      if (new_source)
        _resources.erase(source);
      if (new_target)
        _resources.erase(target);
      return false;
    }
  for (const std::string* id : {&old_source, &old_target})
    if (*id != source && *id != target)
      _resources.erase(*id);
  return true;
}

bool Standby_Manager::check_conflict(Standby_Def_var def, std::string& why)
{
  const std::string& source = def->source().id;
  const std::string& target = def->target().id;
  if (!_resources.insert(source).second)
    {
      why = "primary resource " + source + " already has a standby job";
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Primary resource %C already has a standby job\n"), source.c_str()),
                       false);
    }
  bool target_claimed = false;
  try
    {
      target_claimed = _resources.insert(target).second;
    }
  catch (...)
    {
      _resources.erase(source);
      throw;
    }
  if (!target_claimed)
    {
      // The source was claimed just now by this refused definition.
      _resources.erase(source);
      why = "standby resource " + target + " already has a standby job";
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby resource %C already has a standby job\n"), target.c_str()),
                       false);
    }
  return true;
}

bool Standby_Manager::creator_accepts(Standby_Creator* creator, const Standby_Def& def, const Standby* current,
                                      std::string& why)
{
  if (creator == nullptr)
    return true;   // refused further on, or kept for the host that serves it
  bool ok = false;
  std::string reason;
  try
    {
      ok = creator->check_submit(def, current, _standbys, reason);
    }
  catch (...)
    {
      ok = false;
      reason = "the standby creator could not check it";
    }
  if (ok)
    return true;
  why = reason.empty() ? std::string("refused by the standby creator for agent '") + def.agent() + "'" : reason;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C refused: %C\n"), def.id().c_str(), why.c_str()));
  return false;
}

// Gives back the ids of a definition that holds both (a registered standby's,
// or one whose addition claimed them and then failed).
void Standby_Manager::release(const Standby_Def& def)
{
  _resources.erase(def.source().id);
  _resources.erase(def.target().id);
}
