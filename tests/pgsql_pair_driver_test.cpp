// The driving side of a PostgreSQL pair across hosts against a real primary
// whose other host never answers: this process is host-1 (the source's
// host), host-2 is a listed peer that cannot be reached. Every action that
// needs the other host fails saying so, before it changes anything here;
// a switch in doubt stays in doubt until that host says what became of it.

#include "contracts/peer_calls.h"
#include "plugins/pgsql/pgsql_pair_standby.h"
#include "tests/support/pgsql_fixture.h"

#include <fstream>

namespace {

// host-2 is listed and never reached: nothing is sent.
class Silent_Peer : public Peer_Calls {
public:
  Peer_Call_Result call(const std::string&, const std::string&, const nlohmann::json&,
                        std::chrono::milliseconds) override
  {
    Peer_Call_Result r;
    r.outcome = Peer_Call_Result::PEER_UNREACHABLE;
    r.reason = "connect to 10.77.0.2:50310 timed out";
    return r;
  }
  std::vector<std::string> peers() const override { return {"host-2"}; }
};

}  // namespace

class Pgsql_Pair_Driver_Test : public Pgsql_Fixture {
protected:
  void SetUp() override
  {
    Pgsql_Fixture::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    Peer_Calls::instance(&_peer);
  }
  void TearDown() override
  {
    Peer_Calls::instance(nullptr);
    Pgsql_Fixture::TearDown();
  }

  Silent_Peer _peer;
};

TEST_F(Pgsql_Pair_Driver_Test, WithTheOtherHostSilentNothingChangesHereAndASwitchInDoubtStaysInDoubt)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  ASSERT_TRUE(a.exec("CREATE TABLE items (i int PRIMARY KEY)"));
  const std::string id = "pg-drive";
  nlohmann::json doc = def_doc(id, a, b);
  doc["target"]["host_id"] = "host-2";

  // The create asks host-2 to clone and is told it cannot be reached.
  Outcome o = submit(doc);
  EXPECT_EQ(o.state, "error") << o.log;
  EXPECT_NE(o.log.find("host host-2 cannot be reached (connect to 10.77.0.2:50310 timed out); nothing was cloned"),
            std::string::npos)
    << o.log;
  EXPECT_EQ(a.value("SELECT pg_is_in_recovery()"), "f");
  EXPECT_EQ(a.value("SELECT count(*) FROM pg_replication_slots"), "0");

  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  EXPECT_TRUE(o.accepted);
  EXPECT_NE(o.log.find("host host-2 cannot be reached (connect to 10.77.0.2:50310 timed out); the standby"),
            std::string::npos)
    << o.log;

  // A removal that cannot reach host-2 fails and keeps the standby: its
  // copy there would be left unaccounted for.
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->remove_standby(i); }, false);
  EXPECT_FALSE(o.accepted);
  EXPECT_NE(o.log.find("the copy on host host-2 was not removed"), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("not removed: the clean-up failed: the copy on host host-2 was not removed"),
            std::string::npos)
    << o.log;
  ASSERT_NE(standby(id), nullptr);
  EXPECT_EQ(a.value("SELECT pg_is_in_recovery()"), "f");

  // A switch whose promote was not answered: the next action asks first,
  // and while host-2 says nothing, nothing else runs.
  std::string why;
  ASSERT_TRUE(Pgsql_Pair_Standby::store_doubt(id, {"switch-x", "host-2", "0/3000028"}, why)) << why;
  ASSERT_TRUE(a.exec("INSERT INTO items VALUES (1)"));
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  EXPECT_NE(o.log.find("switch in doubt: operation switch-x (promote) on host host-2 is still unknown"),
            std::string::npos)
    << o.log;
  EXPECT_EQ(o.log.find("cannot be reached"), std::string::npos) << o.log;
  nlohmann::json info = standby(id)->info();
  EXPECT_EQ(info["pgsql"]["pair"]["switch_in_doubt"], "switch-x") << info.dump();
  EXPECT_EQ(info["pgsql"]["pair"]["far_host"], "host-2") << info.dump();
  Pgsql_Pair_Standby::Doubt left;
  ASSERT_TRUE(Pgsql_Pair_Standby::load_doubt(id, left, why)) << why;
  EXPECT_EQ(left.op, "switch-x");
  ASSERT_TRUE(Pgsql_Pair_Standby::erase_doubt(id, why)) << why;
  ASSERT_TRUE(a.stop_fast());
}
