// The PostgreSQL plug-in through the running daemon never overwrites or
// deletes a cluster it did not make, or one written since as a primary:
// foreign standby clusters, other hosts, clusters another standby claims,
// password files the tools' user does not own, a promoted copy, a lost
// activity record and an activation while the old primary still serves.
// Every case checks the rows and files of each cluster before and after.

#include "tests/support/host_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/pg_processes.h"
#include "tests/support/pgsql_host.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names in a data directory, sorted.
std::vector<std::string> entries(const std::string& dir)
{
  return sorted_names(dir);
}

const char ROWS[] = "SELECT count(*) || ' ' || md5(coalesce(string_agg(i::text, ',' ORDER BY i), '')) FROM items";
const char IN_RECOVERY[] = "SELECT pg_is_in_recovery()";

nlohmann::json pg_def(const std::string& id, const Pg_Test_Dir& pg, const Pg_Cluster& a, const std::string& a_id,
                      const Pg_Cluster& b, const std::string& b_id)
{
  nlohmann::json def = pgsql_pair_def(id, "pair " + id, pg, a, a_id, b, b_id);
  def["options"]["timeout"] = 60;
  return def;
}

class Pgsql_Safety_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: the clusters run as the OS user postgres";
    ASSERT_TRUE(_pg.ready());
    ASSERT_TRUE(write_file(_host.path("creators.json"), pgsql_creators(_pg)));
    ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();
  }

  void primary(Pg_Cluster& c, int rows)
  {
    ASSERT_EQ(c.init(), "");
    ASSERT_EQ(c.start(), "");
    ASSERT_TRUE(c.exec("CREATE TABLE items (i int PRIMARY KEY)"));
    ASSERT_TRUE(c.exec("INSERT INTO items SELECT generate_series(1, " + std::to_string(rows) + ")"));
  }

  // A standby of `of` made by hand, as an operator's own: no slot, no
  // record of the plug-in.
  void foreign_standby(Pg_Cluster& c, const Pg_Cluster& of)
  {
    Pgsql_Tool_Result r = _pg.tool({"pg_basebackup", "-D", c.data_dir(), "-h", "127.0.0.1", "-p",
                                    std::to_string(of.port()), "-U", "postgres", "-w", "-R", "-X", "stream"});
    ASSERT_TRUE(r.ok()) << r.describe();
    std::ofstream(c.data_dir() + "/postgresql.auto.conf", std::ios::app) << "port = " << c.port() << "\n";
    ASSERT_EQ(c.start(), "");
    ASSERT_EQ(c.value(IN_RECOVERY), "t");
  }

  Program_Result submit(const nlohmann::json& def)
  {
    const std::string file = _host.path("def-" + def["id"].get<std::string>() + ".json");
    EXPECT_TRUE(write_file(file, def.dump()));
    return _host.ctl({"submit", file});
  }

  // Waits until the submit's own create has ended.
  std::string settled(const std::string& id)
  {
    std::string st;
    eventually([&] {
      st = _host.state_of(id);
      return st == "idle" || st == "error";
    }, 6000);
    return st;
  }

  std::string failure(const std::string& id)
  {
    nlohmann::json st = _host.status(id);
    return st.is_object() && st.contains("pgsql") ? st["pgsql"].value("failure", std::string()) : std::string();
  }

  // The activity record of id under the daemon's root.
  std::string activity_file(const std::string& id)
  {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(_host.path("root"), ec))
      if (e.path().filename() == id && e.path().parent_path().filename() == "act")
        return e.path().string();
    return "";
  }

  Pg_Test_Dir _pg;
  Temp_Dir _dir{"pgsql_safety_test"};
  Host_Process _host{_dir.path()};
};

}  // namespace

TEST_F(Pgsql_Safety_Test, ClustersItDidNotMakeAreRefusedOrLeftAloneAndSayWhy)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster f(_pg, "f");
  Pg_Cluster b(_pg, "b");
  Pg_Cluster c(_pg, "c");
  primary(a, 100);
  foreign_standby(f, a);
  const std::string a_rows = a.value(ROWS);
  ASSERT_EQ(eventually([&] { return f.value(ROWS) == a_rows; }), true);
  const std::vector<std::string> f_files = entries(f.data_dir());

  // A password file the tools' user does not own, or one its group may
  // read, is refused before anything uses it; the create makes nothing.
  const std::string root_pass = _pg.dir("root-pgpass");
  std::filesystem::copy_file(_pg.passfile(), root_pass);
  ASSERT_EQ(chown(root_pass.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(root_pass.c_str(), 0600), 0);
  const std::string open_pass = _pg.dir("open-pgpass");
  std::filesystem::copy_file(_pg.passfile(), open_pass);
  ASSERT_EQ(chown(open_pass.c_str(), _pg.user().uid, _pg.user().gid), 0);
  ASSERT_EQ(chmod(open_pass.c_str(), 0640), 0);
  struct Pass_Case {
    std::string file;
    const char* why;
  };
  for (const Pass_Case& pc : {Pass_Case{root_pass, "cannot be read by postgres"},
                              Pass_Case{open_pass, "its group or others may read it"}})
    {
      SCOPED_TRACE(pc.file);
      nlohmann::json def = pg_def("pw", _pg, a, "pg-a", c, "pg-c");
      def["options"]["password_file"] = pc.file;
      Program_Result r = submit(def);
      ASSERT_EQ(0, r.status) << r.err;
      EXPECT_EQ(settled("pw"), "error") << _host.log();
      EXPECT_NE(failure("pw").find("password file " + pc.file), std::string::npos) << failure("pw");
      EXPECT_NE(failure("pw").find(pc.why), std::string::npos) << failure("pw");
      EXPECT_FALSE(exists(c.data_dir()));
      EXPECT_EQ(a.value("SELECT count(*) FROM pg_replication_slots"), "0");
      r = _host.ctl({"remove", "pw", "--wait"});
      EXPECT_EQ(0, r.status) << r.err << _host.log();
    }
  EXPECT_EQ(_host.log().find(PG_TEST_PASSWORD), std::string::npos);

  // A target that is someone else's standby cluster: the create refuses it,
  // and a removal deletes nothing.
  Program_Result r = submit(pg_def("foreign", _pg, a, "pg-a", f, "pg-f"));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(settled("foreign"), "error");
  EXPECT_NE(failure("foreign").find("is not empty"), std::string::npos) << failure("foreign");
  r = _host.ctl({"remove", "foreign", "--wait"});
  EXPECT_NE(_host.log().find(f.data_dir() + " is not a copy this standby made (it has recorded none); nothing is "
                                              "deleted"),
            std::string::npos)
    << _host.log();
  EXPECT_EQ(entries(f.data_dir()), f_files);
  EXPECT_EQ(f.value(IN_RECOVERY), "t");
  EXPECT_EQ(f.value(ROWS), a_rows);
  if (_host.status("foreign").is_object())
    _host.ctl({"remove", "foreign", "--force"});

  // A record of an unfinished create into f, as a crash would leave it, but
  // f now holds another cluster: neither the next action's re-clone nor a
  // removal discards it.
  r = submit(pg_def("half", _pg, a, "pg-a", f, "pg-f"));
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(settled("half"), "error");
  EXPECT_EQ(0, _host.stop());
  const std::string act = activity_file("half");
  ASSERT_FALSE(act.empty());
  const std::string record = act.substr(0, act.rfind("/act/")) + "/pgsql/half.json";
  ASSERT_TRUE(write_file(record, nlohmann::json{{"clone", "started"}, {"data_dir", f.data_dir()},
                                                {"primary", a.address()}, {"system_identifier", "1"}}
                                   .dump()));
  ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();
  r = _host.ctl({"sync", "half", "--wait"});
  EXPECT_NE(0, r.status);
  EXPECT_NE(failure("half").find("the unfinished clone in " + f.data_dir() + " is not discarded"), std::string::npos)
    << failure("half") << _host.log();
  r = _host.ctl({"remove", "half", "--wait"});
  EXPECT_EQ(entries(f.data_dir()), f_files);
  EXPECT_EQ(f.value(IN_RECOVERY), "t");
  EXPECT_EQ(f.value(ROWS), a_rows);
  if (_host.status("half").is_object())
    _host.ctl({"remove", "half", "--force"});

  // Another host's resources are refused at submit, with the reason.
  nlohmann::json other = pg_def("other", _pg, a, "pg-a", c, "pg-c");
  other["target"]["host_id"] = "host-2";
  r = submit(other);
  EXPECT_NE(0, r.status);
  EXPECT_NE((r.out + r.err).find("names host 'host-2'"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(_host.status("other").is_null());
  EXPECT_FALSE(exists(c.data_dir()));

  // A definition submitted disabled: the roles still come from what was
  // made (nothing yet), so the live primary never becomes the standby whose
  // removal deletes it.
  nlohmann::json disabled = pg_def("disabled", _pg, a, "pg-a", c, "pg-c");
  disabled["enabled"] = false;
  r = submit(disabled);
  ASSERT_EQ(0, r.status) << r.err;
  nlohmann::json st = _host.status("disabled");
  EXPECT_EQ(st["source"].value("role", std::string()), "Primary") << st.dump();
  EXPECT_EQ(st["target"].value("role", std::string()), "Standby") << st.dump();
  // The removal may meet its create running and cancel it (in the start of
  // its server, too): either way nothing of the copy is left, no server.
  r = _host.ctl({"remove", "disabled", "--wait"});
  EXPECT_EQ(0, r.status) << r.err << _host.log();
  EXPECT_EQ(a.value(IN_RECOVERY), "f");
  EXPECT_EQ(a.value(ROWS), a_rows);
  EXPECT_FALSE(exists(c.data_dir()));
  EXPECT_EQ(pg_processes_of(c.data_dir()), std::vector<std::string>());

  // A standby of this plug-in, then definitions that name its clusters
  // under other resource ids: refused at submit, nothing touched.
  r = submit(pg_def("pair", _pg, a, "pg-a", b, "pg-b"));
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_EQ(settled("pair"), "idle") << _host.log();
  ASSERT_TRUE(a.exec("INSERT INTO items SELECT generate_series(101, 150)"));
  r = _host.ctl({"sync", "pair", "--wait"});
  ASSERT_EQ(0, r.status) << r.err << _host.log();
  const std::string pair_rows = a.value(ROWS);
  EXPECT_EQ(b.value(ROWS), pair_rows);
  struct Claim {
    const char* name;
    nlohmann::json def;
  };
  nlohmann::json same_dir = pg_def("claim-dir", _pg, a, "pg-a2", c, "pg-c");
  nlohmann::json same_target = pg_def("claim-target", _pg, c, "pg-c", b, "pg-b2");
  same_target["target"]["address"] = "127.0.0.1:" + std::to_string(pg_free_port());
  nlohmann::json same_address = pg_def("claim-address", _pg, c, "pg-c", b, "pg-b3");
  same_address["target"]["data_dir"] = _pg.dir("g");
  for (const Claim& cl : {Claim{"same primary directory", same_dir}, Claim{"same target directory", same_target},
                          Claim{"same address", same_address}})
    {
      SCOPED_TRACE(cl.name);
      r = submit(cl.def);
      EXPECT_NE(0, r.status);
      EXPECT_NE((r.out + r.err).find("is already used by standby pair"), std::string::npos) << r.out << r.err;
      EXPECT_TRUE(_host.status(cl.def["id"].get<std::string>()).is_null());
    }
  EXPECT_FALSE(exists(c.data_dir()));
  EXPECT_EQ(entries(f.data_dir()), f_files);
  EXPECT_EQ(b.value(ROWS), pair_rows);
  EXPECT_EQ(a.value(ROWS), pair_rows);

  // The copy promoted behind the plug-in's back and written to: a sync
  // does not rewind it, a removal does not delete it.
  Pgsql_Tool_Result pr = _pg.tool({"pg_ctl", "promote", "-D", b.data_dir(), "-w"});
  ASSERT_TRUE(pr.ok()) << pr.describe();
  ASSERT_TRUE(b.exec("INSERT INTO items VALUES (1000)"));
  const std::string b_rows = b.value(ROWS);
  r = _host.ctl({"sync", "pair", "--wait"});
  EXPECT_NE(0, r.status);
  EXPECT_NE(failure("pair").find(b.data_dir() + " has been written as a primary since this standby made it"),
            std::string::npos)
    << failure("pair") << _host.log();
  EXPECT_EQ(_host.log().find("running " PG_TEST_BIN_DIR "/pg_rewind"), std::string::npos);
  EXPECT_EQ(b.value(IN_RECOVERY), "f");
  EXPECT_EQ(b.value(ROWS), b_rows);
  r = _host.ctl({"remove", "pair", "--wait"});
  EXPECT_NE(_host.log().find(b.data_dir() + " has been written as a primary since this standby made it (cluster "
                                              "state 'in production'); nothing is deleted"),
            std::string::npos)
    << _host.log();
  EXPECT_TRUE(exists(b.data_dir() + "/PG_VERSION"));
  EXPECT_EQ(b.value(ROWS), b_rows);
  EXPECT_EQ(a.value(ROWS), pair_rows);
  EXPECT_EQ(0, _host.stop());
}

TEST_F(Pgsql_Safety_Test, LostActivityRecordKeepsTheRolesAndActivationFencesTheOldPrimary)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  primary(a, 200);
  Program_Result r = submit(pg_def("pair", _pg, a, "pg-a", b, "pg-b"));
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_EQ(settled("pair"), "idle") << _host.log();
  r = _host.ctl({"switch", "pair", "--wait"});
  ASSERT_EQ(0, r.status) << r.err << _host.log();
  ASSERT_EQ(a.value(IN_RECOVERY), "t");
  ASSERT_TRUE(b.exec("INSERT INTO items SELECT generate_series(201, 250)"));
  const std::string rows = b.value(ROWS);
  ASSERT_TRUE(eventually([&] { return a.value(ROWS) == rows; }));

  // The activity record zeroed while the daemon is down: the roles come
  // back from what the plug-in recorded of the clusters, not by position.
  EXPECT_EQ(0, _host.stop());
  const std::string act = activity_file("pair");
  ASSERT_FALSE(act.empty());
  {
    std::ofstream zero(act, std::ios::binary | std::ios::trunc);
    zero << std::string(4096, '\0');
  }
  ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();
  nlohmann::json st = _host.status("pair");
  EXPECT_EQ(st["source"].value("role", std::string()), "Standby") << st.dump();
  EXPECT_EQ(st["target"].value("role", std::string()), "Primary") << st.dump();
  r = _host.ctl({"sync", "pair", "--wait"});
  EXPECT_NE(0, r.status) << "a sync from the standby was accepted";
  EXPECT_EQ(b.value(IN_RECOVERY), "f");
  EXPECT_EQ(a.value(IN_RECOVERY), "t");
  EXPECT_EQ(b.value(ROWS), rows);

  // Activate while the primary (b) still serves: b is stopped before the
  // promotion, and the status and the alert say it must not be written.
  r = _host.ctl({"activate", "pair", "--wait"});
  ASSERT_EQ(0, r.status) << r.err << _host.log();
  EXPECT_EQ(a.value(IN_RECOVERY), "f");
  EXPECT_EQ(a.value(ROWS), rows);
  EXPECT_EQ(b.value(IN_RECOVERY).rfind("ERROR", 0), 0u) << "the old primary still takes connections";
  st = _host.status("pair");
  EXPECT_NE(st["pgsql"].value("old_primary", std::string()).find("must not be started or written"),
            std::string::npos)
    << st.dump();
  EXPECT_NE(read_file(_host.path("alerts.jsonl")).find("must_not_be_written"), std::string::npos);

  // Someone starts the fenced old primary: the fence on disk gives a
  // read-only server. One who also takes the fence away and writes to it:
  // no sync rewinds it, running or stopped again, and a removal leaves it.
  ASSERT_EQ(b.start(), "");
  EXPECT_EQ(b.value(IN_RECOVERY), "t");
  EXPECT_FALSE(b.exec("INSERT INTO items VALUES (5000)"));
  ASSERT_TRUE(b.stop_fast());
  ASSERT_EQ(unlink((b.data_dir() + "/standby.signal").c_str()), 0);
  ASSERT_EQ(b.start(), "");
  ASSERT_TRUE(b.exec("INSERT INTO items VALUES (5000)"));
  const std::string b_rows = b.value(ROWS);
  r = _host.ctl({"sync", "pair", "--wait"});
  EXPECT_NE(0, r.status);
  EXPECT_NE(failure("pair").find("runs again since the activation fenced it"), std::string::npos)
    << failure("pair") << _host.log();
  EXPECT_EQ(b.value(ROWS), b_rows);
  ASSERT_TRUE(b.stop_fast());
  r = _host.ctl({"sync", "pair", "--wait"});
  EXPECT_NE(0, r.status);
  EXPECT_NE(failure("pair").find("where the activation fenced it: it has run since"), std::string::npos)
    << failure("pair") << _host.log();
  EXPECT_EQ(_host.log().find("running " PG_TEST_BIN_DIR "/pg_rewind"), std::string::npos);
  r = _host.ctl({"remove", "pair", "--wait"});
  EXPECT_TRUE(exists(b.data_dir() + "/PG_VERSION"));
  ASSERT_EQ(b.start(), "");
  EXPECT_EQ(b.value(ROWS), b_rows);
  EXPECT_EQ(a.value(ROWS), rows);
  EXPECT_EQ(0, _host.stop());
}
