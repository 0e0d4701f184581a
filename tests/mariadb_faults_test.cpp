// Faults of a MariaDB pair's create: a cancel stops the copy's tools (both
// process groups) and leaves nothing behind; a create the daemon did not
// finish is known as such after a restart, and the next action discards
// the half-made copy and copies again.
#include "tests/support/mariadb_fixture.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace {

bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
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

}  // namespace
