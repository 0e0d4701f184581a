/*
 * Reduces a status object to one health word and to its lag numbers, for readers that know no
 * plug-in's own keys. Anything malformed reads as absent, not as an error.
 */
#include "standby/standby_health.h"

#include <nlohmann/json.hpp>

#include <cstring>

// HEALTH_OK and HEALTH_ERROR take their words by index, so "ok" must stay first and "error"
// seventh. The null ends the search loop.
const char* const HEALTH_WORDS[] = {"ok",    "lagging", "not streaming", "primary unreachable", "standby unreachable",
                                    "fenced", "error",   nullptr};
const char* const HEALTH_OK = HEALTH_WORDS[0];
const char* const HEALTH_ERROR = HEALTH_WORDS[6];

std::string standby_health(const nlohmann::json& info)
{
  if (!info.is_object())
    return std::string();
  std::string word;
  auto h = info.find("health");
  if (h != info.end() && h->is_string())
    for (const char* const* w = HEALTH_WORDS; *w != nullptr; ++w)
      if (h->get_ref<const std::string&>() == *w)
        word = *w;
  auto state = info.find("state");
  const bool failed = state != info.end() && state->is_string() && state->get_ref<const std::string&>() == "error";
  // A failed action is not healthy, whatever the replication looks like.
  if (failed && (word.empty() || word == HEALTH_OK))
    return HEALTH_ERROR;
  return word;
}

nlohmann::json standby_lag(const nlohmann::json& info, const char* name)
{
  if (!info.is_object())
    return nullptr;
  auto v = info.find(name);
  // Zero is a valid lag; -1 or the string "5" gives null.
  if (v == info.end() || !v->is_number() || v->get<double>() < 0)
    return nullptr;
  return *v;
}
