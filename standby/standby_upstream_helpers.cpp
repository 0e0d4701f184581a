/*
 * Records alerts about a standby for the upstream server. The overloads form a chain: those given
 * an action build the JSON detail, the next takes the module from the agent name and packs the
 * numbers into an Error_ID, and the last adds the standby's identifiers and hands all of it to an
 * Alert_Upstream_Writer. The outcome comes back through the chain as a bool.
 */
#include "standby/standby_upstream_helpers.h"

#include "contracts/alert_upstream_writer.h"
#include "contracts/error_id.h"
#include "standby/standby_def.h"
#include "standby/standby_utils.h"

#include <ace/Log_Msg.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

bool write_standby_alert(const Standby* standby, ACE_UINT64 level, ACE_UINT64 code, ACE_UINT64 flags,
                         Standby::Action_Type action)
{
  return write_standby_alert(standby, level, code, flags, action, std::string());
}

bool write_standby_alert(const Standby* standby, ACE_UINT64 level, ACE_UINT64 code, ACE_UINT64 flags,
                         Standby::Action_Type action, const std::string& reason)
{
  try
    {
      // No name for TYPE_NONE: such an alert carries an empty action name.
      const kort::Key2_Value_T<Standby::Action_Type>* row = kort::get_key_value_entry(type_table, action);
      nlohmann::json detail = nlohmann::json::object();
      // The table's closing row has a null key, and a std::string must not be built from a null
      // pointer.
      detail["action"] = row->key != nullptr ? std::string(row->key, row->length) : std::string();
      if (!reason.empty())
        detail["reason"] = reason;
      return write_standby_alert(standby, level, code, flags, detail, Error_ID::FL_STANDBY);
    }
  catch (...)
    {
      // Only building the detail can throw (no memory).
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to save alert to upstream server.\n")), false);
    }
}

bool write_standby_alert(const Standby* standby, ACE_UINT64 level, ACE_UINT64 code, ACE_UINT64 flags,
                         const nlohmann::json& detail, ACE_UINT64 facility)
{
  if (standby == nullptr)
    {
      ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, standby is NULL:\n%?\n")), false);
    }
  Standby_Def_var def = standby->def();
  if (!def)
    {
      ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, def is NULL:\n%?\n")), false);
    }

  // The database module is named between the first and the last '.'.
  const std::string& agent = def->agent();
  std::string::size_type first = agent.find('.');
  std::string::size_type last = agent.rfind('.');
  // In "standby.mssql.ha" the dots are at 7 and 13, which leaves 13 - 7 - 1 = 5 characters,
  // "mssql". A single dot makes both positions equal and "a..b" gives 1 and 2, so the second test
  // refuses both. No dot at all needs its own test, because npos + 1 wraps to 0.
  if (first == std::string::npos || last <= first + 1)
    {
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to alert, invalid agent name: %s.\n"), agent.c_str()), false);
    }
  ACE_UINT64 module = Module::name_to_module(facility, agent.data() + first + 1, last - first - 1);
  ACE_UINT64 msg_type = Error_ID::name_to_msg_type("standby", 0);

  Error_ID error(level, facility, module, msg_type, code, flags);
  return write_standby_alert(standby, error, detail);
}

bool write_standby_alert(const Standby* standby, const Error_ID& error, const nlohmann::json& detail)
{
  // An exception from the definition or the writer ends in the same false as a failed write, so
  // callers have one result to test.
  try
    {
      // The source pointers taken below refer to strings inside the definition, so def has to stay
      // in scope until write() has returned.
      Standby_Def_var def;
      if (standby != nullptr)
        def = standby->def();
      const char* standby_id = nullptr;
      const char* host_id = nullptr;
      const char* resource_id = nullptr;
      const char* instance_uuid = nullptr;
      ACE_INT64 revision = 0;
      if (def)
        {
          standby_id = def->id().c_str();
          host_id = def->source().host_id.c_str();
          resource_id = def->source().id.c_str();
          instance_uuid = def->source().instance_uuid.c_str();
          revision = def->job_revision();
        }

      Alert_Upstream_Writer writer;
      if (!writer.write(error.error(), detail, host_id, resource_id, standby_id, instance_uuid, nullptr, nullptr,
                        &revision, nullptr, 1))
        {
          ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to save alert to upstream server.\n")), false);
        }
      return true;
    }
  catch (...)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to save alert to upstream server.\n")));
      return false;
    }
}
