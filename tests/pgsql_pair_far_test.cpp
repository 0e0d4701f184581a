// The far side of a PostgreSQL pair across hosts against real clusters: this
// process is host-2, which holds the target; host-1 (the source's host, a
// listed peer) is played by the test calling the far steps as the module's
// peer operations would. Both clusters run on loopback here.

#include "contracts/peer_calls.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "standby/standby_far_step.h"
#include "tests/support/pgsql_fixture.h"

#include <fstream>
#include <sstream>

namespace {

class Listed_Peers : public Peer_Calls {
public:
  Peer_Call_Result call(const std::string&, const std::string&, const nlohmann::json&,
                        std::chrono::milliseconds) override
  {
    Peer_Call_Result r;
    r.reason = "no peer in this test";
    return r;
  }
  std::vector<std::string> peers() const override { return {"host-1"}; }
};

std::string file_text(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

class Pgsql_Pair_Far_Test : public Pgsql_Fixture {
protected:
  void SetUp() override
  {
    Pgsql_Fixture::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    Host_Settings::instance()->host_id("host-2");
    Peer_Calls::instance(&_peers);
  }
  void TearDown() override
  {
    Peer_Calls::instance(nullptr);
    Pgsql_Fixture::TearDown();
  }

  // Runs a far step as host `caller` asks it.
  bool step(Standby* s, const std::string& caller, const std::string& name, const nlohmann::json& args,
            Far_Step*& out)
  {
    _steps.emplace_back(new Far_Step("op-" + std::to_string(_steps.size()), caller, name, args));
    out = _steps.back().get();
    return s->far_step(*out);
  }

  Listed_Peers _peers;
  std::vector<std::unique_ptr<Far_Step>> _steps;
};

TEST_F(Pgsql_Pair_Far_Test, TheTargetsHostClonesFollowsReplaysAndPromotesForTheSourcesHostOnly)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  ASSERT_TRUE(a.exec("CREATE TABLE items (i int PRIMARY KEY)"));
  const std::string id = "pg-far";
  nlohmann::json doc = def_doc(id, a, b);
  doc["source"]["host_id"] = "host-1";
  doc["target"]["host_id"] = "host-2";

  // Submitted here, the create is the other host's: it succeeds doing
  // nothing.
  Outcome o = submit(doc);
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_NE(o.log.find("nothing to create here"), std::string::npos) << o.log;
  EXPECT_FALSE(std::ifstream(b.data_dir() + "/PG_VERSION").good());
  Standby* s = standby(id);
  ASSERT_NE(s, nullptr);

  // Only the source's host may ask, and only for steps the plug-in knows.
  Far_Step* st = nullptr;
  EXPECT_FALSE(step(s, "host-3", "clone", nlohmann::json::object(), st));
  EXPECT_NE(st->why.find("host-3, which is not the other host of this pair (host-1)"), std::string::npos) << st->why;
  EXPECT_FALSE(step(s, "host-1", "format_disk", nlohmann::json::object(), st));
  EXPECT_NE(st->why.find("unknown step"), std::string::npos) << st->why;
  EXPECT_FALSE(std::ifstream(b.data_dir() + "/PG_VERSION").good());

  // The clone: pulled from the source's address, with this host's own
  // settings written over the copied ones, recorded, streaming.
  ASSERT_TRUE(step(s, "host-1", "clone", nlohmann::json::object(), st)) << st->why;
  EXPECT_EQ(st->result.value("timeline", 0L), 1L) << st->result.dump();
  EXPECT_EQ(b.value("SELECT pg_is_in_recovery()"), "t");
  EXPECT_EQ(b.value("SHOW unix_socket_directories"), "");
  EXPECT_EQ(b.value("SHOW listen_addresses"), "127.0.0.1");
  EXPECT_EQ(b.value("SHOW port"), std::to_string(b.port()));
  EXPECT_EQ(source_role(id), Role_Primary);
  EXPECT_EQ(target_role(id), Role_Standby);
  const std::string conf = file_text(b.data_dir() + "/postgresql.auto.conf");
  EXPECT_NE(conf.find("primary_conninfo"), std::string::npos) << conf;
  EXPECT_NE(conf.find("port=''" + std::to_string(a.port()) + "''"), std::string::npos) << conf;
  EXPECT_FALSE(std::ifstream(a.data_dir() + "/" + Pgsql_Cluster_Files::MARKER).good());

  // Its state, as the other host's switch asks before anything stops.
  nlohmann::json answer;
  std::string why;
  // The receiver reports its state a moment after the primary does.
  for (int i = 0; i < 100; ++i)
    {
      ASSERT_TRUE(s->far_query("state", nlohmann::json::object(), answer, why)) << why;
      if (answer.value("streaming", false))
        break;
      usleep(100 * 1000);
    }
  EXPECT_EQ(answer.value("in_recovery", false), true) << answer.dump();
  EXPECT_EQ(answer.value("streaming", false), true) << answer.dump();
  EXPECT_FALSE(s->far_query("drop_everything", nlohmann::json::object(), answer, why));

  // A second clone of a copy that streams answers as done, changing nothing.
  ASSERT_TRUE(step(s, "host-1", "clone", nlohmann::json::object(), st)) << st->why;
  EXPECT_TRUE(st->result.value("already", false)) << st->result.dump();

  // The wait for replay: what the primary committed is there when it ends.
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 3000)"));
  const std::string lsn = a.value("SELECT pg_current_wal_lsn()");
  ASSERT_TRUE(step(s, "host-1", "wait_replay", {{"lsn", lsn}, {"timeline", 1}}, st)) << st->why;
  EXPECT_FALSE(st->result.value("rejoined", true));
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "3000");
  EXPECT_FALSE(step(s, "host-1", "wait_replay", {{"lsn", "0/1; DROP TABLE items"}, {"timeline", 1}}, st));

  // The promotion: only past the old primary's shutdown checkpoint.
  ASSERT_TRUE(a.exec("INSERT INTO items VALUES (-1)"));
  ASSERT_TRUE(a.stop_fast());
  Pgsql_Tool_Result r = _pg.tool({"pg_controldata", "-D", a.data_dir()});
  ASSERT_TRUE(r.ok()) << r.describe();
  const std::string label = "Latest checkpoint location:";
  const size_t at = r.output.find(label);
  ASSERT_NE(at, std::string::npos);
  std::string ckpt = r.output.substr(at + label.size());
  ckpt = ckpt.substr(ckpt.find_first_not_of(' '));
  ckpt = ckpt.substr(0, ckpt.find('\n'));
  EXPECT_FALSE(step(s, "host-1", "promote", {{"checkpoint", "not a position"}}, st));
  EXPECT_EQ(b.value("SELECT pg_is_in_recovery()"), "t");
  ASSERT_TRUE(step(s, "host-1", "promote", {{"checkpoint", ckpt}}, st)) << st->why;
  EXPECT_EQ(b.value("SELECT pg_is_in_recovery()"), "f");
  EXPECT_EQ(b.value("SELECT count(*) FROM items WHERE i = -1"), "1");
  EXPECT_EQ(b.value("SELECT count(*) FROM pg_replication_slots WHERE slot_name = 'standby_pg_far'"), "1");
  EXPECT_EQ(target_role(id), Role_Primary);
  EXPECT_EQ(source_role(id), Role_Standby);

  // Now this host's cluster is the primary: its host drives, and the other
  // host's steps for a primary are refused.
  EXPECT_FALSE(step(s, "host-1", "wait_replay", {{"lsn", lsn}, {"timeline", 1}}, st));
  EXPECT_NE(st->why.find("is not that by this host's record"), std::string::npos) << st->why;
  ASSERT_TRUE(b.stop_fast());
}

TEST_F(Pgsql_Pair_Far_Test, AFencedOldPrimaryIsRejoinedWithItsOwnSettingsAndSaysHowMuchItDiscarded)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  ASSERT_TRUE(a.exec("CREATE TABLE items (i int PRIMARY KEY)"));
  const std::string id = "pg-rejoin";
  nlohmann::json doc = def_doc(id, a, b);
  doc["source"]["host_id"] = "host-1";
  doc["target"]["host_id"] = "host-2";
  Outcome o = submit(doc);
  ASSERT_EQ(o.state, "idle") << o.log;
  Standby* s = standby(id);
  ASSERT_NE(s, nullptr);
  Far_Step* st = nullptr;
  ASSERT_TRUE(step(s, "host-1", "clone", nlohmann::json::object(), st)) << st->why;

  // The copy is promoted (its primary stopped cleanly) and takes writes of
  // its own; the old primary runs again on its own timeline: the two fork.
  ASSERT_TRUE(a.stop_fast());
  Pgsql_Tool_Result r = _pg.tool({"pg_controldata", "-D", a.data_dir()});
  const std::string label = "Latest checkpoint location:";
  ASSERT_NE(r.output.find(label), std::string::npos) << r.describe();
  std::string ckpt = r.output.substr(r.output.find(label) + label.size());
  ckpt = ckpt.substr(ckpt.find_first_not_of(' '));
  ckpt = ckpt.substr(0, ckpt.find('\n'));
  ASSERT_TRUE(step(s, "host-1", "promote", {{"checkpoint", ckpt}}, st)) << st->why;
  ASSERT_TRUE(b.exec("CREATE TABLE lost AS SELECT generate_series(1, 20000) AS i"));
  ASSERT_EQ(a.start(), "");
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 100)"));

  // The fence the activating host asks for: stopped, read-only for whoever
  // starts it, recorded at its checkpoint.
  ASSERT_TRUE(step(s, "host-1", "fence", nlohmann::json::object(), st)) << st->why;
  EXPECT_TRUE(st->result.value("fenced", false)) << st->result.dump();
  EXPECT_TRUE(std::ifstream(b.data_dir() + "/standby.signal").good());
  EXPECT_EQ(file_text(b.data_dir() + "/postgresql.auto.conf").find("primary_conninfo"), std::string::npos);
  EXPECT_EQ(target_role(id), Role_Error);
  EXPECT_EQ(source_role(id), Role_Primary);

  // The sync's wait finds it diverged: pg_rewind from the primary, this
  // host's settings again, what it held past the fork discarded and said.
  const std::string lsn = a.value("SELECT pg_current_wal_lsn()");
  ASSERT_TRUE(step(s, "host-1", "wait_replay", {{"lsn", lsn}, {"timeline", 1}}, st)) << st->why;
  EXPECT_TRUE(st->result.value("rejoined", false)) << st->result.dump();
  EXPECT_GT(st->result.value("discarded_bytes", 0ULL), 0ULL) << st->result.dump();
  EXPECT_EQ(b.value("SELECT pg_is_in_recovery()"), "t");
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "100");
  EXPECT_EQ(b.value("SELECT count(*) FROM pg_class WHERE relname = 'lost'"), "0");
  EXPECT_EQ(b.value("SHOW port"), std::to_string(b.port()));
  EXPECT_EQ(b.value("SHOW unix_socket_directories"), "");
  EXPECT_EQ(target_role(id), Role_Standby);
  ASSERT_TRUE(b.stop_fast());
  ASSERT_TRUE(a.stop_fast());
}
