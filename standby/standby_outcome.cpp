/*
 * Turns the outcome of a standby's action into JSON for the status and history, and reads a
 * history entry back. Both directions share the WORDS table, indexed by action type, so a word
 * written by to_json() finds its type again in from_json().
 */
#include "standby/standby_outcome.h"

#include "runtime/time_utils.h"

#include <nlohmann/json.hpp>

namespace {

// By Standby::Action_Type.
const char* const WORDS[] = {"",       "create",   "sync",   "switch", "activate",
                             "open_readonly", "remove", "enable", "disable"};
// Nine entries, so types 1 to 8 have a word; 0, -1 or 9 gives "" from standby_action_word().
const int WORD_COUNT = static_cast<int>(sizeof WORDS / sizeof WORDS[0]);

bool read_time(const nlohmann::json& j, const char* name, time_t& out)
{
  // A member that is missing or not a string leaves out untouched, so from_json() keeps its
  // default of 0.
  auto it = j.find(name);
  if (it == j.end() || !it->is_string())
    return false;
  const std::string& text = it->get_ref<const std::string&>();
  return iso8601_to_posix_time(text.data(), text.size(), out);
}

}  // namespace

const char* standby_action_word(int type)
{
  return type > 0 && type < WORD_COUNT ? WORDS[type] : "";
}

std::string utc_time_text(time_t t)
{
  char buf[32];
  if (t == 0 || POSIX_Time_To_ISO8601(t, buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ") == 0)
    return std::string();
  return buf;
}

nlohmann::json Standby_Outcome::to_json() const
{
  nlohmann::json j = {{"type", standby_action_word(type)},
                      {"result", result},
                      {"started_at", utc_time_text(started_at)},
                      {"ended_at", utc_time_text(ended_at)},
                      {"duration_ms", duration_ms}};
  if (!reason.empty())
    j["reason"] = reason;
  if (seq != 0)
    j["seq"] = seq;
  return j;
}

bool Standby_Outcome::from_json(const nlohmann::json& j, Standby_Outcome& out)
{
  if (!j.is_object())
    return false;
  const std::string word = j.value("type", std::string());
  int type = 0;
  // Starts at 1 so that the empty word of type 0 never matches: an entry without a type is
  // refused.
  for (int i = 1; i < WORD_COUNT; ++i)
    if (word == WORDS[i])
      type = i;
  if (type == 0)
    return false;
  // Filled apart from out, which stays unchanged whenever false is returned.
  Standby_Outcome o;
  o.type = type;
  o.result = j.value("result", std::string());
  read_time(j, "started_at", o.started_at);
  read_time(j, "ended_at", o.ended_at);
  auto d = j.find("duration_ms");
  if (d != j.end() && d->is_number_integer())
    o.duration_ms = d->get<long long>();
  o.reason = j.value("reason", std::string());
  auto s = j.find("seq");
  if (s != j.end() && s->is_number_unsigned())
    o.seq = s->get<unsigned long long>();
  out = o;
  return true;
}
