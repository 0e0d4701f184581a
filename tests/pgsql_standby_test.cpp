// The PostgreSQL plug-in against two real clusters: every action is checked
// on the database side.

#include "tests/support/pgsql_fixture.h"

#include <sys/stat.h>

namespace {

bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Polls a query on a cluster until it gives `want` (streaming is
// asynchronous); the last value otherwise.
std::string eventually(const Pg_Cluster& c, const std::string& sql, const std::string& want)
{
  std::string v;
  for (int i = 0; i < 300; ++i)
    {
      v = c.value(sql);
      if (v == want)
        break;
      usleep(100 * 1000);
    }
  return v;
}

bool has_progress_event(const std::vector<std::unique_ptr<Job_Event>>& events)
{
  for (const auto& e : events)
    if (std::string(e->kind()) == "progress")
      return true;
  return false;
}

const char* const IN_RECOVERY = "SELECT pg_is_in_recovery()";

}  // namespace

class Pgsql_Standby_Test : public Pgsql_Fixture {};

TEST_F(Pgsql_Standby_Test, CreateSyncOpenReadOnlySwitchAndBackRemove)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  ASSERT_TRUE(a.exec("CREATE TABLE items (i int PRIMARY KEY)"));
  const std::string id = "pg-1";
  nlohmann::json doc = def_doc(id, a, b);

  // Submitting creates: a clone that streams, recorded as the standby.
  Outcome o = submit(doc);
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_TRUE(has_progress_event(o.events));
  EXPECT_EQ(a.value("SELECT state FROM pg_stat_replication WHERE application_name = 'standby_pg_1'"), "streaming");
  EXPECT_EQ(a.value("SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'standby_pg_1'"), "1");
  EXPECT_EQ(b.value(IN_RECOVERY), "t");
  EXPECT_EQ(b.value("SHOW port"), std::to_string(b.port()));
  EXPECT_EQ(source_role(id), Role_Primary);
  EXPECT_EQ(target_role(id), Role_Standby);
  EXPECT_EQ(standby(id)->activity()->progress, 99);
  nlohmann::json info = standby(id)->info();
  EXPECT_EQ(info["pgsql"]["primary"], a.address());
  EXPECT_EQ(info["pgsql"]["standby"], b.address());

  // sync after writes: the rows are on the standby when it ends.
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 5000)"));
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "5000");

  // switch: b serves, a follows it on the new timeline.
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->switch_standby(i); });
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(b.value(IN_RECOVERY), "f");
  EXPECT_EQ(a.value(IN_RECOVERY), "t");
  EXPECT_EQ(source_role(id), Role_Standby);
  EXPECT_EQ(target_role(id), Role_Primary);
  EXPECT_EQ(b.value("SELECT state FROM pg_stat_replication WHERE application_name = 'standby_pg_1'"), "streaming");
  EXPECT_EQ(a.value("SELECT count(*) FROM pg_replication_slots"), "0") << "stale slot left on the old primary";
  EXPECT_EQ(standby(id)->info()["pgsql"]["primary"], b.address());
  EXPECT_EQ(standby(id)->info()["source"]["role"], "Standby");
  ASSERT_TRUE(b.exec("INSERT INTO items SELECT generate_series(5001, 6000)"));
  EXPECT_EQ(eventually(a, "SELECT count(*) FROM items", "6000"), "6000");

  // open read-only: the standby (now the source) reads and refuses writes.
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->open_readonly(i); });
  EXPECT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(o.events.back()->state(), JOB_STATE_COMPLETED) << o.log;
  EXPECT_EQ(a.value(IN_RECOVERY), "t");

  // A switch from the standby's end is refused by the roles...
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->switch_standby(i); });
  EXPECT_FALSE(o.accepted);
  // ... the definition seen from the other end carries them over and
  // switches back.
  o = submit(reversed(doc));
  ASSERT_TRUE(o.accepted) << o.log;
  EXPECT_EQ(source_role(id), Role_Primary);
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->switch_standby(i); });
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(a.value(IN_RECOVERY), "f");
  EXPECT_EQ(b.value(IN_RECOVERY), "t");
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(6001, 6500)"));
  EXPECT_EQ(eventually(b, "SELECT count(*) FROM items", "6500"), "6500");

  // remove: the standby (b) goes with its slot and its definition; the
  // primary stays.
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->remove_standby(i); }, false);
  ASSERT_TRUE(o.accepted) << o.log;
  EXPECT_EQ(standby(id), nullptr);
  EXPECT_FALSE(exists(b.data_dir()));
  EXPECT_EQ(a.value("SELECT count(*) FROM pg_replication_slots"), "0");
  EXPECT_EQ(a.value("SELECT count(*) FROM items"), "6500");
}

TEST_F(Pgsql_Standby_Test, ActivateLeavesTheOldPrimaryDivergedAndSyncRejoinsItWithRewind)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  ASSERT_TRUE(a.exec("CREATE TABLE items (i int PRIMARY KEY)"));
  const std::string id = "pg-3";
  ASSERT_EQ(submit(def_doc(id, a, b)).state, "idle");
  ASSERT_EQ(act(id, [](Standby_Manager* m, const std::string& i) { return m->switch_standby(i); }).state, "idle");

  // activate: the standby (a) serves on its own; b, the old primary, is
  // fenced: stopped, so that only one of the two takes writes.
  Outcome o = act(id, [](Standby_Manager* m, const std::string& i) { return m->activate_standby(i); });
  ASSERT_EQ(o.state, "activated") << o.log;
  EXPECT_EQ(a.value(IN_RECOVERY), "f");
  EXPECT_EQ(b.value(IN_RECOVERY).rfind("ERROR", 0), 0u) << "the old primary still serves";
  EXPECT_EQ(source_role(id), Role_Primary);
  EXPECT_EQ(target_role(id), Role_Error);
  EXPECT_NE(o.log.find("must not be started or written"), std::string::npos) << o.log;
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 300)"));

  // When pg_rewind cannot work the sync fails and says so; b is not cloned
  // again behind anyone's back.
  nlohmann::json doc = def_doc(id, a, b);
  nlohmann::json failing = doc;
  fake_tool("pg_rewind", "pg_rewind: error: target server needs to use either data checksums or wal_log_hints");
  failing["options"]["bin_dir"] = fake_bin_dir();
  ASSERT_TRUE(submit(failing).accepted);
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  EXPECT_EQ(o.state, "error");
  EXPECT_NE(o.log.find("cannot rejoin"), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("wal_log_hints"), std::string::npos) << o.log;
  EXPECT_EQ(o.log.find("pg_basebackup"), std::string::npos) << o.log;
  EXPECT_EQ(b.value("SELECT count(*) FROM items WHERE i >= 1000").rfind("ERROR", 0), 0u) << "b was started again";
  ASSERT_TRUE(submit(doc).accepted);

  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_NE(o.log.find("pg_rewind"), std::string::npos) << o.log;
  EXPECT_EQ(b.value(IN_RECOVERY), "t");
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "300");
  EXPECT_EQ(b.value("SELECT count(*) FROM items WHERE i >= 1000"), "0");
  EXPECT_EQ(source_role(id), Role_Primary);
  EXPECT_EQ(target_role(id), Role_Standby);
  EXPECT_EQ(a.value("SELECT state FROM pg_stat_replication WHERE application_name = 'standby_pg_3'"), "streaming");
}
