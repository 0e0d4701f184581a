// docs/definition.md is what operators copy from: its examples must read as
// definitions the reference plug-ins accept, and its schedule table must say
// what the schedule really does.

#include "plugins/pgsql/pgsql_settings.h"
#include "runtime/schedule_interval.h"
#include "standby/standby_def.h"
#include "tests/support/minimal_standby.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks docs/definition.md against the code by reading the document and running what it says.
// doc_text() supplies the text, json_blocks() cuts out and parses the fenced examples, and
// example() turns one of them into a definition for the first test to load. The second test
// matches table rows by regex, builds a Schedule_Hourly_Interval from each and compares the listed
// times with what day_of_syncs() gets by stepping the schedule through one day. A document that
// cannot be opened reads as empty text, so both tests then fail on their counts, 3 examples and 5
// rows.
std::string doc_text()
{
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/../docs/definition.md");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every ```json block of the document, parsed.
std::vector<nlohmann::json> json_blocks(const std::string& text)
{
  std::vector<nlohmann::json> out;
  // The body ends at the first backtick, so an example with a backtick inside it would not match
  // and would be missing from the result.
  const std::regex block("```json\n([^`]*)```");
  for (std::sregex_iterator it(text.begin(), text.end(), block), end; it != end; ++it)
    out.push_back(nlohmann::json::parse((*it)[1].str()));
  return out;
}

Standby_Def_var example(const std::string& agent)
{
  // The first block of an agent wins; with none, the empty var returned below lets the caller's
  // ASSERT_TRUE stop the test.
  for (const nlohmann::json& j : json_blocks(doc_text()))
    if (j.value("agent", std::string()) == agent)
      return read_standby_def(j);
  return Standby_Def_var();
}

time_t at(int day, int h, int m)
{
  return day * 86400 + h * 3600 + m * 60;
}

// The sync times of one UTC day (day 10 of the epoch), in the order the
// window runs from its start (a window over midnight lists its evening first).
std::string day_of_syncs(const Schedule_Hourly_Interval& interval)
{
  std::vector<time_t> times;
  // The loop ends only because next_time() moves past t. The bound leaves out midnight of day 11,
  // which would print as a second 00:00.
  for (time_t t = interval.first_time(0, at(10, 0, 0)); t < at(11, 0, 0); t = interval.next_time(t, t + 1))
    times.push_back(t % 86400);
  const time_t start = interval.start();
  // Sorts by seconds since the window's start, wrapped at a day: with a start of 22:00 (79200),
  // 23:00 gives 3600 and 01:00 gives 10800, so 23:00 comes first.
  std::sort(times.begin(), times.end(),
            [&](time_t a, time_t b) { return (a - start + 86400) % 86400 < (b - start + 86400) % 86400; });
  std::string out;
  for (time_t t : times)
    {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(t / 3600), static_cast<int>(t % 3600 / 60));
      out += out.empty() ? "" : ", ";
      out += buf;
    }
  return out;
}

TEST(Definition_Doc_Test, ExamplesAreAcceptedByThePlugins)
{
  ASSERT_EQ(3u, json_blocks(doc_text()).size());

  Standby_Def_var sqlite = example("standby.sqlite.local");
  ASSERT_TRUE(sqlite);
  EXPECT_EQ("0a000000-0000-4000-8000-00000000000a", sqlite->id());
  EXPECT_EQ("/srv/db", sqlite->source().data_dir);
  EXPECT_EQ("orders-standby.db", sqlite->target().name);
  ASSERT_EQ(Standby_Def::Schedule::TYPE_HOURLY, sqlite->schedule().type);
  Schedule_Hourly_Interval every_four(sqlite->schedule().interval, sqlite->schedule().start, sqlite->schedule().end);
  ASSERT_TRUE(every_four.valid());
  EXPECT_EQ("02:00, 06:00, 10:00, 14:00, 18:00, 22:00", day_of_syncs(every_four));

  Standby_Def_var pg = example("standby.pgsql.stream");
  ASSERT_TRUE(pg);
  EXPECT_EQ(Standby_Def::Schedule::TYPE_CONTINUOUS, pg->schedule().type);
  std::vector<std::string> words = {"-r", "/srv/postgresql"};
  std::vector<char*> argv = {&words[0][0], &words[1][0], nullptr};
  Pgsql_Creator_Conf conf;
  std::string why;
  ASSERT_TRUE(conf.parse(2, argv.data(), why)) << why;
  Pgsql_Settings s;
  ASSERT_TRUE(Pgsql_Settings::load(*pg, conf, s, why)) << why;
  EXPECT_EQ("replicator", s.role);
  EXPECT_EQ("/var/lib/postgresql/.pgpass", s.passfile);
  EXPECT_EQ(120, s.timeout);
  EXPECT_EQ("127.0.0.1:5433", s.target.address());

  // The pair across two hosts: the same settings, each side on its host.
  Standby_Def_var two;
  // Picked by id, as example() would return only the first block of an agent.
  for (const nlohmann::json& j : json_blocks(doc_text()))
    if (j.value("id", std::string()) == "0d000000-0000-4000-8000-00000000000d")
      two = read_standby_def(j);
  ASSERT_TRUE(two);
  EXPECT_EQ("host-a", two->source().host_id);
  EXPECT_EQ("host-b", two->target().host_id);
  Pgsql_Settings across;
  ASSERT_TRUE(Pgsql_Settings::load(*two, conf, across, why)) << why;
  EXPECT_EQ("10.77.0.2:5432", across.target.address());
  EXPECT_EQ("/srv/postgresql/b", across.target.data_dir);
}

// The rows "| interval | start | end | syncs each day at |" of the hourly table.
TEST(Definition_Doc_Test, HourlyTableSaysWhatTheScheduleDoes)
{
  const std::string text = doc_text();
  // Group 1 is the interval, 2 to 5 are the hours and minutes of start and end, 6 is the times. A
  // list of times takes its trailing space along, which is why want is trimmed below.
  const std::regex row(R"(\| (\d+) \| (\d\d):(\d\d):00 \| (\d\d):(\d\d):00 \| ([0-9:, ]+|every full hour|once a day at \d\d:\d\d)[ (|])");
  int rows = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), row), last; it != last; ++it, ++rows)
    {
      const std::smatch& m = *it;
      const ACE_UINT32 interval = static_cast<ACE_UINT32>(std::stoul(m[1]));
      const ACE_UINT32 start = static_cast<ACE_UINT32>(std::stoul(m[2]) * 3600 + std::stoul(m[3]) * 60);
      const ACE_UINT32 end = static_cast<ACE_UINT32>(std::stoul(m[4]) * 3600 + std::stoul(m[5]) * 60);
      Schedule_Hourly_Interval s(interval, start, end);
      ASSERT_TRUE(s.valid()) << m[0];
      std::string want = m[6];
      want.erase(want.find_last_not_of(' ') + 1);
      if (want == "every full hour")
        {
          // Spelled out from 00:00 to 23:00. day_of_syncs() lists from the window's start, so a
          // row with these words and a start of 08:00 would not match.
          want.clear();
          for (int h = 0; h < 24; ++h)
            want += (h ? ", " : "") + std::string(h < 10 ? "0" : "") + std::to_string(h) + ":00";
        }
      else if (want.rfind("once a day at ", 0) == 0)
        want = want.substr(14);
      const std::string got = day_of_syncs(s);
      EXPECT_EQ(want, got) << m[0];
    }
  // A row the regex does not match is skipped in silence; the count catches it.
  EXPECT_EQ(5, rows);
}

}  // namespace
