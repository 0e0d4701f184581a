// Failed actions of the PostgreSQL plug-in end in Error with a log that
// says why, and leave both clusters as they were.

#include "tests/support/pgsql_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

namespace {

bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

class Pgsql_Failures_Test : public Pgsql_Fixture {};

TEST_F(Pgsql_Failures_Test, RefusedOrFailedCreateLeavesBothClustersAsTheyWere)
{
  Pg_Cluster a(_pg, "a");
  start_primary(a);
  ASSERT_TRUE(a.exec("CREATE ROLE plain LOGIN PASSWORD '" PG_TEST_PASSWORD "'"));
  // Each case has a target of its own, and its standby is removed before
  // the next names the same primary (two standbys never claim one cluster).
  std::string target;
  const int free_port = pg_free_port();

  // A port some other program listens on: the clone cannot start there.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string busy_port = std::to_string(ntohs(addr.sin_port));

  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* log;
  };
  const Case cases[] = {
    {"target directory not empty",
     [&](nlohmann::json&) {
       mkdir(target.c_str(), 0700);
       std::ofstream(target + "/keep") << "data";
     },
     "is not empty"},
    {"wrong port", [&](nlohmann::json& d) { d["source"]["address"] = "127.0.0.1:" + std::to_string(free_port); },
     "cannot connect to 127.0.0.1:"},
    {"target outside the allowed roots", [&](nlohmann::json& d) { d["target"]["data_dir"] = "/var/tmp/pgsql-b"; },
     "not under an allowed root"},
    {"traversing target", [&](nlohmann::json& d) { d["target"]["data_dir"] = _pg.dir("a/../b"); },
     "not a clean absolute path"},
    {"relative target", [&](nlohmann::json& d) { d["target"]["data_dir"] = "b"; }, "not a clean absolute path"},
    {"slot that would inject", [&](nlohmann::json& d) { d["options"]["slot"] = "s' host='evil"; },
     "replication slot name"},
    {"role that would inject", [&](nlohmann::json& d) { d["options"]["replication_role"] = "postgres password=x"; },
     "replication role"},
    {"address that would inject", [&](nlohmann::json& d) { d["source"]["address"] = "evil host=x:5432"; },
     "is not host:port"},
    {"root as the tools' user", [&](nlohmann::json& d) { d["options"]["os_user"] = "root"; }, "not allowed"},
    {"role without replication", [&](nlohmann::json& d) { d["options"]["replication_role"] = "plain"; },
     "pg_basebackup -D"},
    {"standby port taken", [&](nlohmann::json& d) { d["target"]["address"] = "127.0.0.1:" + busy_port; },
     "pg_ctl start -D"},
  };
  int n = 0;
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      const std::string name = "b" + std::to_string(++n);
      target = _pg.dir(name);
      Pg_Cluster b(_pg, name);
      nlohmann::json doc = def_doc("fail-" + std::to_string(n), a, b);
      c.change(doc);
      const bool had_target = exists(target);
      Outcome o = submit(doc);
      EXPECT_EQ(o.state, "error");
      ASSERT_FALSE(o.events.empty()) << o.log;
      EXPECT_EQ(o.events.back()->state(), JOB_STATE_ERROR);
      EXPECT_NE(o.log.find(c.log), std::string::npos) << o.log;
      EXPECT_NE(o.log.find("create failed"), std::string::npos) << o.log;
      // The primary serves as before, with no slot left behind.
      EXPECT_EQ(a.value("SELECT pg_is_in_recovery()"), "f");
      EXPECT_EQ(a.value("SELECT count(*) FROM pg_replication_slots"), "0");
      EXPECT_EQ(exists(target), had_target);
      if (had_target)
        {
          EXPECT_TRUE(exists(target + "/keep"));
          std::error_code ec;
          std::filesystem::remove_all(target, ec);
        }
      EXPECT_TRUE(_manager->remove_standby(doc["id"].get<std::string>()));
      // No password in any log line.
      EXPECT_EQ(o.log.find(PG_TEST_PASSWORD), std::string::npos);
    }
  close(busy);
}

TEST_F(Pgsql_Failures_Test, PrimaryDownFailsCreateAndSyncWithoutTouchingTheClusters)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  ASSERT_TRUE(a.exec("CREATE TABLE items (i int)"));

  // create with the primary down: nothing is made.
  ASSERT_TRUE(a.stop_fast());
  const std::string id = "down-1";
  Outcome o = submit(def_doc(id, a, b));
  EXPECT_EQ(o.state, "error");
  EXPECT_NE(o.log.find("cannot connect to " + a.address()), std::string::npos) << o.log;
  EXPECT_FALSE(exists(b.data_dir()));
  ASSERT_EQ(a.start(), "");
  EXPECT_EQ(a.value("SELECT count(*) FROM pg_replication_slots"), "0");

  // From Error a create goes again; then sync with the primary down.
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->create_standby(i); });
  ASSERT_EQ(o.state, "idle") << o.log;
  ASSERT_TRUE(a.stop_fast());
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  EXPECT_EQ(o.state, "error");
  EXPECT_NE(o.log.find("cannot connect to " + a.address()), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("sync failed"), std::string::npos) << o.log;
  EXPECT_EQ(b.value("SELECT pg_is_in_recovery()"), "t");
  EXPECT_EQ(source_role(id), Role_Primary);
  EXPECT_EQ(target_role(id), Role_Standby);

  // Back up, the next sync succeeds.
  ASSERT_EQ(a.start(), "");
  ASSERT_TRUE(a.exec("INSERT INTO items VALUES (1)"));
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  EXPECT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "1");
}

TEST_F(Pgsql_Failures_Test, SwitchWithoutAStreamingStandbyAndReadOnlyOpenOfAPromotedOneFail)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  const std::string id = "sw-1";
  ASSERT_EQ(submit(def_doc(id, a, b)).state, "idle");

  // No streaming standby: the switch changes nothing.
  ASSERT_TRUE(b.stop_fast());
  Outcome o = act(id, [](Standby_Manager* m, const std::string& i) { return m->switch_standby(i); });
  EXPECT_EQ(o.state, "error");
  EXPECT_NE(o.log.find("does not stream"), std::string::npos) << o.log;
  EXPECT_EQ(a.value("SELECT pg_is_in_recovery()"), "f");
  EXPECT_EQ(source_role(id), Role_Primary);

  // A sync starts the stopped standby again; then the switch goes.
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  ASSERT_EQ(o.state, "idle") << o.log;
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->switch_standby(i); });
  ASSERT_EQ(o.state, "idle") << o.log;

  // A standby promoted behind the module's back is not open read-only.
  ASSERT_TRUE(_pg.tool({"pg_ctl", "promote", "-D", a.data_dir(), "-w"}).ok());
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->open_readonly(i); });
  EXPECT_EQ(o.events.back()->state(), JOB_STATE_ERROR) << o.log;
  EXPECT_NE(o.log.find("is not in recovery"), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("open read-only failed"), std::string::npos) << o.log;
}
