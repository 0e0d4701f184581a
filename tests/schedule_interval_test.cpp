/*
 * Checks which interval, start and end combinations count as valid, and which times first_time and
 * next_time then pick. Start and end are seconds of the day and the interval is in hours; most
 * absolute times are MIDNIGHT plus an offset, so expectations read as clock times. The series test
 * feeds each result back into next_time, while the later tests state bounds that must hold for
 * many mixes of last and now, out to the limits of time_t.
 */
#include "runtime/schedule_interval.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

const time_t DAY = 86400;
const time_t H = 3600;
const time_t MIDNIGHT = 1699920000;  // 2023-11-14 00:00:00 UTC

TEST(Schedule_Hourly_Interval, validity) {
  struct Case { ACE_UINT32 interval, start, end; bool valid; };
  // The interval may be 1 to 24, start must stay below 86400 and end may reach it. Equal start and
  // end fail at 3600, yet 0 and 0 pass, since that pair stands for the whole day.
  const Case cases[] = {
      {1, 0, 0, true},      {24, 0, 0, true},       {2, 3600, 7200, true}, {2, 79200, 14400, true},
      {1, 86399, 0, true},  {1, 0, 86400, true},    {0, 0, 0, false},      {25, 0, 0, false},
      {1, 86400, 0, false}, {1, 0, 86401, false},   {1, 3600, 3600, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Schedule_Hourly_Interval(c.interval, c.start, c.end).valid(), c.valid)
        << c.interval << " " << c.start << " " << c.end;
}

TEST(Schedule_Hourly_Interval, series) {
  struct Case {
    ACE_UINT32 interval, start, end;
    time_t from;                    // first_time(from, from), then next_time from each result
    std::vector<time_t> expected;   // offsets from MIDNIGHT
  };
  const Case cases[] = {
      // whole day, hourly
      {1, 0, 0, 0, {0, H, 2 * H, 3 * H}},
      {1, 0, 0, 30 * 60, {H, 2 * H}},
      // 08:00 to 18:00 every 4 h: 08, 12, 16, then the next day
      {4, 8 * H, 18 * H, 0, {8 * H, 12 * H, 16 * H, DAY + 8 * H}},
      {4, 8 * H, 18 * H, 16 * H + 1, {DAY + 8 * H}},
      // end is exclusive
      {5, 8 * H, 18 * H, 13 * H + 1, {DAY + 8 * H}},
      // over midnight: 22:00 to 04:00 every 2 h
      {2, 22 * H, 4 * H, 0, {0, 2 * H, 22 * H, DAY, DAY + 2 * H, DAY + 22 * H}},
      {2, 22 * H, 4 * H, 3 * H, {22 * H}},
      // interval longer than the window: once a day
      {24, 6 * H, 0, 6 * H + 1, {DAY + 6 * H, 2 * DAY + 6 * H}},
      {3, 6 * H, 7 * H, 0, {6 * H, DAY + 6 * H}},
      // a window that starts just before midnight
      {1, DAY - 1, 0, 0, {DAY - 1, 2 * DAY - 1}},
  };
  for (const auto& c : cases) {
    Schedule_Hourly_Interval iv(c.interval, c.start, c.end);
    ASSERT_TRUE(iv.valid());
    const time_t from = MIDNIGHT + c.from;
    time_t t = iv.first_time(from, from);
    std::vector<time_t> got;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      got.push_back(t - MIDNIGHT);
      // The slot just found becomes last and now moves one second past it, so a slot can't be
      // returned twice.
      t = iv.next_time(t, t + 1);
    }
    EXPECT_EQ(got, c.expected) << c.interval << " " << c.start << " " << c.end << " from " << c.from;
  }
}

TEST(Schedule_Hourly_Interval, base_after_now_delays_the_first_sync) {
  Schedule_Hourly_Interval iv(1, 0, 0);
  // A base later than now wins: 05:00:01 goes up to 06:00 though now is midnight. The old base
  // below has no effect.
  EXPECT_EQ(iv.first_time(MIDNIGHT + 5 * H + 1, MIDNIGHT), MIDNIGHT + 6 * H);
  EXPECT_EQ(iv.first_time(MIDNIGHT - 10 * DAY, MIDNIGHT + 1), MIDNIGHT + H);
}

TEST(Schedule_Hourly_Interval, never_before_now) {
  const Schedule_Hourly_Interval intervals[] = {
      {1, 0, 0}, {2, 22 * H, 4 * H}, {4, 8 * H, 18 * H}, {24, 23 * H, 0}, {7, 1, 86399}, {1, DAY - 1, 0}};
  // now on both sides of slot and window boundaries, of midnight, and
  // before 1970
  std::vector<time_t> nows;
  for (time_t base : {MIDNIGHT, MIDNIGHT + 4 * H, MIDNIGHT + 8 * H, MIDNIGHT + 18 * H, MIDNIGHT + 22 * H,
                      MIDNIGHT + DAY, MIDNIGHT + DAY - 1, time_t(0), time_t(-DAY)})
    for (time_t d : {-2, -1, 0, 1, 2})
      nows.push_back(base + d);
  const time_t lasts[] = {0, MIDNIGHT - DAY, MIDNIGHT + H, MIDNIGHT + 3 * DAY};
  for (const auto& iv : intervals) {
    for (time_t now : nows) {
      time_t f = iv.first_time(now - 5 * DAY, now);
      EXPECT_GE(f, now);
      // The window's first slot recurs daily, so the wait is at most a day.
      EXPECT_LE(f, now + DAY);
      // Some of these lie after now; the result must then pass last as well.
      for (time_t last : lasts) {
        time_t n = iv.next_time(last, now);
        EXPECT_GE(n, now);
        EXPECT_GT(n, last);
      }
    }
  }
}

TEST(Schedule_Hourly_Interval, extremes_stay_not_before_now) {
  Schedule_Hourly_Interval iv(1, 0, 0);
  const time_t max = std::numeric_limits<time_t>::max();
  const time_t min = std::numeric_limits<time_t>::min();
  EXPECT_GE(iv.first_time(0, max), max);
  // Nothing greater than max fits in time_t, so only the bound on now is asked for.
  EXPECT_GE(iv.next_time(max, max - 1), max - 1);
  EXPECT_GE(iv.first_time(min, min), min);
  Schedule_Hourly_Interval invalid(0, 0, 0);
  // Without a valid interval both calls hand back now, even when last is later.
  EXPECT_EQ(invalid.first_time(0, 1000), 1000);
  EXPECT_EQ(invalid.next_time(5000, 1000), 1000);
}

}  // namespace
