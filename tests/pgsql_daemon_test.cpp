// The PostgreSQL plug-in in the running standby-host daemon: a definition
// submitted over JSON-RPC (through standbyctl) drives two real clusters.

#include "tests/support/host_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char ID[] = "0c000000-0000-4000-8000-00000000000c";

bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(Pgsql_Daemon_Test, SubmittedDefinitionCreatesSyncsSwitchesOpensAndRemovesThroughTheDaemon)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: the clusters run as the OS user postgres";
  Pg_Test_Dir pg;
  ASSERT_TRUE(pg.ready());
  Pg_Cluster a(pg, "a");
  Pg_Cluster b(pg, "b");
  ASSERT_EQ(a.init(), "");
  ASSERT_EQ(a.start(), "");
  ASSERT_TRUE(a.exec("CREATE TABLE items (i int)"));

  Temp_Dir dir("pgsql_daemon_test");
  Host_Process host(dir.path());
  nlohmann::json creators = nlohmann::json::array();
  creators.push_back({{"agent", "standby.pgsql.stream"},
                      {"dll", std::string(TEST_LIB_DIR) + "/libstandby_pgsql.so"},
                      {"init", "make_pgsql_standby_creator"},
                      {"params", "-r " + pg.path() + " -t 60"}});
  ASSERT_TRUE(write_file(host.path("creators.json"), creators.dump()));
  ASSERT_TRUE(host.start()) << host.stderr_text() << host.log();

  nlohmann::json def = {
    {"id", ID},
    {"agent", "standby.pgsql.stream"},
    {"name", "daemon pair"},
    {"source", {{"id", "pg-a"}, {"host_id", Host_Process::HOST_ID}, {"address", a.address()},
                {"name", "postgres"}, {"data_dir", a.data_dir()}}},
    {"target", {{"id", "pg-b"}, {"host_id", Host_Process::HOST_ID}, {"address", b.address()},
                {"name", "postgres"}, {"data_dir", b.data_dir()}}},
    {"options", {{"password_file", pg.passfile()}}},
    {"schedule", {{"type", "on_demand"}}}};
  const std::string file = host.path("def.json");
  ASSERT_TRUE(write_file(file, def.dump()));
  auto state = [&] {
    Program_Result r = host.ctl({"--json", "status", ID});
    nlohmann::json st = nlohmann::json::parse(r.out, nullptr, false);
    return st.is_object() ? st.value("state", std::string()) : std::string();
  };

  Program_Result r = host.ctl({"submit", file});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_TRUE(eventually([&] { return state() == "idle"; })) << host.log();
  EXPECT_EQ(a.value("SELECT state FROM pg_stat_replication"), "streaming") << host.log();
  EXPECT_EQ(b.value("SELECT pg_is_in_recovery()"), "t");

  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 1000)"));
  r = host.ctl({"sync", ID, "--wait"});
  ASSERT_EQ(0, r.status) << r.err << host.log();
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "1000");

  r = host.ctl({"switch", ID, "--wait"});
  ASSERT_EQ(0, r.status) << r.err << host.log();
  EXPECT_EQ(b.value("SELECT pg_is_in_recovery()"), "f");
  EXPECT_EQ(a.value("SELECT pg_is_in_recovery()"), "t");

  r = host.ctl({"open-readonly", ID, "--wait"});
  EXPECT_EQ(0, r.status) << r.err << host.log();

  // The standby is a now: removing the pair deletes a's copy and b's slot.
  r = host.ctl({"remove", ID, "--wait"});
  EXPECT_EQ(0, r.status) << r.err << host.log();
  EXPECT_FALSE(exists(a.data_dir())) << host.log();
  EXPECT_EQ(b.value("SELECT count(*) FROM pg_replication_slots"), "0");
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "1000");
  EXPECT_EQ(host.log().find(PG_TEST_PASSWORD), std::string::npos);
  EXPECT_EQ(0, host.stop());
}
