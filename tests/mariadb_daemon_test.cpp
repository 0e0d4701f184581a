// The MariaDB plug-in in the real daemon, killed (-9) in the middle of a
// copy: the copy's tools die with it, the next start shows the create as
// unfinished, and the next sync discards the half-made copy and copies
// again.
#include "tests/support/host_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Runs the daemon as a process of its own against two MariaDB servers and steers it through its
// control program. A script in place of mariadb-backup stops the create at a known point, where
// the daemon is killed. The real tool then takes the script's place under the same path, so the
// restarted daemon works with an unchanged configuration. Status, log and table fingerprints show
// what the second daemon made of the first one's remains.
TEST(Maria_Daemon_Test, KilledDuringTheCopyTheCreateIsKnownUnfinishedAndTheNextSyncCopiesAgain)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: the servers run as the OS user mysql";
  // Both directories are declared before the host and the servers that use them, and so are
  // destroyed after them.
  Maria_Test_Dir dir;
  ASSERT_TRUE(dir.ready());
  Temp_Dir host_dir("maria_daemon_test");
  Host_Process host(host_dir.path());
  // Only a is initialised and started by the test; the data directory of b has to come from the
  // copy.
  Maria_Server a(dir, "a", 1), b(dir, "b", 2);
  ASSERT_EQ(a.init(), "");
  ASSERT_EQ(a.start(), "");
  ASSERT_TRUE(a.prepare_primary(30));

  // A mariadb-backup that announces itself and holds the copy until `go`.
  const std::string bin = dir.dir("bin"), started = dir.dir("backup-started");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(symlink("/usr/bin/mbstream", (bin + "/mbstream").c_str()), 0);
  // The script writes its own process id, which the test later uses to see whether it is alive.
  // This test never creates `go`, so the hold lasts until the script is killed or 600 rounds of
  // 0.1 s, about a minute, have passed.
  std::ofstream(bin + "/mariadb-backup") << "#!/bin/sh\necho $$ > " << started << "\ni=0\nwhile [ ! -e "
                                         << dir.dir("go") << " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
  ASSERT_EQ(chmod((bin + "/mariadb-backup").c_str(), 0755), 0);
  nlohmann::json creators = nlohmann::json::array();
  creators.push_back({{"agent", "standby.mysql.mariadb"},
                      {"dll", std::string(TEST_LIB_DIR) + "/libstandby_mariadb.so"},
                      {"init", "make_mariadb_standby_creator"},
                      {"params", "-r " + dir.path() + " -t 60 -b " + bin}});
  ASSERT_TRUE(write_file(host.path("creators.json"), creators.dump()));
  ASSERT_TRUE(host.start()) << host.stderr_text() << host.log();

  const nlohmann::json def = {
    {"id", "d1"},
    {"agent", "standby.mysql.mariadb"},
    {"name", "pair d1"},
    {"source", {{"id", "my-a"}, {"host_id", Host_Process::HOST_ID}, {"address", a.address()}, {"data_dir", a.data_dir()}}},
    {"target", {{"id", "my-b"}, {"host_id", Host_Process::HOST_ID}, {"address", b.address()}, {"data_dir", b.data_dir()}}},
    {"options", {{"password_file", dir.passfile()}, {"timeout", 60}, {"source_option_file", a.option_file()},
                 {"target_option_file", b.option_file()}}},
    {"schedule", {{"type", "on_demand"}}}};
  ASSERT_TRUE(write_file(host.path("d1.json"), def.dump()));
  Program_Result r = host.ctl({"submit", host.path("d1.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  long backup = 0;
  // A file that is missing or still empty fails the read, and the poll goes on until a whole
  // number is there.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(started);
    return static_cast<bool>(in >> backup) && backup > 0;
  }, 3000)) << host.log();

  // Signal 9 cannot be caught, so no shutdown code of the daemon runs; the status is 128 + 9 =
  // 137.
  ASSERT_EQ(host.stop(9), 128 + 9);
  // The tool's parent-death signal ends it with the daemon.
  EXPECT_TRUE(eventually([&] { return !Maria_Server::alive(backup); }, 500)) << "the copy tool outlived the daemon";

  // The real tools from now on.
  ASSERT_EQ(unlink((bin + "/mariadb-backup").c_str()), 0);
  ASSERT_EQ(symlink("/usr/bin/mariadb-backup", (bin + "/mariadb-backup").c_str()), 0);
  ASSERT_TRUE(host.start()) << host.stderr_text() << host.log();
  // This daemon has just started, so the error it reports cannot come from its own memory of the
  // create.
  nlohmann::json st = host.status("d1");
  EXPECT_EQ(st.value("state", std::string()), "error") << st.dump();
  EXPECT_NE(st.dump().find("did not finish"), std::string::npos) << st.dump();

  // These rows are younger than the broken copy, so equal fingerprints below prove that b holds
  // newer data.
  ASSERT_TRUE(a.insert(5));
  // The checks that follow need a finished sync, hence --wait.
  r = host.ctl({"sync", "d1", "--wait"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << host.log();
  EXPECT_NE(host.log().find("discarded the unfinished copy in " + b.data_dir()), std::string::npos) << host.log();
  EXPECT_EQ(b.fingerprint(), a.fingerprint());
  EXPECT_EQ(b.value("SELECT @@read_only"), "1");
  // The definition names just the password file; the password itself must not reach the log.
  EXPECT_EQ(host.log().find(MARIADB_TEST_PASSWORD), std::string::npos) << "a password in the log";
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
