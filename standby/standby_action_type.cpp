/*
 * Maps an action type to its log name and to how it runs, from its value alone and with no state
 * kept.
 */
#include "standby/standby_action_type.h"

const char* action_name(Standby::Action_Type type)
{
  switch (type)
    {
    case Standby::TYPE_CREATE: return "create";
    case Standby::TYPE_SYNC: return "sync";
    case Standby::TYPE_SWITCH: return "switch";
    case Standby::TYPE_ACTIVATE: return "activate";
    case Standby::TYPE_OPEN_READONLY: return "open read-only";
    case Standby::TYPE_REMOVE: return "remove";
    case Standby::TYPE_ENABLE: return "enable";
    case Standby::TYPE_DISABLE: return "disable";
    // Values not listed above also get a printable string, never null.
    default: return "no";
    }
}

bool has_cancel_path(Standby::Action_Type type)
{
  return type == Standby::TYPE_CREATE || type == Standby::TYPE_SYNC || type == Standby::TYPE_SWITCH ||
         type == Standby::TYPE_ACTIVATE;
}

bool has_thread(Standby::Action_Type type)
{
  // Builds on the cancel test: a type added there counts as threaded too.
  return has_cancel_path(type) || type == Standby::TYPE_OPEN_READONLY || type == Standby::TYPE_REMOVE;
}
