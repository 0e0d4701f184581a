// The registry's part of checking a submitted definition, for the submit
// handler and "standby.validate": nothing here changes the registry.

#include "standby/standby_manager.h"

#include "contracts/host_id.h"
#include "standby/standby_creator.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_def_errors.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

// Collects into errors the objections to a submitted definition instead of stopping at the first
// one. The creator is looked up before `_lock` is taken; the comparison with the registered
// standby of the same id, the resource ids and the creator's own check then run under one read
// lock, so they see the same registry state. Nothing is reserved: another submit can still claim a
// resource once this returns.
void Standby_Manager::check_standby(Standby_Def_var def, Standby_Def_Errors& errors)
{
  if (!def)
    return;
  try
    {
      Standby_Creator_Map* creators = Standby_Creator_Map::instance();
      Standby_Creator* creator = creators != nullptr ? creators->find(def->agent()) : nullptr;
      // A primary on another host is served there: its definition is kept
      // here without a creator, as the submit does.
      const bool local = def->source().host_id == Host_ID::instance()->c_str();
      if (creator == nullptr && local)
        {
          std::string loaded;
          if (creators != nullptr)
            for (const std::string& agent : creators->agents())
              loaded += (loaded.empty() ? "" : ", ") + agent;
          errors.add("agent", "no loaded plug-in serves agent '" + def->agent() + "' (loaded: " +
                                (loaded.empty() ? std::string("none") : loaded) + ")");
        }

      // Readers only: the plug-in's check reads the registry, never writes it.
      ACE_Read_Guard<lock_type> guard(_lock);
      if (!guard.locked())
        {
          errors.add("", "the standby registry is busy");
          return;
        }
      standbys_type::const_iterator it = _standbys.find(def->id());
      const Standby* current = it != _standbys.end() ? it->second : nullptr;
      // Empty for an id not yet registered; otherwise the submission is judged as an update of
      // this definition.
      Standby_Def_var old = current != nullptr ? current->def() : Standby_Def_var();
      if (old && old->agent() != def->agent())
        errors.add("agent", "standby " + old->id() + " is of agent '" + old->agent() +
                              "': a definition of another agent is another standby (remove it, then submit)");

      // `_resources` also holds the ids of the standby being updated, so its own two are exempt.
      // With A and B registered for it, resubmitting A to B, or B to A, passes, while a C claimed
      // elsewhere is refused.
      auto held_by_other = [&](const std::string& id) {
        if (old && (id == old->source().id || id == old->target().id))
          return false;
        return _resources.count(id) != 0;
      };
      if (!errors.names("source.id") && held_by_other(def->source().id))
        errors.add("source.id", "primary resource " + def->source().id + " already has a standby job");
      if (!errors.names("target.id") && (def->target().id == def->source().id || held_by_other(def->target().id)))
        errors.add("target.id", "standby resource " + def->target().id + " already has a standby job");

      if (creator != nullptr)
        {
          try
            {
              // Runs with `_lock` held for reading, which keeps current and `_standbys` valid; a
              // check that asked for the write lock would block on its own caller.
              creator->check_submit_fields(*def, current, _standbys, errors);
            }
          catch (...)
            {
              // Caught here so that a throwing plug-in adds one error and the earlier findings
              // stay.
              errors.add("", "the standby creator could not check it");
            }
        }
    }
  catch (...)
    {
      errors.add("", "internal error (out of memory?)");
    }
}
