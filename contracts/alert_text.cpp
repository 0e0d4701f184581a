#include "contracts/alert_text.h"

#include "contracts/error_id.h"

#include <nlohmann/json.hpp>

namespace {

// The meaning stands alone when the detail names no action; the verb follows the action's name
// when it does.
struct Code_Row {
  ACE_UINT64 code;
  const char* meaning;   // what the code means
  const char* verb;      // what happened to the detail's action
};

// Codes of the standby facility and message type.
const Code_Row STANDBY_CODES[] = {
  {16, "action started", "started"},
  {17, "action succeeded", "succeeded"},
  {18, "action cancelled", "cancelled"},
  {19, "action failed", "failed"},
  {20, "old primary must not be written", "left an old primary that must not be written"},
  {21, "a peer knows a newer epoch", "found a peer with a newer epoch"},
};

// Code numbers count only within this facility and message type, so the same number elsewhere
// gives nullptr. A row found belongs to the static table and is not to be freed.
const Code_Row* standby_code(ACE_UINT64 facility, ACE_UINT64 msg_type, ACE_UINT64 code)
{
  if (facility != Error_ID::FL_STANDBY || msg_type != Error_ID::MT_STANDBY)
    return nullptr;
  for (const Code_Row& row : STANDBY_CODES)
    if (row.code == code)
      return &row;
  return nullptr;
}

// Shifts first, so the mask is given as the field's width: offset 36 with 0xFF reads bits 36 to
// 43.
ACE_UINT64 field(ACE_UINT64 code, int offset, ACE_UINT64 mask) { return (code >> offset) & mask; }

// Outside text on one line: control characters (a newline in a reason)
// become blanks.
void append_one_line(std::string& out, const std::string& text)
{
  // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as negative,
  // and so below 0x20, and blank them.
  for (char c : text)
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
}

// A detail that is no object, a missing member and a member of another type all give an empty
// string, so callers test only empty() and get() cannot throw a type error.
std::string string_member(const nlohmann::json& detail, const char* name)
{
  if (!detail.is_object())
    return std::string();
  nlohmann::json::const_iterator it = detail.find(name);
  return it != detail.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const char* alert_level_name(ACE_UINT64 level)
{
  switch (level)
    {
    case Error_ID::LV_TRACE: return "trace";
    case Error_ID::LV_DEBUG: return "debug";
    case Error_ID::LV_INFO: return "info";
    case Error_ID::LV_NOTICE: return "notice";
    case Error_ID::LV_WARNING: return "warning";
    case Error_ID::LV_ERROR: return "error";
    case Error_ID::LV_CRITICAL: return "critical";
    case Error_ID::LV_ALERT: return "alert";
    case Error_ID::LV_EMERGENCY: return "emergency";
    default: return "unknown";
    }
}

const char* alert_module_name(ACE_UINT64 facility, ACE_UINT64 module)
{
  if (facility != Error_ID::FL_STANDBY)
    return "unknown";
  switch (module)
    {
    case Module::ST_ORACLE: return "oracle";
    case Module::ST_MSSQL: return "mssql";
    case Module::ST_MYSQL: return "mysql";
    case Module::ST_PGSQL: return "pgsql";
    default: return "unknown";
    }
}

const char* alert_code_meaning(ACE_UINT64 facility, ACE_UINT64 msg_type, ACE_UINT64 code)
{
  const Code_Row* row = standby_code(facility, msg_type, code);
  return row != nullptr ? row->meaning : "unknown";
}

nlohmann::json decode_alert_code(ACE_UINT64 code)
{
  // Level is the top four bits; facility, module and type take eight bits each and the number the
  // low twenty. For 0x40300013 this gives module 4, type 3 and number 19.
  const ACE_UINT64 level = field(code, 60, 0xF);
  const ACE_UINT64 facility = field(code, 36, 0xFF);
  const ACE_UINT64 module = field(code, 28, 0xFF);
  const ACE_UINT64 msg_type = field(code, 20, 0xFF);
  const ACE_UINT64 number = field(code, 0, 0xFFFFF);
  nlohmann::json d = nlohmann::json::object();
  d["level"] = level;
  d["level_name"] = alert_level_name(level);
  d["facility"] = facility;
  d["facility_name"] = facility == Error_ID::FL_STANDBY ? "standby" : "unknown";
  d["module"] = module;
  d["module_name"] = alert_module_name(facility, module);
  d["type"] = msg_type;
  d["type_name"] = msg_type == Error_ID::MT_STANDBY ? "standby" : "unknown";
  d["code"] = number;
  d["meaning"] = alert_code_meaning(facility, msg_type, number);
  d["common"] = (code & Error_ID::FLAG_COMMON) != 0;
  return d;
}

std::string alert_text(ACE_UINT64 code, const nlohmann::json& detail, const char* standby_id,
                       const char* resource_id, const char* host_id)
{
  const ACE_UINT64 facility = field(code, 36, 0xFF);
  const ACE_UINT64 module = field(code, 28, 0xFF);
  const ACE_UINT64 msg_type = field(code, 20, 0xFF);
  const ACE_UINT64 number = field(code, 0, 0xFFFFF);
  const Code_Row* row = standby_code(facility, msg_type, number);
  const std::string action = string_member(detail, "action");

  // With action "Sync", code 19 reads "Sync failed"; without an action it reads "action failed";
  // an unlisted number 42 reads "alert code 42".
  std::string text = alert_level_name(field(code, 60, 0xF));
  text += ": ";
  if (row != nullptr && !action.empty())
    {
      append_one_line(text, action);
      text += ' ';
      text += row->verb;
    }
  else if (row != nullptr)
    text += row->meaning;
  else
    text += "alert code " + std::to_string(number);
  text += " on standby ";
  append_one_line(text, standby_id != nullptr ? standby_id : "(none)");

  // Collected apart so that the brackets appear only around something. An unknown module is
  // dropped, giving "(resource db-a on host-1)", and the host is named only along with a resource.
  std::string where = alert_module_name(facility, module);
  if (where == "unknown")
    where.clear();
  if (resource_id != nullptr && *resource_id != '\0')
    {
      where += where.empty() ? "resource " : ", resource ";
      append_one_line(where, resource_id);
      if (host_id != nullptr && *host_id != '\0')
        {
          where += " on ";
          append_one_line(where, host_id);
        }
    }
  if (!where.empty())
    text += " (" + where + ")";

  const std::string reason = string_member(detail, "reason");
  if (!reason.empty())
    {
      text += ": ";
      append_one_line(text, reason);
    }
  return text;
}
