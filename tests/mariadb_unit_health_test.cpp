// The generic health members the MariaDB plug-in derives from its own
// replication figures: each figure that can go wrong, one case.

#include "plugins/mariadb/mariadb_health_status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Feeds sets of replication figures and limits to mariadb_health() and checks the members it
// writes into an info object. The cases start from one healthy set and overlay just the figures
// that differ, so each shows what a single fault, or two competing ones, leads to. After them come
// the lag members, copied when measured and left out when null, and then limits other than the
// defaults.
TEST(Mariadb_Health_Test, EachFigureThatCanGoWrongNamesItsHealth)
{
  const nlohmann::json replicating = {{"io_running", "Yes"}, {"sql_running", "Yes"}, {"lag_transactions", 3},
                                      {"seconds_since_heard", 1}, {"last_io_error", nullptr}};
  // Works on a copy, so the healthy set stays as it is. A null given here replaces the figure and
  // does not remove the member.
  auto with = [&](const nlohmann::json& changes) {
    nlohmann::json m = replicating;
    m.update(changes);
    return m;
  };
  Mariadb_Health_Limits limits;   // 1000 transactions, 10 s
  struct Case {
    const char* what;
    nlohmann::json m;
    const char* health;
  };
  // The limits are inclusive: 1000 transactions and 10 s are still ok, 1001 or 11 s is lagging.
  // Fenced wins over a measuring error, and an unreachable primary over an unreachable standby
  // even when the message names the standby first. The health depends on the wording of
  // measure_error, so a changed message there can change the result here.
  const Case cases[] = {
    {"replicating, a little behind", replicating, "ok"},
    {"at the limits", with({{"lag_transactions", 1000}, {"seconds_since_heard", 10}}), "ok"},
    {"fenced old primary", with({{"old_primary", "the old primary 127.0.0.1:3306 (/srv/mysql/a) is stopped"}}),
     "fenced"},
    {"fenced, and the standby down too",
     with({{"old_primary", "the old primary ..."}, {"measure_error", "cannot connect to the standby at /x: gone"}}),
     "fenced"},
    {"primary down", with({{"measure_error", "cannot connect to the primary at /srv/mysql/a.sock: refused"}}),
     "primary unreachable"},
    {"standby down", with({{"measure_error", "cannot connect to the standby at /srv/mysql/b.sock: refused"}}),
     "standby unreachable"},
    {"both down",
     with({{"measure_error", "cannot connect to the standby at /b.sock: x; cannot connect to the primary at /a.sock: y"}}),
     "primary unreachable"},
    {"no replication on the standby", with({{"measure_error", "the standby at 127.0.0.1:3307 does not replicate"}}),
     "error"},
    {"primary read-only",
     with({{"measure_error", "the primary at 127.0.0.1:3306 is read-only: no server of the pair takes writes"}}),
     "error"},
    {"option file unreadable", with({{"measure_error", "the standby: cannot read /srv/mysql/b.cnf"}}), "error"},
    {"IO thread connecting", with({{"io_running", "Connecting"}, {"last_io_error", "2003: cannot connect"}}),
     "not streaming"},
    {"SQL thread stopped on an error", with({{"sql_running", "No"}, {"last_sql_error", "1062: Duplicate entry"}}),
     "not streaming"},
    {"not measured yet", with({{"io_running", nullptr}, {"sql_running", nullptr}}), "not streaming"},
    {"behind in transactions", with({{"lag_transactions", 1001}}), "lagging"},
    {"silent for too long", with({{"seconds_since_heard", 11}}), "lagging"},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.what);
      nlohmann::json info = nlohmann::json::object();
      mariadb_health(c.m, limits, info);
      // A missing health reads as an empty string and fails the comparison instead of throwing.
      EXPECT_EQ(c.health, info.value("health", std::string()));
    }

  // The lags are the plug-in's own figures, never Seconds_Behind_Master.
  nlohmann::json info = nlohmann::json::object();
  // The 42 s of silence exceed the limit of 10 and make it lagging; 200 transactions are below
  // 1000, and the 0 of the server's own figure changes nothing.
  mariadb_health(with({{"Seconds_Behind_Master", 0}, {"lag_transactions", 200}, {"seconds_since_heard", 42}}), limits,
                 info);
  EXPECT_EQ(200, info["lag_transactions"]);
  EXPECT_EQ(42, info["lag_seconds"]);
  EXPECT_EQ("lagging", info["health"]);
  // Not measured: no lag members rather than a made-up zero.
  info = nlohmann::json::object();
  // With both threads running, figures that are null do not count as a lag.
  mariadb_health(with({{"lag_transactions", nullptr}, {"seconds_since_heard", nullptr}}), limits, info);
  EXPECT_FALSE(info.contains("lag_transactions"));
  EXPECT_FALSE(info.contains("lag_seconds"));
  EXPECT_EQ("ok", info["health"]);

  // The definition's limits: a switch's max_lag_transactions, and a few
  // heartbeat periods of silence.
  limits.transactions = 10;
  // A period of 30 s gives 90, three periods; a period of 1 s gives 10 and not 3, so short periods
  // do not make the limit too tight.
  limits.silent_seconds = Mariadb_Health_Limits::heard_limit(30);
  EXPECT_EQ(90, limits.silent_seconds);
  EXPECT_EQ(10, Mariadb_Health_Limits::heard_limit(1));
  info = nlohmann::json::object();
  // The 60 s are within the 90 allowed, so only the transactions, 11 against 10, can cause this
  // result.
  mariadb_health(with({{"lag_transactions", 11}, {"seconds_since_heard", 60}}), limits, info);
  EXPECT_EQ("lagging", info["health"]);
  info = nlohmann::json::object();
  // At the limit of 10 again ok, and 60 s of silence pass although the default of 10 s would call
  // them lagging.
  mariadb_health(with({{"lag_transactions", 10}, {"seconds_since_heard", 60}}), limits, info);
  EXPECT_EQ("ok", info["health"]);
}

}  // namespace
