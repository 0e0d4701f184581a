// The replication figures a status read shows: measured at most once a
// second, by one reader at a time, never while the standby is busy; other
// readers answer the last figures at once. Time is injected; a measurement
// that hangs is a gate the test holds shut.

#include "plugins/pgsql/pgsql_replication.h"
#include "standby/standby_status_cache.h"
#include "tests/support/gate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace {

struct Clocks {
  std::atomic<long long> ms{5000};
  std::atomic<time_t> wall{1700000000};   // 2023-11-14T22:13:20Z
};

// A cache on injected clocks whose measurements count themselves and
// answer {"n": count}.
struct Counted {
  Clocks clocks;
  Standby_Status_Cache cache{nlohmann::json{{"n", nullptr}}, [this] { return clocks.ms.load(); },
                           [this] { return clocks.wall.load(); }};
  std::atomic<int> measured{0};
  Standby_Status_Cache::Measure measure = [this] { return nlohmann::json{{"n", ++measured}}; };
};

}  // namespace

TEST(Standby_Status_Cache_Test, MeasuresAtMostOnceASecondAndShowsTheFiguresAge)
{
  Counted c;
  nlohmann::json j = c.cache.read(true, c.measure);
  EXPECT_EQ(j["n"], 1);
  EXPECT_EQ(j["measured_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["measured_age_ms"], 0);

  c.clocks.ms += 999;
  c.clocks.wall += 1;
  j = c.cache.read(true, c.measure);
  EXPECT_EQ(j["n"], 1) << "measured again within a second";
  EXPECT_EQ(j["measured_at"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["measured_age_ms"], 999);

  c.clocks.ms += 1;
  j = c.cache.read(true, c.measure);
  EXPECT_EQ(j["n"], 2);
  EXPECT_EQ(j["measured_at"], "2023-11-14T22:13:21Z");
  EXPECT_EQ(j["measured_age_ms"], 0);
  EXPECT_EQ(c.measured, 2);
}

TEST(Standby_Status_Cache_Test, BusyStandbyIsNeverMeasuredAndAnswersWhatWasLast)
{
  Counted c;
  // Before any measurement: the figures given, with no time.
  nlohmann::json j = c.cache.read(false, c.measure);
  EXPECT_TRUE(j["n"].is_null());
  EXPECT_TRUE(j["measured_at"].is_null());
  EXPECT_TRUE(j["measured_age_ms"].is_null());
  EXPECT_EQ(c.measured, 0);

  c.cache.read(true, c.measure);
  c.clocks.ms += 60000;
  j = c.cache.read(false, c.measure);
  EXPECT_EQ(j["n"], 1);
  EXPECT_EQ(j["measured_age_ms"], 60000);
  EXPECT_EQ(c.measured, 1);
  // Idle again: the old figures are measured anew.
  EXPECT_EQ(c.cache.read(true, c.measure)["n"], 2);
}

TEST(Standby_Status_Cache_Test, ReaderDuringAMeasurementAnswersAtOnce)
{
  Counted c;
  c.cache.read(true, c.measure);
  c.clocks.ms += 2000;

  Gate entered, release;
  std::thread slow([&] {
    nlohmann::json j = c.cache.read(true, [&] {
      entered.open();
      release.wait();   // a server that does not answer
      return nlohmann::json{{"n", 100}};
    });
    EXPECT_EQ(j["n"], 100);
  });
  entered.wait();
  // The figures are due, but another reader measures: no wait, no second
  // measurement, the last figures with their age.
  nlohmann::json j = c.cache.read(true, c.measure);
  EXPECT_EQ(j["n"], 1);
  EXPECT_EQ(j["measured_age_ms"], 2000);
  EXPECT_EQ(c.measured, 1);
  release.open();
  slow.join();
  EXPECT_EQ(c.cache.read(true, c.measure)["n"], 100);
}

TEST(Standby_Status_Cache_Test, InvalidatedFiguresAreMeasuredAtTheNextRead)
{
  Counted c;
  c.cache.read(true, c.measure);
  c.cache.invalidate();
  EXPECT_EQ(c.cache.read(true, c.measure)["n"], 2) << "an action ended: measured although within a second";
  EXPECT_EQ(c.cache.read(true, c.measure)["n"], 2);

  // Invalidated while a measurement runs: its figures may be from before
  // the change, so the next read measures again.
  c.clocks.ms += 1000;
  Gate entered, release;
  std::thread slow([&] {
    c.cache.read(true, [&] {
      entered.open();
      release.wait();
      return nlohmann::json{{"n", 50}};
    });
  });
  entered.wait();
  c.cache.invalidate();
  release.open();
  slow.join();
  EXPECT_EQ(c.cache.read(true, c.measure)["n"], 3);

  // A measurement that found no memory keeps the last figures.
  c.cache.invalidate();
  EXPECT_EQ(c.cache.read(true, [] { return nlohmann::json(); })["n"], 3);
}

TEST(Pgsql_Replication_Test, PositionsAndTheFiguresBeforeAnyMeasurement)
{
  unsigned long long v = 0;
  ASSERT_TRUE(pgsql_replication::lsn_value("16/B374D848", v));
  EXPECT_EQ(v, (0x16ULL << 32) | 0xB374D848ULL);
  ASSERT_TRUE(pgsql_replication::lsn_value("0/0", v));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(pgsql_replication::lsn_value("FFFFFFFF/FFFFFFFF", v));
  EXPECT_EQ(v, ~0ULL);
  for (const char* bad : {"", "/", "1/", "/1", "0x1/0", "1/-2", "1/ 2", "1/2/3", "G/0", "123456789/0", "0/123456789"})
    EXPECT_FALSE(pgsql_replication::lsn_value(bad, v)) << bad;

  const nlohmann::json u = pgsql_replication::unmeasured();
  for (const char* key : {"streaming", "replay_lag_bytes", "replay_lag_seconds", "slot"})
    EXPECT_TRUE(u.at(key).is_null()) << key;
  EXPECT_TRUE(u.at("timeline").at("primary").is_null());
  EXPECT_TRUE(u.at("timeline").at("standby").is_null());
  EXPECT_FALSE(u.contains("measure_error"));
}
