// Every journal event of an action names it: what starts, what reports
// progress, what is deleted and what ended, through the real daemon.

#include "tests/support/host_ctl_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

TEST_F(Host_Ctl_Test, EveryEventOfAnActionNamesIt)
{
  submit(ID_A);
  ASSERT_EQ(0, _host.ctl({"--timeout", "60", "sync", ID_A, "--wait"}).status) << _host.log();
  ASSERT_EQ(0, _host.ctl({"--timeout", "60", "remove", ID_A, "--wait"}).status) << _host.log();

  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    seen.clear();
    for (const nlohmann::json& line : _host.journal())
      {
        const std::string event = line.value("event", std::string());
        if (event == "job")
          continue;   // the scheduler's next-run notices belong to no action
        seen.push_back(event + " " + line.value("action", std::string("(none)")));
      }
    return !seen.empty() && seen.back() == "deleted remove";
  })) << ::testing::PrintToString(seen);
  // Each action's starting event comes first, its outcome last.
  const std::vector<std::string> expected = {"starting create", "standby create", "starting sync", "standby sync",
                                             "deleted remove"};
  EXPECT_EQ(expected, seen);
}

}  // namespace
