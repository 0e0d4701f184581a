// The SQLite plug-in in the real daemon: standby-host of this build on a
// private root and a free loopback port, loading the plug-in through the
// build's ready creator configuration, driven with standbyctl. The data is
// checked in both database files after every step.

#include "tests/support/host_process.h"
#include "tests/support/sqlite_daemon_fixture.h"
#include "tests/support/sqlite_db.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using sqlite_daemon::ID;

// The daemon of the fixture, over a shop's orders.
class Sqlite_E2e_Test : public Sqlite_Daemon_Fixture {
protected:
  std::string primary() const { return _data + "/shop.db"; }
  std::string standby() const { return _data + "/shop-standby.db"; }

  nlohmann::json def() const
  {
    return nlohmann::json{
      {"id", ID},
      {"agent", "standby.sqlite.local"},
      {"name", "shop"},
      {"enabled", true},
      {"source", {{"id", "shop-primary"}, {"host_id", Host_Process::HOST_ID}, {"data_dir", _data}, {"name", "shop.db"}}},
      {"target",
       {{"id", "shop-standby"}, {"host_id", Host_Process::HOST_ID}, {"data_dir", _data}, {"name", "shop-standby.db"}}},
      {"schedule", {{"type", "on_demand"}}}};
  }

  nlohmann::json status()
  {
    Program_Result r = _host.ctl({"--json", "status", ID});
    return r.status == 0 ? nlohmann::json::parse(r.out, nullptr, false) : nlohmann::json();
  }
  size_t journal_count(const std::string& event)
  {
    size_t n = 0;
    for (const nlohmann::json& line : _host.journal())
      if (line.value("event", std::string()) == event && line.value("id", std::string()) == ID)
        ++n;
    return n;
  }

  // The fixture's helpers for table t, here for the orders table.
  static void add_rows(const std::string& path, int n)
  {
    sql(path, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
                ") INSERT INTO orders(customer) SELECT printf('customer %0100d', x) FROM c;");
  }
  static long rows(const std::string& path)
  {
    return sqlite_count(path, "orders");
  }
};

TEST_F(Sqlite_E2e_Test, AStandbyLivesItsLifeOverTheDaemon)
{
  sql(primary(), "PRAGMA journal_mode=WAL; CREATE TABLE orders(id INTEGER PRIMARY KEY, customer TEXT);");
  add_rows(primary(), 3000);

  // Submit starts the create; wait until it has ended.
  const std::string file = _dir.path() + "/def.json";
  ASSERT_TRUE(write_file(file, def().dump()));
  Program_Result submitted = _host.ctl({"submit", file});
  ASSERT_EQ(0, submitted.status) << submitted.err;
  EXPECT_EQ(std::string(ID) + "\n", submitted.out);
  ASSERT_TRUE(eventually([&] { return status().value("state", std::string()) == "idle"; })) << _host.log();
  EXPECT_EQ(3000, rows(standby()));
  EXPECT_EQ("Primary/Standby", roles());
  EXPECT_GT(journal_count("progress"), 0u);

  add_rows(primary(), 10);
  EXPECT_EQ(3000, rows(standby()));
  EXPECT_EQ(0, act("sync"));
  EXPECT_EQ(3010, rows(standby()));
  EXPECT_EQ(3010, rows(primary()));

  // No standby to open while the source is the primary.
  EXPECT_EQ(1, _host.ctl({"open-readonly", ID}).status);

  EXPECT_EQ(0, act("switch"));
  EXPECT_EQ("Standby/Primary", roles());
  EXPECT_EQ(3010, rows(primary()));
  add_rows(standby(), 5);   // the target is the primary now

  // A read-only open leaves the state as it was, so --wait may come back
  // before the open has reported: wait for its status text.
  EXPECT_EQ(0, act("open-readonly"));
  EXPECT_TRUE(eventually([&] {
    return status().value("standby_status", std::string()).find("opened read-only and checked") != std::string::npos;
  })) << status().dump();

  EXPECT_EQ(0, act("activate"));
  EXPECT_EQ("Primary/Standby", roles());
  EXPECT_EQ("activated", status()["state"]);
  EXPECT_EQ(3015, rows(primary()));
  EXPECT_EQ(3015, rows(standby()));

  // A primary gone missing: the sync ends in error, the standby stays.
  const std::string away = _data + "/elsewhere.db";
  ASSERT_EQ(0, ::rename(primary().c_str(), away.c_str()));
  EXPECT_EQ(1, act("sync"));
  EXPECT_EQ("error", status()["state"]);
  EXPECT_EQ(3015, rows(standby()));
  EXPECT_NE(std::string::npos, _host.log().find("sync failed: cannot read primary " + primary()));
  ASSERT_EQ(0, ::rename(away.c_str(), primary().c_str()));

  // A restart keeps the pair and its roles; the pair recovers with a sync.
  EXPECT_EQ(0, _host.stop());
  ASSERT_TRUE(start());
  EXPECT_EQ("Primary/Standby", roles());
  add_rows(primary(), 1);
  EXPECT_EQ(0, act("sync"));
  EXPECT_EQ(3016, rows(standby()));

  // Removal deletes the standby file, never the primary.
  EXPECT_EQ(0, _host.ctl({"remove", ID, "--wait"}).status);
  EXPECT_TRUE(status().is_null());
  struct stat st;
  EXPECT_NE(0, ::lstat(standby().c_str(), &st));
  EXPECT_EQ(3016, rows(primary()));
}

} // namespace

namespace {

// What an operator sees of a SQLite standby: the list, the history, a
// refusal and a failure with their reasons.
TEST_F(Sqlite_E2e_Test, ListHistoryAndReasonsOfARealStandby)
{
  sql(primary(), "PRAGMA journal_mode=WAL; CREATE TABLE orders(id INTEGER PRIMARY KEY, customer TEXT);");
  add_rows(primary(), 10);
  Program_Result submitted = _host.ctl({"submit", "-"}, def().dump());
  ASSERT_EQ(0, submitted.status) << submitted.err;
  ASSERT_TRUE(eventually([&] { return status().value("state", std::string()) == "idle"; })) << _host.log();
  EXPECT_EQ(0, act("sync"));

  Program_Result list = _host.ctl({"list"});
  EXPECT_EQ(0, list.status) << list.err;
  EXPECT_NE(std::string::npos, list.out.find("standby.sqlite.local")) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("succeeded")) << list.out;

  Program_Result refused = _host.ctl({"activate", ID});
  EXPECT_EQ(1, refused.status);
  EXPECT_NE(std::string::npos, refused.err.find("refused: source is Primary, activate needs Standby")) << refused.err;

  // The primary's file gone: the sync fails and says why.
  ASSERT_EQ(0, ::rename(primary().c_str(), (primary() + ".away").c_str()));
  EXPECT_EQ(1, act("sync"));
  Program_Result js = _host.ctl({"--json", "history", ID});
  ASSERT_EQ(0, js.status) << js.err;
  nlohmann::json h = nlohmann::json::parse(js.out, nullptr, false);
  ASSERT_EQ(3u, h["entries"].size()) << js.out;
  EXPECT_EQ("sync", h["entries"][0]["type"]);
  EXPECT_EQ("failed", h["entries"][0]["result"]);
  EXPECT_FALSE(h["entries"][0].value("reason", std::string()).empty()) << js.out;
  EXPECT_EQ("succeeded", h["entries"][1]["result"]);
  EXPECT_EQ("create", h["entries"][2]["type"]);
  Program_Result table = _host.ctl({"history", ID});
  EXPECT_NE(std::string::npos, table.out.find(h["entries"][0]["reason"].get<std::string>())) << table.out;
}

}  // namespace
