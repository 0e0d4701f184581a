// What an operator sees of PostgreSQL and SQLite standbys in one running
// daemon, through standbyctl alone: the list with its lag column, the events
// as they happen (watch), each standby's history, its status as labelled
// rows, and a submit that names the field another standby already uses.

#include "tests/support/host_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/pgsql_host.h"
#include "tests/support/sqlite_daemon_fixture.h"
#include "tests/support/sqlite_db.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Puts a PostgreSQL pair and a SQLite pair into one daemon and reads the results back through the
// command line client, as text and as JSON. The order of the single test matters: both pairs must
// be idle before the watcher starts, the watcher must be following before the syncs whose events
// it records, and the list, history and status are read last because they describe those syncs.
// The closing refusal relies on the first pair still being registered. The small helpers work on
// whole output lines, so a value is matched in the row of its own standby.
const char PG_ID[] = "0c000000-0000-4000-8000-0000000000c1";
const char LITE_ID[] = "5e0d1f6c-8a2b-4c3d-9e4f-0a1b2c3d4ec2";

// The line of text that begins with start; empty when there is none.
std::string line_of(const std::string& text, const std::string& start)
{
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, start.size(), start) == 0)
      return line;
  return std::string();
}

// The search goes line by line, so part must lie within one line. A last line without its newline
// counts too, which matters for a file that another process is still writing.
bool has_line(const std::string& text, const std::string& part)
{
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(part) != std::string::npos)
      return true;
  return false;
}

// The size test comes first because the subtraction is unsigned: for an empty row and " B" it
// would compute 0 - 2, wrap around and make compare() throw. As it stands, a row that line_of()
// did not find simply fails the expectation.
bool ends_with(const std::string& s, const std::string& end)
{
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

TEST(Pgsql_Sqlite_Operator_Test, ListWatchHistoryAndStatusShowBothKindsOfStandby)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: the clusters run as the OS user postgres";
  Pg_Test_Dir pg;
  ASSERT_TRUE(pg.ready());
  Pg_Cluster a(pg, "a");
  Pg_Cluster b(pg, "b");
  Pg_Cluster c(pg, "c");   // never made: only named
  ASSERT_EQ(a.init(), "");
  ASSERT_EQ(a.start(), "");
  ASSERT_TRUE(a.exec("CREATE TABLE items (i int)"));

  Temp_Dir dir("pgsql_sqlite_operator_test");
  ASSERT_TRUE(dir.ok());
  const std::string data = dir.path() + "/data";
  ASSERT_EQ(0, mkdir(data.c_str(), 0755));
  // The journal mode is kept in the database file itself, so WAL stays in force for later
  // connections.
  sqlite_exec(data + "/shop.db", "PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('a');");

  Host_Process host(dir.path());
  ASSERT_TRUE(write_file(host.path("creators.json"), pgsql_creators(pg)));
  const std::string sqlite_conf = host.path("creators-sqlite.json");
  ASSERT_TRUE(write_file(sqlite_conf, sqlite_daemon::creators_allowing(data)));
  ASSERT_TRUE(host.start({"--creators", sqlite_conf})) << host.stderr_text() << host.log();

  const nlohmann::json pg_def = pgsql_pair_def(PG_ID, "billing", pg, a, "pg-a", b, "pg-b");
  const nlohmann::json lite_def = {
    {"id", LITE_ID},
    {"agent", "standby.sqlite.local"},
    {"name", "shop"},
    {"enabled", true},
    {"source", {{"id", "shop-primary"}, {"host_id", Host_Process::HOST_ID}, {"data_dir", data}, {"name", "shop.db"}}},
    {"target",
     {{"id", "shop-standby"}, {"host_id", Host_Process::HOST_ID}, {"data_dir", data}, {"name", "shop-copy.db"}}},
    {"schedule", {{"type", "on_demand"}}}};
  // The loop goes over pointers because a braced list of the objects themselves would copy both.
  for (const nlohmann::json* d : {&pg_def, &lite_def})
    {
      const std::string file = host.path("def-" + (*d)["name"].get<std::string>() + ".json");
      ASSERT_TRUE(write_file(file, d->dump()));
      Program_Result r = host.ctl({"submit", file});
      ASSERT_EQ(0, r.status) << r.err;
      const std::string id = (*d)["id"];
      // A zero exit status from submit is not enough to go on with: the enable and sync requests
      // below expect standbys whose creation is over.
      ASSERT_TRUE(eventually([&] { return host.state_of(id) == "idle"; })) << host.log();
    }

  // Watching every standby. It follows from its first call on: an enable
  // seen in its output shows it is following.
  const std::string watch_out = host.path("watch.out");
  const pid_t watch = host.start_ctl({"watch", "--timeout", "120"}, watch_out, host.path("watch.err"));
  ASSERT_GT(watch, 0);
  bool following = false;
  // An enable sent before the watcher's first call may never reach its output, so the request is
  // repeated, at most 50 times, until one shows. The definition already has the standby enabled.
  for (int i = 0; i < 50 && !following; ++i)
    {
      ASSERT_EQ(0, host.ctl({"enable", LITE_ID}).status);
      following = eventually([&] { return has_line(read_file(watch_out), "enable succeeded"); }, 50);
    }
  ASSERT_TRUE(following) << read_file(watch_out) << read_file(host.path("watch.err"));

  // Rows written after both standbys were created give each sync something to carry over.
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 1000)"));
  sqlite_exec(data + "/shop.db", "INSERT INTO t VALUES ('b');");
  for (const char* id : {PG_ID, LITE_ID})
    {
      Program_Result r = host.ctl({"sync", id, "--wait"});
      ASSERT_EQ(0, r.status) << r.out << r.err << host.log();
    }
  // Each sync's start and outcome, as they happened.
  for (const char* id : {PG_ID, LITE_ID})
    EXPECT_TRUE(eventually([&] {
      // The watcher writes from its own process, so its line can appear after the waiting sync has
      // returned; hence the polling. The two blanks after the id are part of the expected line.
      return has_line(read_file(watch_out), std::string(id) + "  outcome: sync succeeded (source Primary, target "
                                                              "Standby)");
    })) << read_file(watch_out);
  // One reading is enough for the start events: both outcomes have been seen by now, and a start
  // is written ahead of its outcome.
  const std::string events = read_file(watch_out);
  EXPECT_TRUE(has_line(events, std::string(PG_ID) + "  starting")) << events;
  EXPECT_TRUE(has_line(events, std::string(LITE_ID) + "  starting")) << events;
  // The watcher is ended here instead of running into its own timeout, and then waited for so that
  // no child process is left.
  ASSERT_EQ(0, kill(watch, SIGTERM));
  wait_program(watch);

  // The list: both standbys healthy, each with its lag from the generic
  // members (caught up by the sync): the PostgreSQL one in seconds and
  // bytes, the SQLite one in seconds.
  Program_Result r = host.ctl({"list"});
  ASSERT_EQ(0, r.status) << r.err;
  // LAG has to be the last column, since the row checks below read the lag from the end of the
  // line.
  EXPECT_TRUE(ends_with(line_of(r.out, "ID "), "LAG")) << r.out;
  const std::string pg_row = line_of(r.out, PG_ID);
  const std::string lite_row = line_of(r.out, LITE_ID);
  EXPECT_NE(pg_row.find("billing"), std::string::npos) << r.out;
  EXPECT_NE(pg_row.find("Primary/Standby"), std::string::npos) << r.out;
  EXPECT_NE(pg_row.find(" s, "), std::string::npos) << r.out;
  // Both endings are needed: a row ending in "12 B" passes the first test, while "1.5 KiB" ends in
  // "iB" and passes only the second.
  EXPECT_TRUE(ends_with(pg_row, " B") || ends_with(pg_row, "KiB")) << r.out;
  EXPECT_NE(lite_row.find("succeeded"), std::string::npos) << r.out;
  // The leading blank makes the figure exact: "10.0 s" also ends in "0.0 s", but not in " 0.0 s".
  EXPECT_TRUE(ends_with(lite_row, " 0.0 s")) << r.out;
  EXPECT_NE(pg_row.find(" ok "), std::string::npos) << r.out;
  EXPECT_NE(lite_row.find(" ok "), std::string::npos) << r.out;

  // Measured once the sync's report is made (until then the standby shows
  // the figures it had).
  nlohmann::json all;
  // Output that does not parse gives a discarded value instead of an exception, so it only costs
  // another round. The two times are compared as strings, which orders them correctly only while
  // both are written in the same fixed-width format.
  ASSERT_TRUE(eventually([&] {
    r = host.ctl({"--json", "list"});
    all = nlohmann::json::parse(r.out, nullptr, false);
    if (!all.is_array() || all.size() != 2)
      return false;
    const nlohmann::json& s = all[0]["id"] == PG_ID ? all[0] : all[1];
    return s["plugin"]["pgsql"]["measured_at"].is_string() && s["last_sync"].is_object() &&
           s["plugin"]["pgsql"]["measured_at"] >= s["last_sync"]["ended_at"];
  })) << r.out;
  // The order of the list is not assumed. Both references point into all, which must therefore not
  // be assigned again below.
  const nlohmann::json& pg_status = all[0]["id"] == PG_ID ? all[0] : all[1];
  const nlohmann::json& lite_status = all[0]["id"] == PG_ID ? all[1] : all[0];
  const nlohmann::json figures = pg_status["plugin"]["pgsql"];
  EXPECT_EQ(figures["streaming"], "streaming") << figures.dump();
  ASSERT_TRUE(figures["replay_lag_bytes"].is_number_integer()) << figures.dump();
  // A running primary can write WAL of its own after the sync, so the lag is held below 65536
  // bytes instead of being required to be zero.
  EXPECT_LT(figures["replay_lag_bytes"].get<long long>(), 64 * 1024) << figures.dump();
  EXPECT_TRUE(figures["replay_lag_seconds"].is_number()) << figures.dump();
  // A new cluster starts on timeline 1 and neither side has been promoted. The extra parentheses
  // keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(figures["timeline"], (nlohmann::json{{"primary", 1}, {"standby", 1}})) << figures.dump();
  EXPECT_EQ(figures["slot"]["active"], true) << figures.dump();
  EXPECT_FALSE(lite_status["plugin"].contains("pgsql")) << lite_status.dump();

  // The history of each: newest first.
  for (const char* id : {PG_ID, LITE_ID})
    {
      r = host.ctl({"history", id});
      ASSERT_EQ(0, r.status) << r.err;
      EXPECT_TRUE(has_line(r.out, "sync") && has_line(r.out, "create")) << r.out;
      r = host.ctl({"--json", "history", id});
      ASSERT_EQ(0, r.status) << r.err;
      nlohmann::json h = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(h.is_object() && h["entries"].is_array() && !h["entries"].empty()) << r.out;
      EXPECT_EQ(h["entries"][0]["type"], "sync") << r.out;
      EXPECT_EQ(h["entries"][0]["result"], "succeeded") << r.out;
      // The enables sent to the SQLite standby fall between its creation and its sync, so they
      // disturb neither end of the list.
      EXPECT_EQ(h["entries"].back()["type"], "create") << r.out;
    }

  // The status as labelled rows, nested members included, never JSON.
  r = host.ctl({"status", PG_ID});
  ASSERT_EQ(0, r.status) << r.err;
  // A nested member is named by its path, so primary inside timeline becomes
  // "pgsql.timeline.primary". The trailing blank ends the label, so a longer name with the same
  // beginning does not match.
  for (const char* label : {"pgsql.streaming ", "pgsql.replay_lag_bytes ", "pgsql.replay_lag_seconds ",
                            "pgsql.timeline.primary ", "pgsql.timeline.standby ", "pgsql.slot.name ",
                            "pgsql.slot.active ", "pgsql.slot.retained_wal_bytes ", "pgsql.measured_at "})
    EXPECT_FALSE(line_of(r.out, label).empty()) << label << " in\n" << r.out;
  EXPECT_NE(line_of(r.out, "pgsql.streaming ").find("streaming"), std::string::npos) << r.out;
  EXPECT_NE(line_of(r.out, "pgsql.slot.active ").find("true"), std::string::npos) << r.out;
  r = host.ctl({"status", LITE_ID});
  ASSERT_EQ(0, r.status) << r.err;
  // r still holds the SQLite answer; only the PostgreSQL status is asked for again.
  for (const Program_Result& shown : {host.ctl({"status", PG_ID}), r})
    {
      EXPECT_EQ(shown.out.find('{'), std::string::npos) << shown.out;
      EXPECT_EQ(shown.out.find('['), std::string::npos) << shown.out;
    }

  // Another pair cloning into the first one's standby: refused, naming the
  // field.
  nlohmann::json claim = pgsql_pair_def("claim", "claim", pg, c, "pg-c", b, "pg-b2");
  // A fresh port leaves the data directory as the one target field in conflict with the first
  // pair; a shared address could add a second error and break the count below.
  claim["target"]["address"] = "127.0.0.1:" + std::to_string(pg_free_port());
  ASSERT_TRUE(write_file(host.path("claim.json"), claim.dump()));
  r = host.ctl({"--json", "submit", host.path("claim.json")});
  EXPECT_EQ(1, r.status) << r.out << r.err;
  // With --json the refusal is read from standard output, although the command itself ends with
  // status 1.
  nlohmann::json refusal = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(refusal.is_object()) << r.out;
  const nlohmann::json errors = refusal["error"]["data"]["errors"];
  ASSERT_TRUE(errors.is_array() && errors.size() == 1) << r.out;
  EXPECT_EQ(errors[0]["path"], "target.data_dir") << r.out;
  EXPECT_NE(errors[0]["message"].get<std::string>().find(std::string("is already used by standby ") + PG_ID),
            std::string::npos)
    << r.out;
  // A refused definition must leave no standby behind under its id.
  EXPECT_TRUE(host.status("claim").is_null());
  EXPECT_EQ(0, host.stop());
}
