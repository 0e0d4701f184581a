// Faults under a running action of the PostgreSQL plug-in: a server that
// dies or stops in the middle, a full disk, a target directory with the
// wrong mode. Each action ends at once, says why, and never reports a broken
// standby healthy; progress never goes back.

#include "tests/support/pgsql_fixture.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const char* const IN_RECOVERY = "SELECT pg_is_in_recovery()";

std::string read_all(const std::string& path)
{
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long postmaster_pid(const Pg_Cluster& c)
{
  std::ifstream in(c.data_dir() + "/postmaster.pid");
  long pid = 0;
  in >> pid;
  return pid;
}

// A small file system mounted over a directory for the length of a test.
class Small_Mount {
public:
  Small_Mount(const std::string& dir, long long bytes, const Pgsql_Tool_User& owner) : _dir(dir)
  {
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700,uid=" + std::to_string(owner.uid) +
                             ",gid=" + std::to_string(owner.gid);
    _mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~Small_Mount()
  {
    if (_mounted)
      umount2(_dir.c_str(), MNT_DETACH);
  }
  bool mounted() const { return _mounted; }

private:
  std::string _dir;
  bool _mounted = false;
};

}  // namespace

class Pgsql_Faults_Test : public Pgsql_Fixture {
protected:
  // Starts an action and returns once it runs (the record's job is started).
  template <class Op>
  void begin(const std::string& id, Op op)
  {
    _log.clear();
    ASSERT_TRUE(op(_manager, id));
  }

  // Waits for the standby event that ends the running action.
  Outcome end(const std::string& id)
  {
    Outcome o;
    o.accepted = true;
    collect_events(o);
    o.state = Standby::state_text(standby(id)->state());
    o.log = log_text();
    return o;
  }

  std::string log_text()
  {
    std::string text;
    for (const Log_Record& r : _log.records())
      text += r.text;
    return text;
  }

  // Polls until `pred` holds (the action runs on its own threads).
  template <class Pred>
  bool until(Pred pred)
  {
    for (int i = 0; i < 1200; ++i)
      {
        if (pred())
          return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    return pred();
  }

  // The sync has read the primary's position and waits for the standby.
  bool sync_waits(const std::string& id)
  {
    const Standby_Activity* a = standby(id)->activity();
    return until([&] { return record_load(a->state) == JOB_STATE_STARTING && record_load(a->progress) >= 10; });
  }

  std::string failure(const std::string& id)
  {
    nlohmann::json info = standby(id)->info();
    return info["pgsql"].value("failure", std::string());
  }

  static bool sync(Standby_Manager* m, const std::string& i) { return m->sync_standby(i); }
};

TEST_F(Pgsql_Faults_Test, SyncFailsAtOnceWhenAServerItWaitsOnDiesAndNamesIt)
{
  struct Case {
    const char* name;
    bool kill_primary;
    const char* said;   // the failure names the server, %s its address
  };
  const Case cases[] = {
    {"primary crashed", true, "primary at %s does not answer"},
    {"standby crashed", false, "the standby at %s stopped"},
  };
  int n = 0;
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      Pg_Cluster a(_pg, "a" + std::to_string(n));
      Pg_Cluster b(_pg, "b" + std::to_string(n));
      const std::string id = "dies-" + std::to_string(++n);
      start_primary(a);
      ASSERT_TRUE(a.exec("CREATE TABLE items (i int)"));
      ASSERT_EQ(submit(def_doc(id, a, b)).state, "idle");

      // The standby holds its replay: the sync waits until the fault.
      ASSERT_TRUE(b.exec("SELECT pg_wal_replay_pause()"));
      ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 1000)"));
      // Commits are asynchronous here: a checkpoint makes the rows survive
      // the crash.
      ASSERT_TRUE(a.exec("CHECKPOINT"));
      begin(id, sync);
      ASSERT_TRUE(sync_waits(id)) << log_text() << read_all(a.data_dir() + "/test.log");
      Pg_Cluster& victim = c.kill_primary ? a : b;
      ASSERT_EQ(kill(postmaster_pid(victim), SIGKILL), 0);
      Outcome o = end(id);
      EXPECT_EQ(o.state, "error");
      char said[256];
      snprintf(said, sizeof said, c.said, victim.address().c_str());
      EXPECT_NE(o.log.find(said), std::string::npos) << o.log;
      EXPECT_NE(failure(id).find(said), std::string::npos) << failure(id);
      EXPECT_EQ(o.log.find("did not replay past"), std::string::npos) << o.log;

      // Back up, the next sync succeeds and the failure is gone.
      // The killed server's processes end on their own first.
      ASSERT_TRUE(until([&] { return victim.start() == ""; }));
      ASSERT_TRUE(until([&] { return b.exec("SELECT pg_wal_replay_resume()"); }));
      Outcome again = act(id, sync);
      EXPECT_EQ(again.state, "idle") << again.log;
      EXPECT_EQ(b.value("SELECT count(*) FROM items"), "1000");
      EXPECT_EQ(failure(id), "");
    }
}

TEST_F(Pgsql_Faults_Test, PrimaryStoppedCleanlyAfterSendingEverythingIsASuccessfulSync)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  ASSERT_TRUE(a.exec("CREATE TABLE items (i int)"));
  const std::string id = "clean-1";
  ASSERT_EQ(submit(def_doc(id, a, b)).state, "idle");

  ASSERT_TRUE(b.exec("SELECT pg_wal_replay_pause()"));
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(1, 3000)"));
  begin(id, sync);
  ASSERT_TRUE(sync_waits(id)) << log_text();
  // A clean shutdown sends everything to the standby before it ends; the
  // standby replays it without its primary.
  ASSERT_TRUE(a.stop_fast());
  ASSERT_TRUE(until([&] { return log_text().find("shut down cleanly") != std::string::npos; })) << log_text();
  ASSERT_TRUE(b.exec("SELECT pg_wal_replay_resume()"));
  Outcome o = end(id);
  EXPECT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "3000");
  EXPECT_EQ(b.value(IN_RECOVERY), "t");
}

TEST_F(Pgsql_Faults_Test, FullDiskOnTheStandbyFailsTheSyncWithTheServersCause)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  const std::string id = "full-1";
  ASSERT_EQ(submit(def_doc(id, a, b)).state, "idle");

  // The standby's WAL goes on a file system with room for what it holds
  // and 2 MB more: the next WAL segment does not fit.
  ASSERT_TRUE(b.stop_fast());
  const std::string wal = b.data_dir() + "/pg_wal";
  const std::string saved = _pg.dir("wal-saved");
  std::filesystem::rename(wal, saved);
  ASSERT_EQ(mkdir(wal.c_str(), 0700), 0);
  long long used = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(saved))
    if (e.is_regular_file())
      used += static_cast<long long>(e.file_size());
  Small_Mount full(wal, used + (2LL << 20), _pg.user());
  if (!full.mounted() && errno == EPERM)
    GTEST_SKIP() << "needs the right to mount a tmpfs (CAP_SYS_ADMIN)";
  ASSERT_TRUE(full.mounted()) << "cannot mount a tmpfs: " << std::strerror(errno);
  std::filesystem::copy(saved, wal, std::filesystem::copy_options::recursive);
  ASSERT_EQ(system(("chown -R postgres: " + wal).c_str()), 0);
  ASSERT_TRUE(_pg.tool({"pg_ctl", "start", "-D", b.data_dir(), "-w", "-l", b.data_dir() + "/standby_server.log"}).ok());

  ASSERT_TRUE(a.exec("CREATE TABLE items AS SELECT i, repeat('x', 100) AS t FROM generate_series(1, 300000) i"));
  Outcome o = act(id, sync);
  EXPECT_EQ(o.state, "error");
  EXPECT_NE(o.log.find("No space left on device"), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("the standby " + b.address() + " cannot go on"), std::string::npos) << o.log;
  EXPECT_NE(failure(id).find("No space left on device"), std::string::npos) << failure(id);
  EXPECT_EQ(o.log.find("received timeline"), std::string::npos) << o.log;
  b.stop_immediate();
}

TEST_F(Pgsql_Faults_Test, CreateIntoAnOpenEmptyDirectoryFixesItsModeAndProgressNeverGoesBack)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  // Room for a clone that reports progress more than once.
  ASSERT_TRUE(a.exec("CREATE TABLE items AS SELECT i, repeat('x', 100) AS t FROM generate_series(1, 200000) i"));
  ASSERT_EQ(mkdir(b.data_dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(b.data_dir().c_str(), 0755), 0);   // whatever the umask

  const std::string id = "mode-1";
  Outcome o = submit(def_doc(id, a, b));
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_NE(o.log.find("set the mode of the target directory " + b.data_dir() + " to 0700 (was 0755)"),
            std::string::npos)
    << o.log;
  struct stat st;
  ASSERT_EQ(stat(b.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, _pg.user().uid);
  EXPECT_EQ(b.value(IN_RECOVERY), "t");
  EXPECT_EQ(b.value("SELECT count(*) FROM items"), "200000");

  std::vector<int> seen;
  for (const auto& e : o.events)
    if (std::string(e->kind()) == "progress")
      seen.push_back(static_cast<const Job_Progress_Event&>(*e).percent());
  ASSERT_GE(seen.size(), 2u);
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_GE(seen[i], seen[i - 1]) << "progress went back at event " << i;
  EXPECT_EQ(seen.back(), 99);
}

namespace {

struct Clone_Proc {
  pid_t pid;
  pid_t ppid;
};

// The live pg_basebackup processes (the tool and its WAL streamer) whose
// command line names `dir`.
std::vector<Clone_Proc> clones_into(const std::string& dir)
{
  std::vector<Clone_Proc> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc"))
    {
      const pid_t pid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
      if (pid <= 0)
        continue;
      std::string stat = read_all(e.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(pg_basebackup)") == std::string::npos ||
          stat.compare(close + 2, 1, "Z") == 0)
        continue;
      std::istringstream f(stat.substr(close + 1));
      std::string state;
      long ppid = 0;
      f >> state >> ppid;
      if (read_all(e.path().string() + "/cmdline").find(dir) != std::string::npos)
        found.push_back({pid, static_cast<pid_t>(ppid)});
    }
  return found;
}

}  // namespace

TEST_F(Pgsql_Faults_Test, PgBasebackupKilledWhileTheDaemonLivesLeavesNoStreamerAndNoSlot)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  ASSERT_TRUE(a.exec("CREATE TABLE items AS SELECT i, repeat('x', 200) AS t FROM generate_series(1, 50000) i"));
  const std::string id = "killed-tool-1";
  // Slowed down to 1 MB/s: still copying when its leader is killed.
  nlohmann::json slow = def_doc(id, a, b);
  slow["options"]["clone_max_rate"] = 1024;
  Standby_Def_var def = read_standby_def(slow);
  ASSERT_TRUE(def);
  _log.clear();
  ASSERT_TRUE(_manager->submit_standby(def));
  ASSERT_TRUE(until([&] { return clones_into(b.data_dir()).size() >= 2; })) << log_text();
  pid_t leader = 0;
  for (const Clone_Proc& p : clones_into(b.data_dir()))
    if (p.ppid == getpid())
      leader = p.pid;
  ASSERT_GT(leader, 0);
  ASSERT_EQ(kill(leader, SIGKILL), 0);
  Outcome o = end(id);
  EXPECT_EQ(o.state, "error") << o.log;
  // Its WAL streamer went with it, and so did the slot it held.
  EXPECT_TRUE(clones_into(b.data_dir()).empty());
  EXPECT_EQ(a.value("SELECT count(*) FROM pg_replication_slots"), "0") << o.log;

  // At full speed now: the next create meets no slot in its way.
  ASSERT_TRUE(submit(def_doc(id, a, b)).accepted);
  Outcome again = act(id, [](Standby_Manager* m, const std::string& i) { return m->create_standby(i); });
  EXPECT_EQ(again.state, "idle") << again.log;
  EXPECT_EQ(again.log.find("already exists"), std::string::npos) << again.log;
  EXPECT_EQ(b.value(IN_RECOVERY), "t");
}

TEST_F(Pgsql_Faults_Test, ACancelledCreateLeavesNoSlotNoStreamerAndNoCopy)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  ASSERT_TRUE(a.exec("CREATE TABLE items AS SELECT i, repeat('x', 200) AS t FROM generate_series(1, 50000) i"));
  const std::string id = "cancelled-create-1";
  nlohmann::json slow = def_doc(id, a, b);
  slow["options"]["clone_max_rate"] = 1024;
  Standby_Def_var def = read_standby_def(slow);
  ASSERT_TRUE(def);
  _log.clear();
  ASSERT_TRUE(_manager->submit_standby(def));
  ASSERT_TRUE(until([&] { return clones_into(b.data_dir()).size() >= 2; })) << log_text();
  EXPECT_TRUE(_manager->cancel_standby(id)) << log_text();
  Outcome o = end(id);
  // Cancelled, not failed: back where it was before the create.
  EXPECT_NE(o.state, "error") << o.log;
  // The slot the clone made, its streamer and the half-made copy are gone.
  EXPECT_TRUE(clones_into(b.data_dir()).empty());
  EXPECT_EQ(a.value("SELECT count(*) FROM pg_replication_slots"), "0") << o.log;
  EXPECT_FALSE(std::filesystem::exists(b.data_dir() + "/PG_VERSION"));
}
