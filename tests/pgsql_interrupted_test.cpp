// The daemon really killed in the middle of a switch or an activation, at
// named points the test holds (a wrapper around pg_ctl), then started
// again: it comes back to exactly one primary, shown truly, having
// finished or undone the action by itself, with no tool left running.

#include "tests/support/host_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/pg_tool_holds.h"
#include "tests/support/pgsql_host.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

namespace {

const char ID[] = "pair";
const char IN_RECOVERY[] = "SELECT pg_is_in_recovery()";
const char ROWS[] = "SELECT count(*) FROM items";

bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Live processes whose command line names `text` (the wrappers and tools
// run from the holds' directory).
int processes_naming(const std::string& text)
{
  int n = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr)
    return -1;
  while (struct dirent* e = readdir(d))
    {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0 || pid == getpid())
        continue;
      std::ifstream stat_file("/proc/" + std::string(e->d_name) + "/stat");
      std::string stat;
      std::getline(stat_file, stat);
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
        continue;
      std::ifstream cmd_file("/proc/" + std::string(e->d_name) + "/cmdline");
      std::string cmd((std::istreambuf_iterator<char>(cmd_file)), std::istreambuf_iterator<char>());
      if (cmd.find(text) != std::string::npos)
        ++n;
    }
  closedir(d);
  return n;
}

// A client writing rows to a primary, one commit at a time, until the
// primary stops taking them; the rows whose commit was acknowledged.
class Writer {
public:
  Writer(const Pg_Cluster& primary, int first) : _first(first)
  {
    _thread = std::thread([this, &primary] {
      Pgsql_Connection c;
      if (!c.open(primary.endpoint()))
        return;
      for (int i = _first; !_stop && i < _first + 1000000; ++i)
        {
          if (!c.query("INSERT INTO items VALUES ($1)", {std::to_string(i)}))
            return;
          ++_acked;
        }
    });
  }
  ~Writer() { stop(); }
  // Ends it (it ends by itself when its primary stops); how many rows were
  // acknowledged, all from `first` on.
  int stop()
  {
    _stop = true;
    if (_thread.joinable())
      _thread.join();
    return _acked;
  }
  int first() const { return _first; }

private:
  int _first;
  std::atomic<bool> _stop{false};
  std::atomic<int> _acked{0};
  std::thread _thread;
};

}  // namespace

class Pgsql_Interrupted_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: the clusters run as the OS user postgres";
    ASSERT_TRUE(pg.ready());
    ASSERT_TRUE(holds.ready());
    ASSERT_EQ(a.init(), "");
    ASSERT_EQ(a.start(), "");
    ASSERT_TRUE(a.exec("CREATE TABLE items (i int PRIMARY KEY)"));
    nlohmann::json creators = nlohmann::json::array();
    creators.push_back({{"agent", "standby.pgsql.stream"},
                        {"dll", std::string(TEST_LIB_DIR) + "/libstandby_pgsql.so"},
                        {"init", "make_pgsql_standby_creator"},
                        {"params", "-r " + pg.path() + " -t 60 -b " PG_TEST_BIN_DIR " -b " + holds.bin_dir()}});
    ASSERT_TRUE(write_file(host.path("creators.json"), creators.dump()));
    ASSERT_TRUE(host.start()) << host.stderr_text() << host.log();
    forward = pgsql_pair_def(ID, "pair", pg, a, "pg-a", b, "pg-b");
    forward["options"]["bin_dir"] = holds.bin_dir();
    backward = forward;
    std::swap(backward["source"], backward["target"]);
    ASSERT_TRUE(submit(forward));
    ASSERT_TRUE(eventually([&] { return host.state_of(ID) == "idle"; })) << host.log();
    ASSERT_EQ(b.value(IN_RECOVERY), "t");
  }

  bool submit(const nlohmann::json& def)
  {
    const std::string file = host.path("def.json");
    return write_file(file, def.dump()) && host.ctl({"submit", file}).status == 0;
  }

  // Starts `action` with standbyctl (not waited for), waits until the hold
  // `name` is reached, writes `rows` more rows on the primary before when
  // asked, and kills the daemon there.
  // With `writes_to`, a writer commits rows there meanwhile; they are
  // counted into `rows`.
  void kill_at(const std::string& action, const std::string& name, const Pg_Cluster* writes_to = nullptr)
  {
    std::unique_ptr<Writer> writer;
    if (writes_to != nullptr)
      {
        writer.reset(new Writer(*writes_to, 1000000 * ++writers));
        ASSERT_TRUE(eventually([&] { return writes_to->value("SELECT count(*) FROM items WHERE i >= " +
                                                             std::to_string(writer->first())) != "0"; }));
      }
    const pid_t ctl = host.start_ctl({action, ID}, host.path("ctl.out"), host.path("ctl.err"));
    ASSERT_GT(ctl, 0);
    ASSERT_TRUE(holds.reached(name)) << host.log();
    if (writer)
      {
        // The old primary has stopped (or is stopping): the writer is refused.
        const int acked = writer->stop();
        rows += acked;
        last_writer = {writer->first(), acked};
      }
    ASSERT_EQ(0, kill(host.pid(), SIGKILL));
    EXPECT_EQ(128 + SIGKILL, host.stop(SIGKILL));
    wait_program(ctl);
    holds.release(name);
    // The wrapper holding the point died with the daemon, and with it
    // every tool it had started.
    EXPECT_TRUE(eventually([&] { return processes_naming(holds.bin_dir()) == 0; }));
    ASSERT_TRUE(host.start()) << host.stderr_text() << host.log();
  }

  // Exactly one of the two answers as a primary; it is `primary`, and it
  // holds every row written before.
  void one_primary(Pg_Cluster& primary, Pg_Cluster& standby, const std::string& expected)
  {
    EXPECT_EQ(primary.value(IN_RECOVERY), "f") << host.log();
    EXPECT_NE(standby.value(IN_RECOVERY), "f") << host.log();
    EXPECT_EQ(primary.value(ROWS), expected);
    if (last_writer.second > 0)
      {
        // Every acknowledged commit is on the one primary.
        EXPECT_EQ(primary.value("SELECT count(*) FROM items WHERE i >= " + std::to_string(last_writer.first) +
                                " AND i < " + std::to_string(last_writer.first + last_writer.second)),
                  std::to_string(last_writer.second));
      }
    EXPECT_EQ(processes_naming(holds.bin_dir()), 0);
  }
  std::string total() const { return std::to_string(rows); }

  std::string interrupted() const
  {
    nlohmann::json st = host.status(ID);
    return st.is_object() && st.contains("pgsql") ? st["pgsql"].value("interrupted", std::string()) : std::string();
  }

  Pg_Test_Dir pg;
  Pg_Tool_Holds holds{pg};
  Pg_Cluster a{pg, "a"};
  Pg_Cluster b{pg, "b"};
  Temp_Dir dir{"pgsql_interrupted_test"};
  Host_Process host{dir.path()};
  nlohmann::json forward, backward;
  long rows = 0;                          // written so far
  int writers = 0;
  std::pair<int, int> last_writer{0, 0};  // first row, rows acknowledged
};

TEST_F(Pgsql_Interrupted_Test, ASwitchCutShortIsFinishedOrUndoneAtTheNextStart)
{
  // Killed between the old primary's stop and the promotion: the standby
  // had replayed past the stop's checkpoint, so the switch is finished.
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 100)"));
  rows = 100;
  holds.hold("promote", " promote -D " + b.data_dir() + " ", false);
  kill_at("switch", "promote", &a);
  one_primary(b, a, total());
  EXPECT_EQ(host.state_of(ID), "idle");
  nlohmann::json st = host.status(ID);
  EXPECT_EQ(st["source"].value("role", std::string()), "Standby") << st.dump();
  EXPECT_EQ(st["target"].value("role", std::string()), "Primary") << st.dump();
  EXPECT_NE(interrupted().find("finished"), std::string::npos) << st.dump() << host.log();
  EXPECT_NE(read_file(host.path("alerts.jsonl")).find("\"interrupted\":true"), std::string::npos);
  EXPECT_EQ(a.value(IN_RECOVERY), "t");
  // The history reports the switch the daemon died in, with what the start
  // found and did.
  const std::string history = host.ctl({"--json", "history", ID}).out;
  EXPECT_NE(history.find("interrupted: the daemon stopped during the switch"), std::string::npos) << history;
  EXPECT_NE(history.find("finished: " + b.address() + " is the primary"), std::string::npos) << history;

  // Killed after the promotion, before it was recorded: the record is not
  // trusted over pg_control; the switch is finished.
  ASSERT_TRUE(submit(backward));
  ASSERT_TRUE(b.exec("INSERT INTO items SELECT generate_series(101, 200)"));
  rows += 100;
  holds.hold("promoted", " promote -D " + a.data_dir() + " ", true);
  kill_at("switch", "promoted", &b);
  one_primary(a, b, total());
  st = host.status(ID);
  EXPECT_EQ(st["source"].value("role", std::string()), "Standby") << st.dump();
  EXPECT_EQ(st["target"].value("role", std::string()), "Primary") << st.dump();
  EXPECT_EQ(b.value(IN_RECOVERY), "t");

  // Killed once the old primary had started as a standby, before that was
  // recorded: it streams from the new primary and is taken as the standby.
  ASSERT_TRUE(submit(forward));
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(201, 300)"));
  rows += 100;
  holds.hold("following", " start -D " + a.data_dir() + " ", true);
  kill_at("switch", "following", &a);
  one_primary(b, a, total());
  EXPECT_NE(interrupted().find("streams from it"), std::string::npos) << host.status(ID).dump() << host.log();
  Program_Result r = host.ctl({"sync", ID, "--wait"});
  EXPECT_NE(0, r.status) << "the source is the standby now: sync is refused";
  ASSERT_TRUE(submit(backward));
  r = host.ctl({"sync", ID, "--wait"});
  EXPECT_EQ(0, r.status) << r.err << host.log();
  EXPECT_EQ(host.log().find("pg_rewind"), std::string::npos);

  // Killed after the old primary stopped, the standby holding its replay so
  // that it never reaches the stop's checkpoint: the switch is undone, the
  // old primary serves again.
  ASSERT_TRUE(b.exec("INSERT INTO items SELECT generate_series(301, 400)"));
  rows += 100;
  ASSERT_TRUE(eventually([&] { return a.value(ROWS) == total(); }));
  ASSERT_TRUE(a.exec("SELECT pg_wal_replay_pause()"));
  holds.hold("stopped", " stop -D " + b.data_dir() + " ", true);
  kill_at("switch", "stopped", &b);
  one_primary(b, a, total());
  EXPECT_NE(interrupted().find("undone"), std::string::npos) << host.status(ID).dump() << host.log();
  ASSERT_TRUE(a.exec("SELECT pg_wal_replay_resume()"));
  r = host.ctl({"sync", ID, "--wait"});
  EXPECT_EQ(0, r.status) << r.err << host.log();
  EXPECT_EQ(a.value(ROWS), total());
  EXPECT_EQ(0, host.stop());
}

TEST_F(Pgsql_Interrupted_Test, AnActivationCutShortAfterThePromotionGoesOnToTheFence)
{
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 100)"));
  ASSERT_TRUE(submit(backward));
  holds.hold("promoted", " promote -D " + b.data_dir() + " ", true);
  kill_at("activate", "promoted");
  one_primary(b, a, "100");
  nlohmann::json st = host.status(ID);
  EXPECT_EQ(st["source"].value("role", std::string()), "Primary") << st.dump();
  EXPECT_EQ(st["target"].value("role", std::string()), "Error") << st.dump();
  EXPECT_NE(interrupted().find("finished"), std::string::npos) << st.dump() << host.log();
  // The old primary is fenced on disk, and the status and an alert say so.
  EXPECT_TRUE(exists(a.data_dir() + "/standby.signal"));
  EXPECT_EQ(read_file(a.data_dir() + "/postgresql.auto.conf").find("primary_conninfo"), std::string::npos);
  EXPECT_NE(st["pgsql"].value("old_primary", std::string()).find(a.data_dir()), std::string::npos) << st.dump();
  EXPECT_NE(read_file(host.path("alerts.jsonl")).find("must_not_be_written"), std::string::npos);
  // Whoever starts it gets a read-only server.
  ASSERT_EQ(a.start(), "");
  EXPECT_EQ(a.value(IN_RECOVERY), "t");
  EXPECT_FALSE(a.exec("INSERT INTO items VALUES (0)"));
  EXPECT_TRUE(a.stop_fast());
  EXPECT_EQ(0, host.stop());
}

TEST_F(Pgsql_Interrupted_Test, AnActivateThatFindsItsTargetPromotedGoesOnToTheFence)
{
  // Promoted behind the daemon's back (no intent left of it): pg_control is
  // believed over the record, and the activation fences the old primary
  // instead of failing "server is not in standby mode".
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 100)"));
  ASSERT_TRUE(eventually([&] { return b.value(ROWS) == "100"; }));
  ASSERT_TRUE(submit(backward));
  ASSERT_TRUE(pg.tool({"pg_ctl", "promote", "-D", b.data_dir(), "-w"}).ok());
  Program_Result r = host.ctl({"activate", ID, "--wait"});
  EXPECT_EQ(0, r.status) << r.err << host.log();
  one_primary(b, a, "100");
  EXPECT_TRUE(exists(a.data_dir() + "/standby.signal"));
  EXPECT_EQ(host.state_of(ID), "activated");
  EXPECT_EQ(0, host.stop());
}
