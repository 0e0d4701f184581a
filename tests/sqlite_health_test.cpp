// The SQLite plug-in's generic health members, read from the pair's files
// through the daemon: a written primary makes the copy lag until a sync,
// and a missing file is named by its role.

#include "tests/support/sqlite_daemon_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace {

using sqlite_daemon::ID;

class Sqlite_Health_Test : public Sqlite_Daemon_Fixture {
protected:
  // standbyctl check ID: its exit status and the health it read.
  std::pair<int, std::string> check()
  {
    Program_Result r = _host.ctl({"--json", "check", ID});
    nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    std::string health = "ok";
    if (j.is_object() && j["unhealthy"].is_array() && !j["unhealthy"].empty())
      health = j["unhealthy"][0].value("health", std::string());
    return {r.status, health};
  }
  nlohmann::json overview()
  {
    Program_Result r = _host.ctl({"--json", "list"});
    nlohmann::json all = nlohmann::json::parse(r.out, nullptr, false);
    return all.is_array() && !all.empty() ? all[0] : nlohmann::json();
  }
};

TEST_F(Sqlite_Health_Test, HealthFollowsTheFilesInTheirRoles)
{
  make_db(file("a.db"), 3);
  ASSERT_EQ(0, submit(def(ID, "a.db", "b.db")).status);
  EXPECT_EQ(std::make_pair(0, std::string("ok")), check());
  EXPECT_EQ(0, overview().value("lag_seconds", -1.0));

  // The application writes its primary: the copy is behind until a sync.
  add_rows(file("a.db"), 2);
  EXPECT_EQ(std::make_pair(1, std::string("lagging")), check());
  EXPECT_GE(overview().value("lag_seconds", -1.0), 0);
  ASSERT_EQ(0, act("sync"));
  EXPECT_EQ(std::make_pair(0, std::string("ok")), check());

  // A file gone is named by its role; back in place, all is well again.
  ASSERT_EQ(0, std::rename(file("b.db").c_str(), file("b.away").c_str()));
  EXPECT_EQ(std::make_pair(1, std::string("standby unreachable")), check());
  ASSERT_EQ(0, std::rename(file("b.away").c_str(), file("b.db").c_str()));
  ASSERT_EQ(0, std::rename(file("a.db").c_str(), file("a.away").c_str()));
  EXPECT_EQ(std::make_pair(1, std::string("primary unreachable")), check());
  ASSERT_EQ(0, std::rename(file("a.away").c_str(), file("a.db").c_str()));
  EXPECT_EQ(std::make_pair(0, std::string("ok")), check());

  // After a switch the roles, and so the files read, change places.
  ASSERT_EQ(0, act("switch"));
  EXPECT_EQ(std::make_pair(0, std::string("ok")), check());
  add_rows(file("b.db"), 1);
  EXPECT_EQ(std::make_pair(1, std::string("lagging")), check());
}

}  // namespace
