// GTID lists as the server prints them: parsing, the distance a replica is
// behind (the lag the status shows) and errant transactions (what an old
// primary holds that the new one never had).
#include "plugins/mariadb/mariadb_gtid.h"

#include <gtest/gtest.h>

namespace {

TEST(Mariadb_Gtid, ParsesListsAndRefusesAnythingElse)
{
  std::vector<mariadb_gtid::Gtid> g;
  ASSERT_TRUE(mariadb_gtid::parse("0-1-10,1-5-3", g));
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1].domain, 1u);
  EXPECT_EQ(g[1].server, 5u);
  EXPECT_EQ(g[1].seq, 3u);
  EXPECT_TRUE(mariadb_gtid::parse("", g));
  EXPECT_TRUE(g.empty());
  EXPECT_TRUE(mariadb_gtid::parse(" 0-1-10,\n1-2-3 ", g));
  EXPECT_EQ(mariadb_gtid::text(g), "0-1-10,1-2-3");
  for (const char* bad : {"0-1", "0-1-2-3", "a-1-2", "0-1-2,", "0-1-2,,0-2-3", "0-1-2'; DROP", "-1-2", "0-4294967296-1"})
    EXPECT_FALSE(mariadb_gtid::parse(bad, g)) << bad;

  // A binlog state ends at the highest sequence number of each domain.
  EXPECT_EQ(mariadb_gtid::position_of("0-1-10,0-2-14,1-5-3,0-3-12"), "0-2-14,1-5-3");
  EXPECT_EQ(mariadb_gtid::position_of(""), "");
  EXPECT_EQ(mariadb_gtid::position_of("0-1"), "");
}

TEST(Mariadb_Gtid, DistanceCountsTransactionsPerDomain)
{
  struct Case {
    const char* primary;
    const char* replica;
    long long distance;
  };
  for (const Case& c : {Case{"0-1-10", "0-1-10", 0}, Case{"0-1-210", "0-1-10", 200},
                        Case{"0-2-15,1-1-4", "0-1-10", 9}, Case{"0-1-10", "", 10},
                        Case{"0-1-10", "0-1-12", 0}, Case{"", "0-1-3", 0}, Case{"x", "0-1-3", -1}})
    EXPECT_EQ(mariadb_gtid::distance(c.primary, c.replica), c.distance) << c.primary << " / " << c.replica;
}

TEST(Mariadb_Gtid, ErrantTransactionsAreWhatTheNewPrimaryNeverHad)
{
  struct Case {
    const char* old_state;
    const char* new_state;
    const char* base;
    std::vector<std::string> ranges;
  };
  for (const Case& c : {
         // The replica had everything and wrote on: nothing errant.
         Case{"0-1-30", "0-1-30,0-2-45", "0-1-10", {}},
         // Four transactions of the old primary after the replica's last.
         Case{"0-1-33", "0-1-29,0-2-31", "0-1-10", {"0-1-30..33"}},
         Case{"0-1-30", "0-1-29", "0-1-10", {"0-1-30"}},
         // A server the new primary never heard of: past the shared base.
         Case{"0-7-12,0-1-20", "0-1-20", "0-1-10", {"0-7-11..12"}},
         // An earlier server's transactions before the copy are shared.
         Case{"0-7-5,0-1-20", "0-1-20", "0-1-10", {}},
         Case{"1-1-4", "0-1-20", "0-1-10", {"1-1-1..4"}},
       })
    {
      std::vector<std::string> ranges;
      ASSERT_TRUE(mariadb_gtid::errant(c.old_state, c.new_state, c.base, ranges));
      EXPECT_EQ(ranges, c.ranges) << c.old_state << " / " << c.new_state;
    }
  std::vector<std::string> ranges;
  EXPECT_FALSE(mariadb_gtid::errant("0-1-x", "0-1-2", "", ranges));
}

}  // namespace
