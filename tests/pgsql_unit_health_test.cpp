// The generic health members the PostgreSQL plug-in derives from its own
// replication figures: each figure that can go wrong, one case.

#include "plugins/pgsql/pgsql_health_status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Feeds pgsql_health() a set of replication figures and checks the health word and the lag members
// it writes into info. The with() helper lays changes over a sound baseline, so the outcome of a
// case rests on what it changed.
TEST(Pgsql_Health_Test, EachFigureThatCanGoWrongNamesItsHealth)
{
  const nlohmann::json streaming = {{"streaming", "streaming"}, {"replay_lag_seconds", 0.2},
                                    {"replay_lag_bytes", 4096}};
  auto with = [&](const nlohmann::json& changes) {
    nlohmann::json pg = streaming;
    pg.update(changes);
    return pg;
  };
  struct Case {
    const char* what;
    nlohmann::json pg;
    const char* health;
  };
  // The measure_error cases keep the baseline's good streaming and lag figures, so the error has
  // to win over them, and only its text tells the primary from the standby. The byte case is 65 *
  // 1048576 = 68157440, with the time lag left at 0.2.
  const Case cases[] = {
    {"streaming, little lag", streaming, "ok"},
    {"fenced old primary", with({{"old_primary", "/srv/pg/a"}}), "fenced"},
    {"primary down", with({{"measure_error", "cannot connect to the primary at 127.0.0.1:5432: refused"}}),
     "primary unreachable"},
    {"standby down", with({{"measure_error", "cannot connect to the standby at 127.0.0.1:5433: refused"}}),
     "standby unreachable"},
    {"standby runs as a primary",
     with({{"measure_error", "the standby at 127.0.0.1:5433 is not in recovery: it runs as a primary"}}), "error"},
    {"receiver stopped", with({{"streaming", "stopped"}}), "not streaming"},
    {"catching up", with({{"streaming", "catchup"}}), "not streaming"},
    {"not measured yet", with({{"streaming", nullptr}}), "not streaming"},
    {"behind in time", with({{"replay_lag_seconds", 61}}), "lagging"},
    {"behind in bytes", with({{"replay_lag_bytes", 65 * 1024 * 1024}}), "lagging"},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.what);
      // A new object for each case, so no health is left over from the one before.
      nlohmann::json info = nlohmann::json::object();
      pgsql_health(c.pg, info);
      EXPECT_EQ(c.health, info.value("health", std::string()));
    }

  nlohmann::json info = nlohmann::json::object();
  pgsql_health(streaming, info);
  EXPECT_EQ(0.2, info["lag_seconds"]);
  EXPECT_EQ(4096, info["lag_bytes"]);
  // Not measured: no lag members rather than a made-up zero.
  info = nlohmann::json::object();
  // Here with() sets both keys to null rather than removing them, so this covers null figures, not
  // absent ones.
  pgsql_health(with({{"replay_lag_seconds", nullptr}, {"replay_lag_bytes", nullptr}}), info);
  EXPECT_FALSE(info.contains("lag_seconds"));
  EXPECT_FALSE(info.contains("lag_bytes"));
}

}  // namespace
