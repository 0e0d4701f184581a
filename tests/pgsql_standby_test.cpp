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
  nlohmann::json doc = def_doc("pg-1", a, b);
  Standby* s = make(doc);
  ASSERT_NE(s, nullptr);

  // create: a clone that streams, recorded as the standby.
  Outcome o = act(s, [](Standby* x) { return x->create(); });
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_TRUE(has_progress_event(o.events));
  EXPECT_EQ(a.value("SELECT state FROM pg_stat_replication WHERE application_name = 'standby_pg_1'"), "streaming");
  EXPECT_EQ(a.value("SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'standby_pg_1'"), "1");
  EXPECT_EQ(b.value(IN_RECOVERY), "t");
  EXPECT_EQ(b.value("SHOW port"), std::to_string(b.port()));
  EXPECT_EQ(source_role(s), Role_Primary);
  EXPECT_EQ(target_role(s), Role_Standby);
  EXPECT_EQ(s->activity()->progress, 99);

  // sync after writes: the rows are on the standby when it ends.
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 5000)"));
  o = act(s, [](Standby* x) { return x->sync(); });
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "5000");

  // switch: b serves, a follows it on the new timeline.
  o = act(s, [](Standby* x) { return x->switch_(); });
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(b.value(IN_RECOVERY), "f");
  EXPECT_EQ(a.value(IN_RECOVERY), "t");
  EXPECT_EQ(source_role(s), Role_Standby);
  EXPECT_EQ(target_role(s), Role_Primary);
  EXPECT_EQ(b.value("SELECT state FROM pg_stat_replication WHERE application_name = 'standby_pg_1'"), "streaming");
  EXPECT_EQ(a.value("SELECT count(*) FROM pg_replication_slots"), "0") << "stale slot left on the old primary";
  ASSERT_TRUE(b.exec("INSERT INTO items SELECT generate_series(5001, 6000)"));
  EXPECT_EQ(eventually(a, "SELECT count(*) FROM items", "6000"), "6000");

  // open read-only: the standby (now the source) reads and refuses writes.
  o = act(s, [](Standby* x) { return x->open_readonly(); });
  EXPECT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(o.events.back()->state(), JOB_STATE_COMPLETED) << o.log;
  EXPECT_EQ(a.value(IN_RECOVERY), "t");

  // A switch from the standby's end is refused by the roles...
  o = act(s, [](Standby* x) { return x->switch_(); });
  EXPECT_FALSE(o.accepted);
  // ... the definition seen from the other end carries them over and
  // switches back.
  ASSERT_TRUE(s->update(read_standby_def(reversed(doc))));
  EXPECT_EQ(source_role(s), Role_Primary);
  o = act(s, [](Standby* x) { return x->switch_(); });
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(a.value(IN_RECOVERY), "f");
  EXPECT_EQ(b.value(IN_RECOVERY), "t");
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(6001, 6500)"));
  EXPECT_EQ(eventually(b, "SELECT count(*) FROM items", "6500"), "6500");

  // remove: the standby (b) goes with its slot; the primary stays.
  o = act(s, [](Standby* x) { return x->remove(); });
  ASSERT_EQ(o.state, "init") << o.log;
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
  Standby* s = make(def_doc("pg-3", a, b));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(act(s, [](Standby* x) { return x->create(); }).state, "idle");
  ASSERT_EQ(act(s, [](Standby* x) { return x->switch_(); }).state, "idle");

  // activate: the standby (a) serves on its own; b has diverged.
  Outcome o = act(s, [](Standby* x) { return x->activate(); });
  ASSERT_EQ(o.state, "activated") << o.log;
  EXPECT_EQ(a.value(IN_RECOVERY), "f");
  EXPECT_EQ(b.value(IN_RECOVERY), "f");
  EXPECT_EQ(source_role(s), Role_Primary);
  EXPECT_EQ(target_role(s), Role_Error);
  EXPECT_NE(o.log.find("has diverged"), std::string::npos) << o.log;

  // Both take writes; b's are lost when sync rejoins it to a.
  ASSERT_TRUE(b.exec("INSERT INTO items SELECT generate_series(1000, 1010)"));
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 300)"));

  o = act(s, [](Standby* x) { return x->sync(); });
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_NE(o.log.find("pg_rewind"), std::string::npos) << o.log;
  EXPECT_EQ(b.value(IN_RECOVERY), "t");
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "300");
  EXPECT_EQ(b.value("SELECT count(*) FROM items WHERE i >= 1000"), "0");
  EXPECT_EQ(source_role(s), Role_Primary);
  EXPECT_EQ(target_role(s), Role_Standby);
  EXPECT_EQ(a.value("SELECT state FROM pg_stat_replication WHERE application_name = 'standby_pg_3'"), "streaming");
}
