// The real daemon killed (-9) in the middle of a MariaDB switch and of an
// activation, each held at a known step: the replica's applier waits for a
// table lock the test holds, so the action waits for the replica there; or
// the old primary refuses the activation's SHUTDOWN, so its fence waits
// for the server to stop.
// After the restart exactly one server takes writes, every transaction the
// old primary acknowledged is on it, and the status says what happened.
#include "tests/support/host_process.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

class Maria_Interrupted_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: the servers run as the OS user mysql";
    ASSERT_TRUE(_dir.ready());
    ASSERT_EQ(_a.init(), "");
    ASSERT_EQ(_a.start(), "");
    ASSERT_TRUE(_a.prepare_primary(20));
    nlohmann::json creators = nlohmann::json::array();
    creators.push_back({{"agent", "standby.mysql.mariadb"},
                        {"dll", std::string(TEST_LIB_DIR) + "/libstandby_mariadb.so"},
                        {"init", "make_mariadb_standby_creator"},
                        {"params", "-r " + _dir.path() + " -t 60"}});
    ASSERT_TRUE(write_file(_host.path("creators.json"), creators.dump()));
    ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();
    ASSERT_NO_FATAL_FAILURE(submit(def(_a, _b)));
    ASSERT_TRUE(eventually([&] { return _host.state_of("d1") == "idle"; }, 6000)) << _host.log();
  }
  void TearDown() override
  {
    _held.close();
    if (_host.running())
      _host.stop();
  }

  nlohmann::json def(const Maria_Server& source, const Maria_Server& target) const
  {
    return {{"id", "d1"},
            {"agent", "standby.mysql.mariadb"},
            {"name", "pair d1"},
            {"source", {{"id", "my-" + source.data_dir().substr(source.data_dir().size() - 1)},
                        {"host_id", Host_Process::HOST_ID}, {"address", source.address()},
                        {"data_dir", source.data_dir()}}},
            {"target", {{"id", "my-" + target.data_dir().substr(target.data_dir().size() - 1)},
                        {"host_id", Host_Process::HOST_ID}, {"address", target.address()},
                        {"data_dir", target.data_dir()}}},
            {"options", {{"password_file", _dir.passfile()}, {"timeout", 60},
                         {"source_option_file", source.option_file()},
                         {"target_option_file", target.option_file()}}},
            {"schedule", {{"type", "on_demand"}}}};
  }
  void submit(const nlohmann::json& doc)
  {
    ASSERT_TRUE(write_file(_host.path("d1.json"), doc.dump()));
    Program_Result r = _host.ctl({"submit", _host.path("d1.json")});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The replica's applier stops at the next row of app.t until release().
  void hold_replica()
  {
    Mariadb_Endpoint ep = _b.endpoint();
    ASSERT_TRUE(_held.open(ep)) << _held.error();
    ASSERT_TRUE(_held.exec("LOCK TABLES app.t WRITE")) << _held.error();
  }
  void release() { _held.close(); }

  std::string copy_record() const
  {
    std::ifstream in(_host.path("root") + "/var/opt/marvane/orvest/standby/mariadb/d1.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Kills the daemon once `held` says the action waits at its step, lets
  // the replica go on, and starts the daemon again.
  void kill_when(const std::function<bool()>& held)
  {
    ASSERT_TRUE(eventually(held, 3000)) << _host.log();
    ASSERT_EQ(_host.stop(9), 128 + 9);
    release();
    ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();
  }

  std::string reason()
  {
    const nlohmann::json st = _host.status("d1");
    const nlohmann::json& last = st["last_action"];
    return last.is_object() ? last.value("reason", std::string()) : st.dump();
  }

  Maria_Test_Dir _dir;
  Temp_Dir _host_dir{"maria_interrupted_test"};
  Host_Process _host{_host_dir.path()};
  Maria_Server _a{_dir, "a", 1}, _b{_dir, "b", 2};
  Mariadb_Connection _held;
};

TEST_F(Maria_Interrupted_Test, KilledBeforeTheSwitchPromotedTheOldPrimaryTakesWritesAgain)
{
  ASSERT_NO_FATAL_FAILURE(hold_replica());
  ASSERT_TRUE(_a.insert(1));   // acknowledged; the replica cannot apply it yet
  const std::string acknowledged = _a.fingerprint();
  Program_Result r = _host.ctl({"switch", "d1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Held: the old primary is read-only and the switch waits for the replica.
  ASSERT_NO_FATAL_FAILURE(kill_when([&] { return _a.value("SELECT @@read_only") == "1"; }));

  EXPECT_EQ(_a.value("SELECT @@read_only"), "0") << "the old primary takes writes again\n" << _host.log();
  EXPECT_EQ(_b.value("SELECT @@read_only"), "1") << "the replica was not promoted";
  EXPECT_EQ(_a.fingerprint(), acknowledged);
  const std::string why = reason();
  EXPECT_NE(why.find("interrupted"), std::string::npos) << why;
  EXPECT_NE(why.find("stopped before the promotion: " + _a.address() + " takes writes again"), std::string::npos)
    << why;
  // The pair goes on: a sync brings the replica up to date.
  r = _host.ctl({"sync", "d1", "--wait"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << _host.log();
  EXPECT_EQ(_b.fingerprint(), acknowledged);
  EXPECT_EQ(_host.status("d1").value("health", std::string()), "ok") << _host.status("d1").dump();
}

TEST_F(Maria_Interrupted_Test, KilledAfterTheActivationsFenceTheReplicaIsPromotedWithEverything)
{
  // Activation acts on the replica: the definition names it as the source.
  ASSERT_NO_FATAL_FAILURE(submit(def(_b, _a)));
  ASSERT_TRUE(eventually([&] { return _host.state_of("d1") == "idle"; }, 1000)) << _host.log();
  ASSERT_NO_FATAL_FAILURE(hold_replica());
  ASSERT_TRUE(_a.insert(1));
  const std::string acknowledged = _a.fingerprint();
  Program_Result r = _host.ctl({"activate", "d1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Held: the old primary is stopped and recorded fenced, and the
  // activation gives the replica up to 10 s to apply its last position.
  ASSERT_NO_FATAL_FAILURE(kill_when([&] {
    return _a.pid() == 0 && copy_record().find("\"fenced\":true") != std::string::npos;
  }));

  EXPECT_EQ(_b.value("SELECT @@read_only"), "0") << "the replica is promoted\n" << _host.log();
  EXPECT_EQ(_a.pid(), 0) << "the fenced old primary is not started";
  EXPECT_EQ(_b.fingerprint(), acknowledged) << "what the old primary acknowledged is on the new one";
  const nlohmann::json st = _host.status("d1");
  EXPECT_EQ(st.value("health", std::string()), "fenced") << st.dump();
  const std::string why = reason();
  EXPECT_NE(why.find("interrupted"), std::string::npos) << why;
  EXPECT_NE(why.find(_b.address() + " was promoted now"), std::string::npos) << why;
  EXPECT_NE(read_file(_host.path("alerts.jsonl")).find("must_not_be_written"), std::string::npos);

  // A sync rejoins the old primary, which had nothing the new one lacks.
  ASSERT_TRUE(_b.insert(3));
  r = _host.ctl({"sync", "d1", "--wait"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << _host.log();
  EXPECT_EQ(_a.value("SELECT @@read_only"), "1");
  EXPECT_EQ(_a.fingerprint(), _b.fingerprint());
}

TEST_F(Maria_Interrupted_Test, KilledBeforeTheActivationsFenceIsRecordedItIsMadeAgain)
{
  ASSERT_NO_FATAL_FAILURE(submit(def(_b, _a)));
  ASSERT_TRUE(eventually([&] { return _host.state_of("d1") == "idle"; }, 1000)) << _host.log();
  ASSERT_NO_FATAL_FAILURE(hold_replica());
  ASSERT_TRUE(_a.insert(1));
  const std::string acknowledged = _a.fingerprint();
  // The daemon's account may not stop the old primary: the fence has made
  // it read-only and ended its sessions, and waits 10 s for it to stop
  // before it would send SIGTERM; nothing is recorded yet.
  // (A second account gives it back: root cannot grant what it lacks.)
  ASSERT_TRUE(_a.exec("CREATE USER keeper@localhost IDENTIFIED BY '" MARIADB_TEST_PASSWORD "'"));
  ASSERT_TRUE(_a.exec("GRANT ALL PRIVILEGES ON *.* TO keeper@localhost WITH GRANT OPTION"));
  ASSERT_TRUE(_a.exec("REVOKE SHUTDOWN ON *.* FROM root@localhost"));
  Program_Result r = _host.ctl({"activate", "d1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(eventually([&] { return _host.log().find("SHUTDOWN of " + _a.address() + " failed") != std::string::npos; },
                         3000))
    << _host.log();
  ASSERT_EQ(_host.stop(9), 128 + 9);
  EXPECT_EQ(_a.value("SELECT @@read_only"), "1") << "the fence had begun";
  EXPECT_EQ(_b.value("SELECT @@read_only"), "1") << "the replica was not promoted";
  EXPECT_EQ(copy_record().find("\"fenced\":true"), std::string::npos) << copy_record();
  Mariadb_Endpoint keeper = _a.endpoint();
  keeper.user = "keeper";
  keeper.password = MARIADB_TEST_PASSWORD;
  Mariadb_Connection k;
  ASSERT_TRUE(k.open(keeper) && k.exec("GRANT SHUTDOWN ON *.* TO root@localhost")) << k.error();
  k.close();
  release();
  ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();

  EXPECT_EQ(_a.pid(), 0) << "the old primary is stopped by the activation made again\n" << _host.log();
  EXPECT_EQ(_b.value("SELECT @@read_only"), "0") << "the replica is promoted";
  EXPECT_EQ(_b.fingerprint(), acknowledged) << "what the old primary acknowledged is on the new one";
  EXPECT_NE(copy_record().find("\"fenced\":true"), std::string::npos) << copy_record();
  const nlohmann::json st = _host.status("d1");
  EXPECT_EQ(st.value("health", std::string()), "fenced") << st.dump();
  const std::string why = reason();
  EXPECT_NE(why.find("interrupted"), std::string::npos) << why;
  EXPECT_NE(why.find("stopped before the old primary was recorded fenced (the old primary " + _a.address() +
                     " was read-only: its fence had begun) and was made again: " + _a.address() +
                     " is fenced (stopped), " + _b.address() + " serves now"),
            std::string::npos)
    << why;
}

}  // namespace
