#ifndef TESTS_SUPPORT_STANDBY_ACTIONS_FIXTURE_H
#define TESTS_SUPPORT_STANDBY_ACTIONS_FIXTURE_H

// Scripted standbys whose actions a test runs one by one: the alerts they
// raised and the standby event that ended an action, as a test reads them.

#include "contracts/error_id.h"
#include "tests/support/scripted_fixture.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

inline ACE_UINT64 code_of(ACE_UINT64 level, ACE_UINT64 code, ACE_UINT64 module = Module::ST_MSSQL)
{
  return Error_ID(level, Error_ID::FL_STANDBY, module, Error_ID::MT_STANDBY, code, Error_ID::FLAG_COMMON).error();
}

inline std::set<std::string> keys(const nlohmann::json& j)
{
  std::set<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it)
    k.insert(it.key());
  return k;
}

class Standby_Actions_Test : public Scripted_Fixture {
protected:
  // (code, action) of every alert stored so far.
  std::vector<std::pair<ACE_UINT64, std::string>> alert_list() const
  {
    std::vector<std::pair<ACE_UINT64, std::string>> out;
    for (const auto& a : alerts())
      out.emplace_back(a.at("code").get<ACE_UINT64>(), a.at("detail").at("action").get<std::string>());
    return out;
  }

  const Standby_Event& standby_event(const std::vector<std::unique_ptr<Job_Event>>& events)
  {
    return dynamic_cast<const Standby_Event&>(*events.back());
  }
};

#endif
