// Faults of a MariaDB pair's create: a cancel stops the copy's tools (both
// process groups) and leaves nothing behind; a create the daemon did not
// finish is known as such after a restart, and the next action discards
// the half-made copy and copies again. A full disk under the replica fails
// the create or the sync with its cause; the primary keeps every row. An old
// primary that cannot read from the new one fails the switch, fenced.
#include "tests/support/mariadb_fixture.h"

#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <future>

namespace {

bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A small tmpfs owned by the OS user mysql over a directory, for the length
// of a test.
class Small_Mount {
public:
  Small_Mount(const std::string& dir, long long bytes, const Mariadb_Tool_User& owner) : _dir(dir)
  {
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700,uid=" + std::to_string(owner.uid) +
                             ",gid=" + std::to_string(owner.gid);
    _mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    _errno = errno;
  }
  ~Small_Mount()
  {
    if (_mounted)
      umount2(_dir.c_str(), MNT_DETACH);
  }
  bool mounted() const { return _mounted; }
  // Why it was not mounted, as the test's skip or failure says it.
  std::string why() const { return std::strerror(_errno); }
  bool refused() const { return !_mounted && (_errno == EPERM || _errno == EACCES); }

private:
  std::string _dir;
  bool _mounted = false;
  int _errno = 0;
};

// A statement on one server only (not in its binary log).
bool unlogged(const Maria_Server& m, const std::string& sql)
{
  Mariadb_Connection c;
  return c.open(m.endpoint()) && c.exec("SET SESSION sql_log_bin=0") && c.exec(sql);
}

long long used_bytes(const std::string& dir)
{
  long long used = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      used += static_cast<long long>(e.file_size());
  return used;
}

class Maria_Faults_Test : public Maria_Fixture {
protected:
  Maria_Faults_Test() { _creator_words = {"-b", fake_bin()}; }

  std::string fake_bin() const { return _dir.dir("bin"); }

  // A tools' directory whose mariadb-backup announces itself in `started`
  // and then holds the copy (sends nothing) until `go` appears; mbstream
  // is the real one.
  void hold_copy()
  {
    ASSERT_EQ(mkdir(fake_bin().c_str(), 0755), 0);
    ASSERT_EQ(symlink("/usr/bin/mbstream", (fake_bin() + "/mbstream").c_str()), 0);
    const std::string script = fake_bin() + "/mariadb-backup";
    std::ofstream(script) << "#!/bin/sh\necho $$ > " << started() << "\ni=0\nwhile [ ! -e " << _dir.dir("go")
                          << " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  }
  // The real tools, for the creates that must succeed.
  void real_tools()
  {
    std::error_code ec;
    std::filesystem::remove_all(fake_bin(), ec);
    ASSERT_EQ(mkdir(fake_bin().c_str(), 0755), 0);
    for (const char* t : {"mbstream", "mariadb-backup"})
      ASSERT_EQ(symlink((std::string("/usr/bin/") + t).c_str(), (fake_bin() + "/" + t).c_str()), 0);
  }
  std::string started() const { return _dir.dir("backup-started"); }
  std::string copy_record(const std::string& id) const
  {
    return _root.path() + "/var/opt/marvane/orvest/standby/mariadb/" + id + ".json";
  }
};

TEST_F(Maria_Faults_Test, CancelStopsTheCopyToolsAndLeavesNothing)
{
  Maria_Server a(_dir, "a", 1), b(_dir, "b", 2);
  ASSERT_NO_FATAL_FAILURE(start_primary(a, 10));
  ASSERT_NO_FATAL_FAILURE(hold_copy());
  const std::string rows = a.fingerprint();
  Standby_Def_var def = read_standby_def(def_doc("c1", a, b));
  ASSERT_TRUE(def);
  ASSERT_TRUE(_manager->submit_standby(def));
  long pid = 0;
  for (int i = 0; i < 3000 && pid == 0; ++i)
    {
      std::ifstream in(started());
      if (!(in >> pid))
        pid = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  ASSERT_GT(pid, 0) << "the copy never started";
  EXPECT_TRUE(exists(b.data_dir())) << "the copy is under way";
  Outcome o = act("c1", [](Standby_Manager* m, const std::string& i) { return m->cancel_standby(i); });
  EXPECT_TRUE(o.accepted) << o.log;
  EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0) << "the backup tool still runs";
  EXPECT_FALSE(exists(b.data_dir())) << "the half-made copy is gone";
  EXPECT_FALSE(exists(copy_record("c1")));
  EXPECT_EQ(a.fingerprint(), rows);
  EXPECT_EQ(a.value("SELECT @@read_only"), "0");
}

TEST_F(Maria_Faults_Test, UnfinishedCopyIsKnownAfterARestartAndCopiedAgain)
{
  Maria_Server a(_dir, "a", 1), b(_dir, "b", 2);
  ASSERT_NO_FATAL_FAILURE(start_primary(a, 25));
  ASSERT_NO_FATAL_FAILURE(real_tools());
  const nlohmann::json doc = def_doc("u1", a, b);
  ASSERT_EQ(submit(doc).state, "idle");
  ASSERT_TRUE(b.stop());
  // What a daemon killed in the middle of the copy leaves: part of the
  // files, the option file it wrote, the record saying "started".
  Standby_Scheduler::close_instance();
  Standby_Manager::close_instance();
  std::filesystem::remove_all(b.data_dir() + "/mysql");
  std::filesystem::remove(b.data_dir() + "/standby_copy.id");
  {
    std::ofstream rec(copy_record("u1"));
    rec << nlohmann::json{{"copy", "started"}, {"data_dir", b.data_dir()}, {"option_file", b.option_file()},
                          {"written_option_file", b.option_file()}, {"primary", a.address()},
                          {"primary_data_dir", a.data_dir()}, {"server_id", 2}}
             .dump();
  }
  _manager = Standby_Manager::instance();
  ASSERT_TRUE(_manager->open());
  ASSERT_NE(standby("u1"), nullptr);
  EXPECT_EQ(Standby::state_text(standby("u1")->state()), "error");
  const nlohmann::json st = standby("u1")->info()["mariadb"];
  EXPECT_NE(st.value("failure", std::string()).find("did not finish"), std::string::npos) << st.dump();

  ASSERT_TRUE(a.insert(5));
  Outcome o = act("u1", [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_NE(o.log.find("discarded the unfinished copy in " + b.data_dir()), std::string::npos) << o.log;
  EXPECT_EQ(b.fingerprint(), a.fingerprint());
  EXPECT_EQ(b.value("SELECT @@read_only"), "1");
}

// A primary that dies while a sync waits for the replica ends the sync at
// once with the reason, not at its time limit.
TEST_F(Maria_Faults_Test, PrimaryKilledDuringASyncFailsItWithTheReason)
{
  Maria_Server a(_dir, "a", 1), b(_dir, "b", 2);
  ASSERT_NO_FATAL_FAILURE(start_primary(a, 10));
  ASSERT_NO_FATAL_FAILURE(real_tools());
  ASSERT_EQ(submit(def_doc("k1", a, b)).state, "idle");
  // The replica stops reading (no error): the sync waits for it.
  ASSERT_TRUE(b.exec("STOP SLAVE IO_THREAD"));
  ASSERT_TRUE(a.insert(3));
  std::future<Outcome> sync = std::async(std::launch::async, [this] {
    return act("k1", [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  });
  // The sync's own progress 20 (the record says the action runs, so it is
  // not what the create left): it waits for the replica.
  Standby* s = standby("k1");
  auto waiting = [&] {
    return record_load(s->activity()->state) == JOB_STATE_STARTING && record_load(s->activity()->progress) >= 20;
  };
  for (int i = 0; i < 3000 && !waiting(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waiting());
  a.kill_now();
  const Outcome o = sync.get();
  EXPECT_EQ(o.state, "error");
  const std::string why = s->last_action().reason;
  EXPECT_NE(why.find("the primary at " + a.address() + " does not answer"), std::string::npos) << why;
  EXPECT_EQ(b.value("SELECT @@read_only"), "1") << "the replica is not promoted by a failed sync";
}

// The copy's target directory is a file system of 4 MB: the primary's
// files (over 20 MB) do not fit, and the unpacking tool's error ends the
// create.
TEST_F(Maria_Faults_Test, FullDiskUnderTheCopyFailsTheCreateWithTheToolsCause)
{
  Maria_Server a(_dir, "a", 1), b(_dir, "b", 2);
  ASSERT_NO_FATAL_FAILURE(start_primary(a, 10));
  ASSERT_NO_FATAL_FAILURE(real_tools());
  ASSERT_EQ(mkdir(b.data_dir().c_str(), 0700), 0);
  Small_Mount full(b.data_dir(), 4LL << 20, _dir.user());
  if (full.refused())
    GTEST_SKIP() << "needs the right to mount a tmpfs (CAP_SYS_ADMIN): " << full.why();
  ASSERT_TRUE(full.mounted()) << "cannot mount a tmpfs: " << full.why();
  const std::string rows = a.fingerprint();

  Outcome o = submit(def_doc("f1", a, b));
  EXPECT_EQ(o.state, "error") << o.log;
  EXPECT_NE(o.log.find("the copy of " + a.address() + " failed"), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("No space left on device"), std::string::npos) << o.log;
  EXPECT_NE(standby("f1")->last_action().reason.find("No space left on device"), std::string::npos)
    << standby("f1")->last_action().reason;
  EXPECT_TRUE(std::filesystem::is_empty(b.data_dir())) << "the half-made copy is gone";
  EXPECT_EQ(b.pid(), 0);
  EXPECT_EQ(a.fingerprint(), rows);
  EXPECT_EQ(a.value("SELECT @@read_only"), "0");
}

// The replica's table lives on a file system with room for what it holds
// and 1 MB more; the primary commits 10 MB into it. InnoDB cannot extend the
// table and the server ends in the rollback (10.11; a server that stops
// only its applier gives SQL error 1114, "The table 't' is full"): the sync
// fails with the replica's own words, not with the lost connection.
TEST_F(Maria_Faults_Test, FullDiskUnderTheReplicaFailsTheSyncWithItsError)
{
  Maria_Server a(_dir, "a", 1), b(_dir, "b", 2);
  ASSERT_NO_FATAL_FAILURE(start_primary(a, 10));
  ASSERT_NO_FATAL_FAILURE(real_tools());
  ASSERT_EQ(submit(def_doc("f2", a, b)).state, "idle");
  ASSERT_TRUE(b.stop());
  const std::string app = b.data_dir() + "/app", saved = _dir.dir("app-saved");
  std::filesystem::rename(app, saved);
  ASSERT_EQ(mkdir(app.c_str(), 0700), 0);
  Small_Mount full(app, used_bytes(saved) + (1LL << 20), _dir.user());
  if (full.refused())
    GTEST_SKIP() << "needs the right to mount a tmpfs (CAP_SYS_ADMIN): " << full.why();
  ASSERT_TRUE(full.mounted()) << "cannot mount a tmpfs: " << full.why();
  std::filesystem::copy(saved, app, std::filesystem::copy_options::recursive);
  for (const auto& e : std::filesystem::recursive_directory_iterator(app))
    ASSERT_EQ(chown(e.path().c_str(), _dir.user().uid, _dir.user().gid), 0);
  ASSERT_EQ(b.start(), "");

  ASSERT_TRUE(a.exec("INSERT INTO app.t (v) SELECT MD5(seq) FROM app.seq_1_to_100000"));
  const std::string rows = a.fingerprint();
  Outcome o = act("f2", [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  EXPECT_EQ(o.state, "error") << o.log;
  const std::string why = standby("f2")->last_action().reason;
  const bool ended = why.find("the standby at " + b.address() + " stopped: no server runs in " + b.data_dir() +
                              "; the last errors of its log: ") != std::string::npos &&
                     why.find("failed with error 28") != std::string::npos;
  const bool applier = why.find("the standby at " + b.address() + " stopped applying: SQL error 1114") !=
                       std::string::npos;
  EXPECT_TRUE(ended || applier) << why;
  EXPECT_EQ(why.find("Lost connection"), std::string::npos) << why;
  EXPECT_EQ(a.fingerprint(), rows);
  EXPECT_EQ(a.value("SELECT @@read_only"), "0");
  EXPECT_TRUE(b.pid() == 0 || b.value("SELECT @@read_only") == "1") << "the replica is not promoted by a failed sync";
}

// After the promotion the old primary cannot log in to the new one (the
// replication account's password differs there): the switch says so and
// fails, the new primary serves and the old one stays fenced, read-only
// with everything; once the account is mended a sync rejoins it.
TEST_F(Maria_Faults_Test, OldPrimaryThatCannotReadFromTheNewOneFailsTheSwitchFenced)
{
  Maria_Server a(_dir, "a", 1), b(_dir, "b", 2);
  ASSERT_NO_FATAL_FAILURE(start_primary(a, 10));
  ASSERT_NO_FATAL_FAILURE(real_tools());
  const nlohmann::json doc = def_doc("s1", a, b);
  ASSERT_EQ(submit(doc).state, "idle");
  ASSERT_TRUE(unlogged(b, "ALTER USER replicator@'127.0.0.1' IDENTIFIED BY 'elsewhere'"));
  const std::string rows = a.fingerprint();
  Outcome o = act("s1", [](Standby_Manager* m, const std::string& i) { return m->switch_standby(i); });
  EXPECT_EQ(o.state, "error") << o.log;
  const std::string why = standby("s1")->last_action().reason;
  EXPECT_NE(why.find("the old primary " + a.address() + " does not read from " + b.address() + ": IO error 1045"),
            std::string::npos)
    << why;
  EXPECT_EQ(b.value("SELECT @@read_only"), "0") << "the new primary serves";
  EXPECT_EQ(a.value("SELECT @@read_only"), "1") << "the old primary stays fenced";
  EXPECT_NE(standby("s1")->info()["mariadb"].value("old_primary", std::string()).find("must not be written"),
            std::string::npos);
  EXPECT_EQ(b.fingerprint(), rows);

  ASSERT_TRUE(unlogged(b, "ALTER USER replicator@'127.0.0.1' IDENTIFIED BY '" MARIADB_TEST_PASSWORD "'"));
  ASSERT_TRUE(b.insert(2));
  nlohmann::json back = reversed(doc);
  std::swap(back["options"]["source_option_file"], back["options"]["target_option_file"]);
  ASSERT_TRUE(submit(back).accepted);
  o = act("s1", [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  EXPECT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
  EXPECT_EQ(a.value("SELECT @@read_only"), "1");
}

}  // namespace
