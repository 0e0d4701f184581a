// What an operator is told through the real daemon and standbyctl, with real
// SQLite files whose rows are counted before and after: a cancel stops the
// running copy and says so, a removal that could not clean up says why and
// keeps the standby until it is retried or forced.

#include "tests/support/sqlite_daemon_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sqlite_daemon::ID;
using sqlite_daemon::Rows;

class Sqlite_Operator_Safety_Test : public Sqlite_Daemon_Fixture {
protected:
  // The daemon again, its creator record given extra parameters.
  void restart_with(const std::string& params)
  {
    ASSERT_EQ(0, _host.stop());
    nlohmann::json records = nlohmann::json::parse(read_file(_conf), nullptr, false);
    records[0]["params"] = "--allow-dir " + _data + " " + params;
    ASSERT_TRUE(write_file(_conf, records.dump()));
    ASSERT_TRUE(start());
  }

  // A database in rollback-journal mode: a writer's exclusive lock keeps
  // every reader out, the copy included.
  static void make_journal_db(const std::string& path, int n)
  {
    sql(path, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);");
    add_rows(path, n);
  }

  std::vector<nlohmann::json> alerts() const
  {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(_host.path("alerts.jsonl")));
    std::string line;
    while (std::getline(in, line))
      {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object())
          out.push_back(j);
      }
    return out;
  }

  // The record states of the standby events of id, in order.
  std::vector<std::string> standby_events(const std::string& id) const
  {
    std::vector<std::string> out;
    for (const nlohmann::json& j : _host.journal())
      if (j.value("event", std::string()) == "standby" && j.value("id", std::string()) == id)
        out.push_back(j.value("state_name", std::string()));
    return out;
  }

  // Where text is in the daemon's log, npos when it is not. The daemon
  // writes its log in batches: a line may take a moment to show.
  size_t logged_at(const std::string& text) const
  {
    size_t at = std::string::npos;
    eventually([&] { return (at = _host.log().find(text)) != std::string::npos; }, 300);
    return at;
  }

  std::string last_event(const std::string& id) const
  {
    std::vector<std::string> e = standby_events(id);
    return e.empty() ? std::string() : e.back();
  }

  std::string def_file(const std::string& id = ID) const { return module_dir() + "/standby/" + id; }
  std::string act_file(const std::string& id = ID) const { return module_dir() + "/act/" + id; }
};

// A sync whose copy waits for the primary's writer (an exclusive lock held
// by the application) is stopped by a cancel: the copy ends at once, the
// standby file is untouched, the machine takes its cancel path, and the
// cancel, the journal and the alert say "cancelled". A cancel with nothing
// running changes nothing and is answered true.
TEST_F(Sqlite_Operator_Safety_Test, ACancelStopsTheRunningCopyAndIsReportedAsCancelled)
{
  restart_with("--busy-timeout 600000");
  make_journal_db(file("a.db"), 5);
  ASSERT_EQ(0, submit(def(ID, "a.db", "b.db")).status);
  ASSERT_EQ((Rows{{"a.db", 5}, {"b.db", 5}}), all_rows());
  const std::string standby_before = read_file(file("b.db"));

  sqlite3* app = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(file("a.db").c_str(), &app));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(app, "BEGIN EXCLUSIVE; INSERT INTO t(v) VALUES ('a'), ('b'), ('c');", nullptr,
                                    nullptr, nullptr));

  ASSERT_EQ(0, _host.ctl({"sync", ID}).status);
  ASSERT_TRUE(eventually([&] { return _host.state_of(ID) == "syncing"; })) << _host.log();

  Program_Result cancelled = _host.ctl({"cancel", ID});
  EXPECT_EQ(0, cancelled.status) << cancelled.err;
  // The cancel answers once the copy stopped; the report follows.
  EXPECT_TRUE(eventually([&] { return last_event(ID) == "CANCELED"; })) << last_event(ID);
  EXPECT_EQ("idle", _host.state_of(ID));
  EXPECT_EQ(standby_before, read_file(file("b.db")));
  EXPECT_NE(std::string::npos, logged_at(std::string("Standby ") + ID + ": the sync action was cancelled"))
    << _host.log();
  EXPECT_NE(std::string::npos, logged_at("sync failed: cancelled; " + file("b.db") + " is left as it was"))
    << _host.log();
  bool alerted = false;
  for (const nlohmann::json& a : alerts())
    if ((a.value("code", 0ull) & 0xfffff) == 18 && a["detail"].value("result", std::string()) == "canceled" &&
        a["detail"].value("action", std::string()) == "Sync")
      alerted = true;
  EXPECT_TRUE(alerted) << read_file(_host.path("alerts.jsonl"));

  // The application commits; the next sync copies every row.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(app, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(app);
  EXPECT_EQ(0, act("sync"));
  EXPECT_EQ((Rows{{"a.db", 8}, {"b.db", 8}}), all_rows());
  EXPECT_TRUE(eventually([&] { return last_event(ID) == "COMPLETED"; })) << last_event(ID);

  // Nothing runs: nothing to stop, and nothing changes.
  EXPECT_EQ(0, _host.ctl({"cancel", ID}).status);
  EXPECT_EQ("idle", _host.state_of(ID));
  EXPECT_EQ((Rows{{"a.db", 8}, {"b.db", 8}}), all_rows());
}

// A create stopped by a cancel goes back to where it began (Init): no
// standby file is made, and the next create makes it.
TEST_F(Sqlite_Operator_Safety_Test, ACancelledCreateMakesNoFile)
{
  restart_with("--busy-timeout 600000");
  make_journal_db(file("a.db"), 4);
  sqlite3* app = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(file("a.db").c_str(), &app));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(app, "BEGIN EXCLUSIVE; INSERT INTO t(v) VALUES ('x');", nullptr, nullptr, nullptr));

  const std::string path = _dir.path() + "/def.json";
  write_file(path, def(ID, "a.db", "b.db").dump());
  ASSERT_EQ(0, _host.ctl({"submit", path}).status);
  ASSERT_TRUE(eventually([&] { return _host.state_of(ID) == "creating"; })) << _host.log();
  EXPECT_EQ(0, _host.ctl({"cancel", ID}).status);
  EXPECT_TRUE(eventually([&] { return last_event(ID) == "CANCELED"; })) << last_event(ID);
  EXPECT_EQ("init", _host.state_of(ID));
  EXPECT_FALSE(exists(file("b.db")));

  ASSERT_EQ(SQLITE_OK, sqlite3_exec(app, "COMMIT", nullptr, nullptr, nullptr));
  sqlite3_close(app);
  EXPECT_EQ(0, act("create"));
  EXPECT_EQ((Rows{{"a.db", 5}, {"b.db", 5}}), all_rows());
}

// The standby file was written since its copy (it serves as a primary now):
// the manager's removal must not delete it, and must not claim it removed
// the standby. It answers false, the reason on the operator's screen and
// in the status, and the standby stays, also across a restart; --force
// unregisters it and the log names what was left behind. No row is lost.
TEST_F(Sqlite_Operator_Safety_Test, ARemovalThatCannotCleanUpKeepsTheStandbyUntilForced)
{
  make_db(file("a.db"), 2);
  ASSERT_EQ(0, submit(def(ID, "a.db", "b.db")).status);
  add_rows(file("b.db"), 3);
  const Rows rows_before{{"a.db", 2}, {"b.db", 5}};
  ASSERT_EQ(rows_before, all_rows());

  Program_Result r = _host.ctl({"remove", ID, "--wait"});
  EXPECT_EQ(1, r.status);
  const std::string reason = "the clean-up failed: " + file("b.db") + " is left alone: it was written since";
  EXPECT_NE(std::string::npos, r.err.find(std::string("remove ") + ID + " refused: " + reason)) << r.err;
  nlohmann::json st = _host.status(ID);
  ASSERT_TRUE(st.is_object());
  EXPECT_NE(std::string::npos, st.value("remove_failed", std::string()).find(reason)) << st.dump();
  EXPECT_EQ("idle", st.value("state", std::string()));
  EXPECT_NE(std::string::npos, logged_at(std::string("Standby ") + ID + " not removed: " + reason));
  EXPECT_EQ(rows_before, all_rows());
  EXPECT_TRUE(exists(def_file()));

  // Still there after a restart: the definition was kept.
  ASSERT_EQ(0, _host.stop());
  ASSERT_TRUE(start());
  ASSERT_TRUE(_host.status(ID).is_object());

  // --force goes with remove only.
  EXPECT_EQ(2, _host.ctl({"sync", ID, "--force"}).status);
  Program_Result forced = _host.ctl({"remove", ID, "--force", "--wait"});
  EXPECT_EQ(0, forced.status) << forced.err;
  EXPECT_TRUE(_host.status(ID).is_null());
  EXPECT_NE(std::string::npos,
            logged_at(std::string("Standby ") + ID + " removed by force; left behind: what the clean-up did "
                             "not remove (" + file("b.db") + " is left alone: it was written since"))
    << _host.log();
  EXPECT_EQ(rows_before, all_rows());
  EXPECT_FALSE(exists(def_file()));
  EXPECT_FALSE(exists(act_file()));
  ASSERT_EQ(0, _host.stop());
  ASSERT_TRUE(start());
  EXPECT_TRUE(_host.status(ID).is_null());
}

// The definition file cannot be deleted (something else took its name): the
// standby would come back at the next start, so the removal answers false
// with the reason, and the retry once that is mended removes it whole. The
// clean-up done by the first attempt is harmless to repeat.
TEST_F(Sqlite_Operator_Safety_Test, ARemovalThatCannotDeleteTheDefinitionIsRetried)
{
  make_db(file("a.db"), 3);
  ASSERT_EQ(0, submit(def(ID, "a.db", "b.db")).status);
  ASSERT_EQ(0, ::unlink(def_file().c_str()));
  ASSERT_EQ(0, ::mkdir(def_file().c_str(), 0750));
  ASSERT_TRUE(write_file(def_file() + "/keep", "x"));

  Program_Result r = _host.ctl({"remove", ID});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("cannot delete its definition file in " + module_dir() + "/standby: "))
    << r.err;
  ASSERT_TRUE(_host.status(ID).is_object());
  EXPECT_EQ((Rows{{"a.db", 3}}), all_rows());   // the standby copy went with the clean-up

  std::filesystem::remove_all(def_file());
  Program_Result again = _host.ctl({"remove", ID});
  EXPECT_EQ(0, again.status) << again.err;
  EXPECT_TRUE(_host.status(ID).is_null());
  EXPECT_FALSE(exists(act_file()));
  EXPECT_EQ((Rows{{"a.db", 3}}), all_rows());
}

// The activity record damaged while the daemon was down (zeroed, emptied,
// garbage roles), after a switch made the target the primary. It is not a
// new record: no role is taken from the definition's order. The plug-in's
// own record confirms the roles at the first action, which then acts as
// before the damage; with that record lost too, nothing is confirmable,
// every action but remove is refused (also after another restart), and the
// removal deletes nothing. No row is lost either way.
TEST_F(Sqlite_Operator_Safety_Test, ADamagedActivityRecordActsOnlyOnConfirmedRoles)
{
  struct Case {
    const char* id;
    const char* name;
    std::string act;         // the activity file's new content
    bool lose_plugin_record;
  } cases[] = {
    {"z1", "zeroed", std::string(4096, '\0'), false},
    {"z2", "emptied", std::string(), false},
    {"z3", "roles out of range", std::string(84, '\0') + std::string(8, '\x7f') + std::string(4004, '\0'), false},
    {"z4", "zeroed, plug-in record lost", std::string(4096, '\0'), true},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(_data);
      ASSERT_EQ(0, ::mkdir(_data.c_str(), 0755));
      const std::string id = c.id;
      make_db(file("a.db"), 2);
      ASSERT_EQ(0, submit(def(id, "a.db", "b.db")).status);
      ASSERT_EQ(0, act("switch", id));
      add_rows(file("b.db"), 3);
      const Rows written{{"a.db", 2}, {"b.db", 5}};
      ASSERT_EQ(written, all_rows());

      ASSERT_EQ(0, _host.stop());
      ASSERT_TRUE(write_file(act_file(id), c.act));
      if (c.lose_plugin_record)
        {
          ASSERT_EQ(0, ::unlink((module_dir() + "/sqlite/" + id).c_str()));
        }
      ASSERT_TRUE(start());
      EXPECT_NE(std::string::npos, logged_at("Standby " + id + ": its activity record " + act_file(id)))
        << _host.log();

      if (!c.lose_plugin_record)
        {
          // Confirmed from the plug-in's record: the source is the standby.
          EXPECT_EQ(1, act("sync", id));
          EXPECT_NE(std::string::npos, logged_at("Standby " + id + ": the roles are confirmed from the data: "
                                                        "the source is Standby, the target Primary"))
            << _host.log();
          EXPECT_EQ(written, all_rows());
          EXPECT_EQ(0, act("activate", id));
          EXPECT_EQ((Rows{{"a.db", 5}, {"b.db", 5}}), all_rows());
          EXPECT_EQ("Primary/Standby", roles(id));
          ASSERT_EQ(0, _host.ctl({"remove", id, "--wait"}).status);
          EXPECT_EQ((Rows{{"a.db", 5}}), all_rows());
          continue;
        }

      EXPECT_EQ("None/None", roles(id));
      for (int round = 0; round < 2; ++round)
        {
          for (const char* action : {"create", "sync", "switch", "activate", "open-readonly"})
            {
              SCOPED_TRACE(action);
              EXPECT_EQ(1, _host.ctl({action, id}).status);
            }
          EXPECT_NE(std::string::npos, logged_at("Standby " + id + " refused: its activity record was damaged "
                                                        "and the roles are not confirmed: the plug-in's record knows "
                                                        "no roles of "))
            << _host.log();
          EXPECT_EQ(written, all_rows());
          // Still damaged after a restart: the refusal was not a new record.
          ASSERT_EQ(0, _host.stop());
          ASSERT_TRUE(start());
        }
      Program_Result removed = _host.ctl({"remove", id, "--wait"});
      EXPECT_EQ(0, removed.status) << removed.err;
      EXPECT_TRUE(_host.status(id).is_null());
      EXPECT_EQ(written, all_rows());
    }
}

// A create of a standby that has its copy would replace a standby that may
// serve reads (or, for other plug-ins, fail on it and put a healthy pair
// into Error): refused at once, the state and both files left alone, also
// after a restart. A removal and a new submission make a new copy.
TEST_F(Sqlite_Operator_Safety_Test, ACreateOfACreatedStandbyIsRefused)
{
  make_db(file("a.db"), 4);
  ASSERT_EQ(0, submit(def(ID, "a.db", "b.db")).status);
  const std::string standby_before = read_file(file("b.db"));
  for (int round = 0; round < 2; ++round)
    {
      SCOPED_TRACE(round == 0 ? "after the submit" : "after a restart");
      Program_Result r = _host.ctl({"create", ID, "--wait"});
      EXPECT_EQ(1, r.status);
      EXPECT_NE(std::string::npos, logged_at(std::string("Standby ") + ID + " refused create: already created"))
        << _host.log();
      EXPECT_EQ("idle", _host.state_of(ID));
      EXPECT_EQ(standby_before, read_file(file("b.db")));
      EXPECT_EQ((Rows{{"a.db", 4}, {"b.db", 4}}), all_rows());
      ASSERT_EQ(0, _host.stop());
      ASSERT_TRUE(start());
    }
  ASSERT_EQ(0, _host.ctl({"remove", ID, "--wait"}).status);
  add_rows(file("a.db"), 1);
  ASSERT_EQ(0, submit(def(ID, "a.db", "b.db")).status);
  EXPECT_EQ((Rows{{"a.db", 5}, {"b.db", 5}}), all_rows());
}

// The activity record cannot be made (its name is taken by a directory):
// the standby could never act. The submission is refused with the reason,
// and nothing is left: no definition file, no registration, no copy.
TEST_F(Sqlite_Operator_Safety_Test, ASubmissionWithoutItsActivityRecordLeavesNothing)
{
  make_db(file("a.db"), 3);
  ASSERT_EQ(0, ::mkdir((module_dir() + "/act").c_str(), 0750) == 0 || errno == EEXIST ? 0 : -1);
  ASSERT_EQ(0, ::mkdir(act_file().c_str(), 0750));
  Program_Result r = submit(def(ID, "a.db", "b.db"));
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find(std::string("cannot create the activity record of standby ") + ID))
    << r.err;
  EXPECT_TRUE(_host.status(ID).is_null());
  EXPECT_FALSE(exists(def_file()));
  EXPECT_EQ((Rows{{"a.db", 3}}), all_rows());

  // Mended, the same submission goes through.
  ASSERT_EQ(0, ::rmdir(act_file().c_str()));
  ASSERT_EQ(0, submit(def(ID, "a.db", "b.db")).status);
  EXPECT_EQ((Rows{{"a.db", 3}, {"b.db", 3}}), all_rows());
}

} // namespace
