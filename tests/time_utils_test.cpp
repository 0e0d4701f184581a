/*
 * Checks the conversions between time_t values and ISO 8601 text, and between counts of seconds
 * and duration texts, mostly from tables of inputs and expected outcomes. Values that format are
 * parsed back and must return to where they began, so writer and reader are held to one format.
 * The rejection tables seed the output with 777 before each parse, which also pins that a failed
 * parse leaves the caller's value alone.
 */
#include "runtime/relative_time.h"
#include "runtime/time_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

TEST(Time_Utils, formats_utc) {
  struct Case { time_t t; const char* text; };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00"},
      {951782400, "2000-02-29 00:00:00"},
      {1700000000, "2023-11-14 22:13:20"},
      {-1, "1969-12-31 23:59:59"},
      {253402300799, "9999-12-31 23:59:59"},
      // years before 1000 keep four digits, or the text would not read back
      {-31614853500, "0968-03-01 08:15:00"},
      {-62135596800, "0001-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    char buf[32];
    // The result is the text's length without the terminating null, 19 for these rows.
    EXPECT_EQ(POSIX_Time_To_ISO8601(c.t, buf, sizeof buf), std::strlen(c.text));
    EXPECT_STREQ(buf, c.text);
    // No row has the value 12345, so a parser that returns true without storing anything fails the
    // comparison below.
    time_t back = 12345;
    ASSERT_TRUE(iso8601_to_posix_time(buf, std::strlen(buf), back)) << buf;
    EXPECT_EQ(back, c.t) << buf;
  }
}

TEST(Time_Utils, local_follows_time_zone) {
  char buf[32];
  setenv("TZ", "UTC+2", 1);  // POSIX sign: two hours behind UTC
  tzset();
  EXPECT_GT(POSIX_Time_To_ISO8601_Local(0, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "1969-12-31 22:00:00");
  // TZ belongs to the whole process and tzset caches it, so the variable is removed and the cache
  // refreshed before another test formats local time.
  unsetenv("TZ");
  tzset();
}

TEST(Time_Utils, formatting_failures_give_zero) {
  // Eight bytes cannot hold the 19 characters and their null; the answer is 0, not the length of a
  // shortened text.
  char small[8];
  EXPECT_EQ(POSIX_Time_To_ISO8601(0, small, sizeof small), 0u);
  EXPECT_EQ(POSIX_Time_To_ISO8601(0, nullptr, 32), 0u);
  EXPECT_EQ(POSIX_Time_To_ISO8601_Local(0, small, 0), 0u);
}

TEST(Time_Utils, iso_accepts_t_and_z_forms) {
  // The three spellings name one instant: neither the T nor the Z shifts the time.
  for (const char* text : {"2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20Z"}) {
    time_t t = 0;
    EXPECT_TRUE(iso8601_to_posix_time(text, std::strlen(text), t)) << text;
    EXPECT_EQ(t, 1700000000) << text;
  }
}

TEST(Time_Utils, iso_rejects) {
  // The rows "+023-01-01 00:00:00" and "2023-1-011 00:00:00" have the right length of 19, so only
  // a check of each digit position refuses them. 2023-02-29 fails because 2023 is no leap year,
  // while 2000-02-29 passes in formats_utc.
  const char* cases[] = {
      "",
      "2023-11-14",
      "2023-11-14 22:13:2",
      "2023-11-14 22:13:20 ",
      "2023-11-14 22:13:20x",
      "2023-11-14 22:13:20ZZ",
      " 2023-11-14 22:13:20",
      "2023/11/14 22:13:20",
      "2023-11-14_22:13:20",
      "2023-13-01 00:00:00",
      "2023-00-01 00:00:00",
      "2023-04-31 00:00:00",
      "2023-02-29 00:00:00",
      "2023-01-00 00:00:00",
      "2023-01-01 24:00:00",
      "2023-01-01 00:60:00",
      "2023-01-01 00:00:60",
      "2023-01-01 0a:00:00",
      "+023-01-01 00:00:00",
      "2023-1-011 00:00:00",
  };
  for (const char* text : cases) {
    time_t t = 777;
    EXPECT_FALSE(iso8601_to_posix_time(text, std::strlen(text), t)) << '"' << text << '"';
    EXPECT_EQ(t, 777);
  }
  time_t t = 0;
  EXPECT_FALSE(iso8601_to_posix_time(nullptr, 19, t));
  // The length counts: a valid text followed by bytes beyond len is fine,
  // a len that cuts it is not.
  const char* longer = "2000-02-29 00:00:00trailing";
  EXPECT_TRUE(iso8601_to_posix_time(longer, 19, t));
  EXPECT_FALSE(iso8601_to_posix_time(longer, 18, t));
}

TEST(Relative_Time, texts) {
  struct Case { ACE_UINT32 seconds; const char* short_text; const char* long_text; };
  // The short form lets the hours grow past a day, the long form splits days off. UINT32_MAX is
  // 49710 * 86400 + 23295, and 23295 seconds are 06:28:15; in the short form the hours are 49710 *
  // 24 + 6 = 1193046.
  const Case cases[] = {
      {0, "00:00:00", "0d 00:00:00"},
      {59, "00:00:59", "0d 00:00:59"},
      {5400, "01:30:00", "0d 01:30:00"},
      {86399, "23:59:59", "0d 23:59:59"},
      {86400, "24:00:00", "1d 00:00:00"},
      {359999, "99:59:59", "4d 03:59:59"},
      {360000, "100:00:00", "4d 04:00:00"},
      {UINT32_MAX, "1193046:28:15", "49710d 06:28:15"},
  };
  for (const auto& c : cases) {
    char buf[RELATIVE_TIME_BUFSIZE];
    EXPECT_EQ(seconds_to_relative_time(c.seconds, buf, false), buf);
    EXPECT_STREQ(buf, c.short_text);
    EXPECT_EQ(seconds_to_relative_time(c.seconds, buf, true), buf);
    EXPECT_STREQ(buf, c.long_text);
  }
}

TEST(Relative_Time, round_trips) {
  const ACE_UINT32 values[] = {0, 1, 59, 60, 3599, 3600, 86399, 86400, 86401, 1000000,
                               UINT32_MAX / 2, UINT32_MAX - 86400, UINT32_MAX - 1, UINT32_MAX};
  for (ACE_UINT32 v : values) {
    for (bool long_form : {false, true}) {
      char buf[RELATIVE_TIME_BUFSIZE];
      // With no null left in the buffer, the strlen check below depends on the terminator the
      // formatter writes.
      std::memset(buf, 'x', sizeof buf);
      seconds_to_relative_time(v, buf, long_form);
      ASSERT_LT(std::strlen(buf), RELATIVE_TIME_BUFSIZE);
      ACE_UINT32 back = 12345;
      ASSERT_TRUE(relative_time_to_seconds(buf, std::strlen(buf), back)) << buf;
      EXPECT_EQ(back, v) << buf;
    }
  }
}

TEST(Relative_Time, rejects) {
  // The overflow rows sit just past the limit: 1193046:28:16 is 4294967296 seconds, which would
  // wrap to 0 in 32 bits. The day count 4294967296 would wrap to 0 by itself, before it is
  // multiplied.
  const char* cases[] = {
      "",
      "0",
      "1:00:00",            // one hour digit
      "01:0:00",
      "01:00:0",
      "01:60:00",
      "01:00:60",
      "01:00:00 ",
      " 01:00:00",
      "01:00:00:00",
      "-01:00:00",
      "+01:00:00",
      "01:00",
      "1d 24:00:00",        // hours of a day in the long form
      "1d 1:00:00",
      "1d01:00:00",
      "1d  01:00:00",
      "d 01:00:00",
      "1193046:28:16",      // one past 32 bits
      "1193047:00:00",
      "49710d 06:28:16",
      "49711d 00:00:00",
      "99999999999999999999:00:00",
      "4294967296d 00:00:00",
      "01:00:00x",
      "01h",
  };
  for (const char* text : cases) {
    ACE_UINT32 s = 777;
    EXPECT_FALSE(relative_time_to_seconds(text, std::strlen(text), s)) << '"' << text << '"';
    EXPECT_EQ(s, 777u);
  }
  ACE_UINT32 s = 0;
  EXPECT_FALSE(relative_time_to_seconds(nullptr, 8, s));
  // Seven bytes leave "01:00:0", which lacks a digit of the seconds.
  EXPECT_FALSE(relative_time_to_seconds("01:00:00", 7, s));
  EXPECT_TRUE(relative_time_to_seconds("01:00:00zzz", 8, s));
  EXPECT_EQ(s, 3600u);
}

}  // namespace
