// The PostgreSQL plug-in in the running standby-host daemon: a definition
// submitted over JSON-RPC (through standbyctl) drives two real clusters.

#include "tests/support/host_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/pgsql_host.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// Both tests use this one id for each definition they submit, so a later submit with other options
// or swapped ends addresses the same pair.
const char ID[] = "0c000000-0000-4000-8000-00000000000c";

// lstat does not follow links, so a symbolic link left at the path counts as existing even when
// its target is gone. Any lstat error reads as absent.
bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The parent pid tells the tool started by the daemon from a child that outlived it: once a parent
// dies, its children get another parent.
struct Proc {
  pid_t pid;
  pid_t ppid;
};

// The live pg_basebackup processes (the tool and its WAL streamer) whose
// command line names `dir`.
std::vector<Proc> clones_into(const std::string& dir)
{
  std::vector<Proc> found;
  DIR* d = opendir("/proc");
  if (d == nullptr)
    return found;
  while (struct dirent* e = readdir(d))
    {
      // atol gives 0 for names that are not numbers, such as "self" or "meminfo", so the check
      // below keeps only process directories.
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0)
        continue;
      const std::string base = "/proc/" + std::string(e->d_name);
      std::ifstream stat_file(base + "/stat");
      std::string stat;
      std::getline(stat_file, stat);
      // The command name stands in parentheses and may itself hold spaces or parentheses, so
      // fields are counted from the last ')'. From "812 (pg_basebackup) S 790 ..." the rest gives
      // state "S" and ppid 790. A process that ended since readdir leaves the string empty and is
      // skipped here.
      size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(pg_basebackup)") == std::string::npos)
        continue;
      std::istringstream f(stat.substr(close + 1));
      std::string state;
      long ppid = 0;
      f >> state >> ppid;
      // A zombie has already ended and only waits to be reaped, so it does not count as live.
      if (state == "Z")
        continue;
      std::ifstream cmd_file(base + "/cmdline");
      // The arguments in cmdline are separated by NUL bytes. Reading through iterators keeps them
      // all in the string, and the search goes past them. It is a substring match, so a longer
      // path that begins with dir would match too.
      std::string cmd((std::istreambuf_iterator<char>(cmd_file)), std::istreambuf_iterator<char>());
      if (cmd.find(dir) != std::string::npos)
        found.push_back({pid, static_cast<pid_t>(ppid)});
    }
  closedir(d);
  return found;
}

nlohmann::json pgsql_def(const Pg_Test_Dir& pg, const Pg_Cluster& a, const Pg_Cluster& b)
{
  return pgsql_pair_def(ID, "daemon pair", pg, a, "pg-a", b, "pg-b");
}

}  // namespace

// A primary "a" running, a standby "b" to be, and the daemon with the
// plug-in loaded.
class Pgsql_Daemon_Test : public ::testing::Test {
protected:
  // Only a is initialised and started. The data directory of b is left to the plug-in, which fills
  // it when the first definition is submitted.
  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: the clusters run as the OS user postgres";
    ASSERT_TRUE(pg.ready());
    ASSERT_EQ(a.init(), "");
    ASSERT_EQ(a.start(), "");
    ASSERT_TRUE(write_file(host.path("creators.json"), pgsql_creators(pg)));
    ASSERT_TRUE(host.start()) << host.stderr_text() << host.log();
  }

  // Clusters outlive the daemon, which goes first.
  Pg_Test_Dir pg;
  Pg_Cluster a{pg, "a"};
  Pg_Cluster b{pg, "b"};
  // Declared before host because host is built from its path; destruction runs in reverse, so the
  // directory outlasts the daemon that works in it.
  Temp_Dir dir{"pgsql_daemon_test"};
  Host_Process host{dir.path()};
};

TEST_F(Pgsql_Daemon_Test, SubmittedDefinitionCreatesSyncsSwitchesOpensAndRemovesThroughTheDaemon)
{
  ASSERT_TRUE(a.exec("CREATE TABLE items (i int)"));

  nlohmann::json def = pgsql_def(pg, a, b);
  const std::string file = host.path("def.json");
  ASSERT_TRUE(write_file(file, def.dump()));
  // Output that is not a JSON object gives an empty state, which never equals "idle", so the
  // polling below goes on instead of failing.
  auto state = [&] {
    Program_Result r = host.ctl({"--json", "status", ID});
    nlohmann::json st = nlohmann::json::parse(r.out, nullptr, false);
    return st.is_object() ? st.value("state", std::string()) : std::string();
  };

  Program_Result r = host.ctl({"submit", file});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_TRUE(eventually([&] { return state() == "idle"; })) << host.log();
  EXPECT_EQ(a.value("SELECT state FROM pg_stat_replication"), "streaming") << host.log();
  EXPECT_EQ(b.value("SELECT pg_is_in_recovery()"), "t");

  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 1000)"));
  r = host.ctl({"sync", ID, "--wait"});
  ASSERT_EQ(0, r.status) << r.err << host.log();
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "1000");

  r = host.ctl({"switch", ID, "--wait"});
  ASSERT_EQ(0, r.status) << r.err << host.log();
  // The roles are now exchanged: b accepts writes and a replays from it. The removal below
  // therefore has to act on the opposite ends from the ones the definition named.
  EXPECT_EQ(b.value("SELECT pg_is_in_recovery()"), "f");
  EXPECT_EQ(a.value("SELECT pg_is_in_recovery()"), "t");

  r = host.ctl({"open-readonly", ID, "--wait"});
  EXPECT_EQ(0, r.status) << r.err << host.log();

  // The standby is a now: removing the pair deletes a's copy and b's slot,
  // and its answer says so.
  r = host.ctl({"--json", "remove", ID, "--wait"});
  EXPECT_EQ(0, r.status) << r.err << host.log();
  nlohmann::json removed = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(removed.is_object()) << r.out;
  ASSERT_TRUE(removed["deleted"].is_array()) << r.out;
  ASSERT_EQ(4u, removed["deleted"].size()) << r.out;
  EXPECT_EQ((nlohmann::json{{"action", "delete"}, {"what", a.data_dir()}, {"note", "the standby copy"}}),
            removed["deleted"][0])
    << r.out;
  EXPECT_EQ("drop", removed["deleted"][1].value("action", std::string())) << r.out;
  // A find result of 0 means the note begins with this text; what follows it is left open.
  EXPECT_EQ(0u, removed["deleted"][1].value("note", std::string()).find("on the primary pg-b")) << r.out;
  EXPECT_EQ(nlohmann::json::array(), removed["kept"]) << r.out;
  EXPECT_FALSE(exists(a.data_dir())) << host.log();
  EXPECT_EQ(b.value("SELECT count(*) FROM pg_replication_slots"), "0");
  // Removing the pair must not touch the data of the serving primary.
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "1000");
  EXPECT_EQ(host.log().find(PG_TEST_PASSWORD), std::string::npos);
  EXPECT_EQ(0, host.stop());
}

TEST_F(Pgsql_Daemon_Test, DaemonKilledMidCloneLeavesNoToolBehindAndTheNextActionClonesAgain)
{
  ASSERT_TRUE(a.exec("CREATE TABLE items AS SELECT i, repeat('x', 200) AS t FROM generate_series(1, 50000) i"));

  // A clone slowed down to 1 MB/s is still copying when the daemon dies.
  nlohmann::json slow = pgsql_def(pg, a, b);
  // At this rate the table, 50000 rows of 200 characters or about 10 MB, takes around ten seconds
  // to copy, which leaves time to kill the daemon midway.
  slow["options"]["clone_max_rate"] = 1024;
  ASSERT_TRUE(write_file(host.path("slow.json"), slow.dump()));
  ASSERT_TRUE(write_file(host.path("def.json"), pgsql_def(pg, a, b).dump()));
  Program_Result r = host.ctl({"submit", host.path("slow.json")});
  ASSERT_EQ(0, r.status) << r.err;
  // Two processes are the tool and its WAL streamer, so the kill comes when both are running.
  ASSERT_TRUE(eventually([&] { return clones_into(b.data_dir()).size() >= 2; }, 3000)) << host.log();
  // Kept from before the kill, since the parent check below still needs the pid of the dead
  // daemon.
  const pid_t daemon = host.pid();
  ASSERT_EQ(0, kill(daemon, SIGKILL));
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(128 + SIGKILL, host.stop(SIGKILL));

  // The tool the daemon started dies with it; its WAL streamer may be left
  // until the next start ends it.
  EXPECT_TRUE(eventually([&] {
    for (const Proc& p : clones_into(b.data_dir()))
      if (p.ppid == daemon)
        return false;
    return true;
  }));
  // Counted before the restart, because the new daemon ends what it finds. The streamer may
  // already have ended by itself, so the log line is required only if something was left.
  const size_t left = clones_into(b.data_dir()).size();
  ASSERT_TRUE(host.start()) << host.stderr_text() << host.log();
  EXPECT_TRUE(eventually([&] { return clones_into(b.data_dir()).empty(); })) << host.log();
  if (left > 0)
    {
      EXPECT_NE(host.log().find("ended tools left running by an earlier run: pg_basebackup"), std::string::npos)
        << host.log();
    }

  // Not shown as created: in error, saying why.
  nlohmann::json st = host.status(ID);
  EXPECT_EQ(st.value("state", std::string()), "error") << st.dump();
  EXPECT_NE(st["pgsql"].value("failure", std::string()).find("did not finish"), std::string::npos) << st.dump();

  // The next action discards the half-made copy and clones again.
  r = host.ctl({"submit", host.path("def.json")});
  ASSERT_EQ(0, r.status) << r.err;
  // Written after the interrupted clone, these 1000 rows bring the table to 51000, so a standby
  // with the full count must hold data newer than the first attempt.
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT i, 'after' FROM generate_series(50001, 51000) i"));
  r = host.ctl({"sync", ID, "--wait"});
  ASSERT_EQ(0, r.status) << r.err << host.log();
  EXPECT_NE(host.log().find("discarded the unfinished clone in " + b.data_dir()), std::string::npos) << host.log();
  // The half-made copy has to be replaced by a new clone, not repaired by rewinding.
  EXPECT_EQ(host.log().find("pg_rewind"), std::string::npos) << host.log();
  EXPECT_EQ(host.state_of(ID), "idle");

  EXPECT_EQ(a.value("SELECT state FROM pg_stat_replication"), "streaming");
  // One slot in all: the interrupted attempt must not leave a second one on the primary.
  EXPECT_EQ(a.value("SELECT count(*) FROM pg_replication_slots"), "1");
  // Hashing the rows in the order of i compares contents as well as the count, whatever order each
  // server stores them in.
  const std::string rows = "SELECT count(*) || ' ' || md5(string_agg(i || t, ',' ORDER BY i)) FROM items";
  EXPECT_EQ(b.value(rows), a.value(rows));
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "51000");

  // Promoting it: the definition seen from the standby's end activates it.
  nlohmann::json reversed = pgsql_def(pg, a, b);
  std::swap(reversed["source"], reversed["target"]);
  ASSERT_TRUE(write_file(host.path("reversed.json"), reversed.dump()));
  r = host.ctl({"submit", host.path("reversed.json")});
  ASSERT_EQ(0, r.status) << r.err;
  r = host.ctl({"activate", ID, "--wait"});
  ASSERT_EQ(0, r.status) << r.err << host.log();
  EXPECT_EQ(b.value("SELECT pg_is_in_recovery()"), "f");
  // A server in recovery refuses writes, so this insert confirms the promotion independently of
  // the query above.
  EXPECT_TRUE(b.exec("INSERT INTO items VALUES (0, 'written after the promotion')"));
  EXPECT_EQ(0, host.stop());
}
