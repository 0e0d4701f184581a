// What the status of a PostgreSQL standby shows of its replication, measured
// on real clusters: streaming state, replay lag, timelines and slot, and a
// server that does not answer costs the status read its time limit, not a
// hang.

#include "tests/support/host_process.h"
#include "tests/support/pgsql_fixture.h"
#include "tests/support/status_text.h"

#include <signal.h>

#include <fstream>

namespace {

class Pgsql_Status_Test : public Pgsql_Fixture {
protected:
  nlohmann::json pgsql(const std::string& id)
  {
    Standby* s = standby(id);
    if (s == nullptr)
      return nullptr;
    nlohmann::json info = s->info();
    _health = info.value("health", std::string("(none)"));
    return info.contains("pgsql") ? info["pgsql"] : nlohmann::json();
  }
  // The generic health member the plug-in derived from the figures pgsql()
  // read last (the same status read: a later one may measure again).
  std::string health(const std::string&) const { return _health; }
  // The figures once the action's report is made: until then the standby
  // is busy and shows the last ones without measuring.
  nlohmann::json pgsql_after_action(const std::string& id)
  {
    Standby* s = standby(id);
    EXPECT_TRUE(s != nullptr && eventually([&] { return !s->busy(); }));
    return pgsql(id);
  }

  std::string _health;
};

// The postmaster's pid of a running cluster.
pid_t postmaster(const Pg_Cluster& c)
{
  std::ifstream in(c.data_dir() + "/postmaster.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace

TEST_F(Pgsql_Status_Test, ShowsStreamingLagTimelinesAndSlotAndWhatCouldNotBeMeasured)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  ASSERT_TRUE(a.exec("CREATE TABLE items (i int)"));
  const std::string id = "status-1";
  Outcome o = submit(def_doc(id, a, b));
  ASSERT_EQ(o.state, "idle") << o.log;
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 1000)"));
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  ASSERT_EQ(o.state, "idle") << o.log;

  // After a sync: caught up, streaming on the primary's timeline.
  nlohmann::json pg = pgsql_after_action(id);
  EXPECT_EQ(pg["streaming"], "streaming") << pg.dump();
  ASSERT_TRUE(pg["replay_lag_bytes"].is_number_integer()) << pg.dump();
  EXPECT_LT(pg["replay_lag_bytes"].get<long long>(), 64 * 1024) << pg.dump();
  ASSERT_TRUE(pg["replay_lag_seconds"].is_number()) << pg.dump();
  if (pg["replay_lag_bytes"] == 0)
    {
      EXPECT_EQ(pg["replay_lag_seconds"], 0) << pg.dump();
    }
  EXPECT_EQ(pg["timeline"], (nlohmann::json{{"primary", 1}, {"standby", 1}})) << pg.dump();
  EXPECT_EQ(pg["slot"]["name"], "standby_status_1") << pg.dump();
  EXPECT_EQ(pg["slot"]["active"], true) << pg.dump();
  EXPECT_TRUE(pg["slot"]["retained_wal_bytes"].is_number_integer()) << pg.dump();
  EXPECT_TRUE(pg["measured_at"].is_string()) << pg.dump();
  EXPECT_FALSE(pg.contains("measure_error")) << pg.dump();
  EXPECT_EQ("ok", health(id));
  EXPECT_TRUE(status_text_is_the_object(*standby(id)));

  // Replay paused while the primary writes: the standby falls behind by
  // what it has not replayed (seen once the last figures are a second old).
  ASSERT_TRUE(b.exec("SELECT pg_wal_replay_pause()"));
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1001, 5000)"));
  ASSERT_TRUE(eventually([&] {
    pg = pgsql(id);
    return pg["replay_lag_bytes"].is_number() && pg["replay_lag_bytes"].get<long long>() > 64 * 1024;
  })) << pg.dump();
  EXPECT_TRUE(pg["replay_lag_seconds"].is_number()) << pg.dump();
  EXPECT_GE(pg["replay_lag_seconds"].get<double>(), 0) << pg.dump();
  EXPECT_EQ(pg["streaming"], "streaming") << pg.dump();
  ASSERT_TRUE(b.exec("SELECT pg_wal_replay_resume()"));
  o = act(id, [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  ASSERT_EQ(o.state, "idle") << o.log;
  pg = pgsql_after_action(id);
  ASSERT_TRUE(pg["replay_lag_bytes"].is_number_integer()) << pg.dump();
  EXPECT_LT(pg["replay_lag_bytes"].get<long long>(), 64 * 1024) << pg.dump();

  // A standby whose server takes connections but never answers (stopped
  // with SIGSTOP): the read gives up on it within its limit, names it and
  // still shows what the primary said.
  const pid_t stopped = postmaster(b);
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(kill(stopped, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] {
    pg = pgsql(id);
    return pg.contains("measure_error");
  })) << pg.dump();
  EXPECT_EQ(kill(stopped, SIGCONT), 0);
  const std::string error = pg["measure_error"].get<std::string>();
  EXPECT_NE(error.find("cannot connect to the standby at " + b.address() + ": no answer within 250 ms"),
            std::string::npos)
    << error;
  EXPECT_TRUE(pg["streaming"].is_null()) << pg.dump();
  EXPECT_TRUE(pg["replay_lag_bytes"].is_null()) << pg.dump();
  EXPECT_TRUE(pg["timeline"]["standby"].is_null()) << pg.dump();
  EXPECT_EQ(pg["timeline"]["primary"], 1) << pg.dump();
  EXPECT_TRUE(pg["slot"].is_object()) << pg.dump();
  EXPECT_EQ("standby unreachable", health(id));

  // The primary gone: its address and the cause.
  ASSERT_TRUE(a.stop_fast());
  ASSERT_TRUE(eventually([&] {
    pg = pgsql(id);
    return pg.value("measure_error", std::string()).find("primary") != std::string::npos;
  })) << pg.dump();
  EXPECT_NE(pg["measure_error"].get<std::string>().find("cannot connect to the primary at " + a.address()),
            std::string::npos)
    << pg.dump();
  EXPECT_TRUE(pg["timeline"]["primary"].is_null()) << pg.dump();
  EXPECT_TRUE(pg["slot"].is_null()) << pg.dump();
  EXPECT_EQ("primary unreachable", health(id));
}
