// The SQLite plug-in never destroys data it did not make: driven as an
// operator (or an attacker) would through the real daemon and standbyctl,
// with real database files whose rows are counted before and after every
// step. A copy replaces, and a removal deletes, only the file the standby
// recorded as its own copy, as it left it; definitions that would aim a copy
// at someone else's data are refused at submit, with the reason shown.

#include "tests/support/sqlite_daemon_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using sqlite_daemon::ID;
using sqlite_daemon::OTHER_ID;
using sqlite_daemon::Rows;

class Sqlite_Safety_Test : public Sqlite_Daemon_Fixture {};

// A definition submitted disabled starts, by position, with the source as
// the standby: a removal then deleted the only copy of the data. The roles
// follow the files instead, and a file this standby did not make is never
// deleted, whatever its role.
TEST_F(Sqlite_Safety_Test, DisabledSubmissionThenRemoveKeepsThePrimary)
{
  struct Case {
    const char* id;
    const char* name;
    int target_rows;   // -1: no target file
    Rows after;        // after the removal
  } cases[] = {
    // Only the source exists: it is the primary; the submit's create makes
    // the standby, the removal deletes that copy and nothing else.
    {"d1", "target missing", -1, {{"a.db", 5}}},
    // Both exist and nothing is known of them: the position says the
    // source is the standby, but neither file is deleted.
    {"d2", "target exists", 3, {{"a.db", 5}, {"b.db", 3}}},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      const std::string id = c.id;
      std::filesystem::remove_all(_data);
      ASSERT_EQ(0, ::mkdir(_data.c_str(), 0755));
      make_db(file("a.db"), 5);
      if (c.target_rows >= 0)
        make_db(file("b.db"), c.target_rows);

      ASSERT_EQ(0, submit(def(id, "a.db", "b.db", false)).status);
      EXPECT_EQ(5, rows(file("a.db")));
      EXPECT_EQ(c.target_rows >= 0 ? c.target_rows : 5, rows(file("b.db")));

      // Where the removal deletes nothing, the log (and the status) say why.
      Program_Result removed = _host.ctl({"remove", id, "--wait"});
      EXPECT_EQ(c.after, all_rows());
      if (c.target_rows >= 0)
        {
          EXPECT_NE(std::string::npos,
                    _host.log().find("Standby d2: clean-up failed: " + file("a.db") +
                                     " is left alone: this standby did not make it (no copy of it is recorded)"))
            << _host.log();
        }
      else
        {
          EXPECT_EQ(0, removed.status) << removed.err;
        }
    }
}

// After a removal the same id is submitted for other files. The standby
// must not take the old pair's roles to the new files: its create copies
// the new primary (or, when the new target holds a database it did not
// make, copies nothing).
TEST_F(Sqlite_Safety_Test, RemoveThenResubmitTheSameIdForOtherFiles)
{
  struct Case {
    const char* id;
    const char* name;
    int new_target_rows;   // -1: no file yet
    Rows after;
    Rows removed;          // after the new standby's removal
  } cases[] = {
    {"r1", "new target missing", -1, {{"a2.db", 6}, {"b.db", 5}, {"b2.db", 5}}, {{"a2.db", 6}, {"b.db", 5}}},
    {"r2", "new target holds an empty database", 0, {{"a2.db", 6}, {"b.db", 5}, {"b2.db", 0}},
     {{"a2.db", 6}, {"b.db", 5}, {"b2.db", 0}}},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      const std::string id = c.id;
      std::filesystem::remove_all(_data);
      ASSERT_EQ(0, ::mkdir(_data.c_str(), 0755));
      // The old pair is switched, written and removed: the removal deletes
      // its standby, the source, and leaves (None, Primary) behind.
      make_db(file("a.db"), 4);
      ASSERT_EQ(0, submit(def(id, "a.db", "a2.db")).status);
      ASSERT_EQ(0, act("switch", id));
      add_rows(file("a2.db"), 2);
      ASSERT_EQ(0, _host.ctl({"remove", id, "--wait"}).status);
      ASSERT_EQ((Rows{{"a2.db", 6}}), all_rows());

      make_db(file("b.db"), 5);
      if (c.new_target_rows >= 0)
        make_db(file("b2.db"), c.new_target_rows);
      ASSERT_EQ(0, submit(def(id, "b.db", "b2.db")).status);
      EXPECT_EQ(c.after, all_rows());
      if (c.new_target_rows < 0)
        {
          EXPECT_EQ("Primary/Standby", roles(id));
        }
      else
        {
          EXPECT_NE(std::string::npos, _host.log().find(" is left alone: this standby did not make it")) << _host.log();
        }
      _host.ctl({"remove", id, "--wait"});
      EXPECT_EQ(c.removed, all_rows());
    }
}

// A target named as SQLite names the side files of a database: a copy over
// it would replace the primary's live log. Refused at submit, with the
// reason on the caller's screen; nothing is saved or touched.
TEST_F(Sqlite_Safety_Test, SideFilesAreRefusedAtSubmit)
{
  make_db(file("a.db"), 5);
  // A writer keeps its connection, so the -wal holds committed rows the
  // main file does not have yet.
  sqlite3* app = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(file("a.db").c_str(), &app));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(app, "PRAGMA wal_autocheckpoint=0; INSERT INTO t(v) VALUES ('in the log');",
                                    nullptr, nullptr, nullptr));
  const std::string wal_before = read_file(file("a.db-wal"));
  ASSERT_FALSE(wal_before.empty());

  const struct {
    const char* source;
    const char* target;
  } cases[] = {{"a.db", "a.db-wal"}, {"a.db", "a.db-journal"}, {"a.db", "a.db-shm"},
               {"a.db-wal", "c.db"}, {"a.db", "b.db-wal"}, {"a.db", ".c.db.copy-AbC123"}};
  for (const auto& c : cases)
    {
      SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
      Program_Result r = submit(def(ID, c.source, c.target));
      EXPECT_EQ(1, r.status);
      EXPECT_NE(std::string::npos, r.err.find("submit refused: Invalid params (-32602): "))
        << r.err;
      EXPECT_TRUE(r.err.find("name the database file itself") != std::string::npos ||
                  r.err.find("as the plug-in names its temporary copies") != std::string::npos)
        << r.err;
      EXPECT_TRUE(_host.status(ID).is_null());
      EXPECT_FALSE(exists(module_dir() + "/standby/" + ID));
      EXPECT_EQ(6, rows(file("a.db")));
      EXPECT_EQ(wal_before, read_file(file("a.db-wal")));
      EXPECT_FALSE(exists(file("c.db")));
    }
  sqlite3_close(app);
  EXPECT_EQ(6, rows(file("a.db")));
}

// Source and target exchanged in a re-submission of the same id: by
// position the stale copy would now be synced over the live primary. The
// roles follow the files: the sync is refused, and an activate, which now
// means "bring the copy up to date and into service", copies the right way.
TEST_F(Sqlite_Safety_Test, ExchangedResubmissionNeverSyncsTheCopyOverThePrimary)
{
  make_db(file("a.db"), 1);
  ASSERT_EQ(0, submit(def(ID, "a.db", "b.db")).status);
  ASSERT_EQ((Rows{{"a.db", 1}, {"b.db", 1}}), all_rows());
  add_rows(file("a.db"), 3);   // the application goes on writing its primary

  nlohmann::json exchanged = def(ID, "b.db", "a.db");
  ASSERT_EQ(0, _host.ctl({"submit", "-"}, exchanged.dump()).status);
  EXPECT_EQ(1, act("sync"));
  EXPECT_EQ((Rows{{"a.db", 4}, {"b.db", 1}}), all_rows());
  EXPECT_EQ("Standby/Primary", roles());
  EXPECT_NE(std::string::npos, _host.log().find("the roles follow the record")) << _host.log();

  // The module refuses a sync from a standby now, and nothing moved.
  EXPECT_EQ(1, _host.ctl({"sync", ID}).status);
  EXPECT_EQ((Rows{{"a.db", 4}, {"b.db", 1}}), all_rows());

  // The copy catches up from the primary and takes over.
  EXPECT_EQ(0, act("activate"));
  EXPECT_EQ((Rows{{"a.db", 4}, {"b.db", 4}}), all_rows());
  EXPECT_EQ("Primary/Standby", roles());

  // The old primary is the standby now, as it was at the hand-over: a late
  // write to it shows, and the next sync leaves it alone.
  add_rows(file("a.db"), 1);
  EXPECT_EQ(1, act("sync"));
  EXPECT_EQ((Rows{{"a.db", 5}, {"b.db", 4}}), all_rows());
  EXPECT_NE(std::string::npos, _host.log().find(file("a.db") + " is left alone: it was written since")) << _host.log();
}

// Someone writes the standby file itself (an application pointed at it, a
// manual promotion): it is serving as a primary now. Neither a sync nor the
// removal touches it.
TEST_F(Sqlite_Safety_Test, AStandbyWrittenSinceItsCopyIsNeitherOverwrittenNorDeleted)
{
  make_db(file("a.db"), 2);
  ASSERT_EQ(0, submit(def(ID, "a.db", "b.db")).status);
  add_rows(file("b.db"), 3);
  add_rows(file("a.db"), 1);
  ASSERT_EQ((Rows{{"a.db", 3}, {"b.db", 5}}), all_rows());

  EXPECT_EQ(1, act("sync"));
  EXPECT_EQ((Rows{{"a.db", 3}, {"b.db", 5}}), all_rows());
  EXPECT_NE(std::string::npos,
            _host.log().find("sync failed: " + file("b.db") + " is left alone: it was written since this standby's "
                             "last copy ("))
    << _host.log();
  EXPECT_NE(std::string::npos, _host.status(ID).value("standby_status", std::string()).find("not updated: "));

  _host.ctl({"remove", ID, "--wait"});
  EXPECT_EQ((Rows{{"a.db", 3}, {"b.db", 5}}), all_rows());
  EXPECT_NE(std::string::npos, _host.log().find("clean-up failed: " + file("b.db") + " is left alone: it was written"))
    << _host.log();
}

// The daemon killed in the middle of a sync: wherever the kill lands (during
// the copy, between recording the new copy and renaming it, after), the
// restarted standby knows its copy and the next sync goes through.
TEST_F(Sqlite_Safety_Test, AKillDuringASyncLeavesAPairThatSyncsAgain)
{
  ASSERT_EQ(0, _host.stop());
  nlohmann::json records = nlohmann::json::parse(read_file(_conf), nullptr, false);
  records[0]["params"] = "--allow-dir " + _data + " --step-pages 1";
  ASSERT_TRUE(write_file(_conf, records.dump()));
  ASSERT_TRUE(start());

  make_db(file("a.db"), 20000);
  ASSERT_EQ(0, submit(def(ID, "a.db", "b.db")).status);
  ASSERT_EQ(20000, rows(file("b.db")));
  add_rows(file("a.db"), 5);
  ASSERT_EQ(0, _host.ctl({"sync", ID}).status);
  eventually([&] { return _host.status(ID).contains("progress"); }, 200);
  ASSERT_EQ(128 + 9, _host.stop(9));
  long after_kill = rows(file("b.db"));
  EXPECT_TRUE(after_kill == 20000 || after_kill == 20005) << after_kill;
  EXPECT_EQ(20005, rows(file("a.db")));

  ASSERT_TRUE(start());
  EXPECT_EQ("Primary/Standby", roles());
  add_rows(file("a.db"), 1);
  EXPECT_EQ(0, act("sync")) << _host.log();
  EXPECT_EQ((Rows{{"a.db", 20006}, {"b.db", 20006}}), all_rows());
}

// Two definitions under different resource ids naming one file: by path, by
// a hard link, or through a directory link. The second is refused at
// submit; the first's files are untouched.
TEST_F(Sqlite_Safety_Test, OneFileUnderTwoStandbysIsRefusedAtSubmit)
{
  make_db(file("a.db"), 3);
  ASSERT_EQ(0, submit(def(ID, "a.db", "a2.db")).status);
  make_db(file("c.db"), 7);
  ASSERT_EQ(0, ::link(file("a.db").c_str(), file("hard.db").c_str()));
  ASSERT_EQ(0, ::mkdir(file("sub").c_str(), 0755));
  ASSERT_EQ(0, ::symlink(_data.c_str(), file("sub/up").c_str()));

  struct Case {
    const char* name;
    nlohmann::json d;
  };
  std::vector<Case> cases = {
    {"target is the first's primary", def(OTHER_ID, "c.db", "a.db")},
    {"source is the first's standby", def(OTHER_ID, "a2.db", "c2.db")},
    {"target is a hard link of the first's primary", def(OTHER_ID, "c.db", "hard.db")},
    {"target through a directory link", def(OTHER_ID, "c.db", "a.db")},
  };
  cases[3].d["target"]["data_dir"] = file("sub/up");
  const Rows before = all_rows();
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      Program_Result r = submit(c.d);
      EXPECT_EQ(1, r.status);
      EXPECT_NE(std::string::npos, r.err.find(std::string("is already used by standby ") + ID)) << r.err;
      EXPECT_TRUE(_host.status(OTHER_ID).is_null());
      EXPECT_EQ(before, all_rows());
    }
  // The claims stay with the first standby: it still syncs.
  add_rows(file("a.db"), 1);
  EXPECT_EQ(0, act("sync"));
  EXPECT_EQ(4, rows(file("a2.db")));
  EXPECT_EQ(7, rows(file("c.db")));
}

// The plug-in acts on files of this host only: a definition naming another
// host on either side is refused at submit (it was acted on here before).
TEST_F(Sqlite_Safety_Test, ADefinitionForAnotherHostIsRefused)
{
  make_db(file("a.db"), 2);
  for (const char* side : {"source", "target"})
    {
      SCOPED_TRACE(side);
      nlohmann::json d = def(ID, "a.db", "b.db");
      d[side]["host_id"] = "host-2";
      Program_Result r = submit(d);
      EXPECT_EQ(1, r.status);
      EXPECT_NE(std::string::npos, r.err.find("names host 'host-2', but the SQLite plug-in acts only on files of this "
                                              "host ('host-1')"))
        << r.err;
      EXPECT_TRUE(_host.status(ID).is_null());
      EXPECT_FALSE(exists(module_dir() + "/standby/" + ID));
      EXPECT_EQ((Rows{{"a.db", 2}}), all_rows());
    }
}

// Ids arrive from outside and go into log lines: a line break or another
// control character is refused at submit for every agent, and never
// reaches the log.
TEST_F(Sqlite_Safety_Test, IdsWithControlCharactersAreRefusedForEveryAgent)
{
  make_db(file("a.db"), 2);
  const std::string forged = "x\n(1) Standby y is submitted for z";
  std::vector<nlohmann::json> defs;
  for (const std::string& id : {forged, std::string("x\x01y"), std::string("x\x7fy"), std::string("tab\tid")})
    {
      defs.push_back(def(id, "a.db", "b.db"));
      defs.push_back(host_def(id));
    }
  nlohmann::json resource = def(ID, "a.db", "b.db");
  resource["source"]["id"] = "src\nforged";
  defs.push_back(resource);
  for (const nlohmann::json& d : defs)
    {
      SCOPED_TRACE(d.dump());
      Program_Result r = _host.ctl({"submit", "-"}, d.dump());
      EXPECT_EQ(1, r.status);
      EXPECT_NE(std::string::npos, r.err.find("holds the control character 0x")) << r.err;
      // One line per field named, none of them the caller's text.
      EXPECT_EQ(std::string::npos, r.err.find("\n(1)")) << r.err;
      EXPECT_TRUE(std::none_of(r.err.begin(), r.err.end(), [](char c) { return c != '\n' && (c < 0x20 || c == 0x7f); }))
        << r.err;
    }
  EXPECT_EQ(std::string::npos, _host.log().find("\n(1) Standby y")) << _host.log();
  EXPECT_EQ((Rows{{"a.db", 2}}), all_rows());
}

// The activity record lost or zeroed after a switch: by position the roles
// come back as for a new pair, and a sync would copy the stale standby over
// the live primary. The plug-in's own record says which file is which; when
// that is damaged too, nothing is overwritten.
TEST_F(Sqlite_Safety_Test, ALostActivityRecordNeverTurnsThePrimaryIntoTheTarget)
{
  struct Case {
    const char* id;
    const char* name;
    std::function<void(const std::string& act, const std::string& plugin)> damage;
    const char* roles;
  } cases[] = {
    {"l1", "activity record deleted", [](const std::string& act, const std::string&) { ::unlink(act.c_str()); },
     "Standby/Primary"},
    {"l2", "activity record zeroed",
     [](const std::string& act, const std::string&) { write_file(act, std::string(4096, '\0')); }, "Standby/Primary"},
    {"l3", "both records damaged",
     [](const std::string& act, const std::string& plugin) {
       write_file(act, std::string(4096, '\0'));
       write_file(plugin, "{\"version\": 1, \"id\": ");
     },
     "None/None"},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(_data);
      ASSERT_EQ(0, ::mkdir(_data.c_str(), 0755));
      const std::string id = c.id;
      make_db(file("a.db"), 1);
      ASSERT_EQ(0, submit(def(id, "a.db", "b.db")).status);
      ASSERT_EQ(0, act("switch", id));
      add_rows(file("b.db"), 2);   // the new primary is written
      ASSERT_EQ((Rows{{"a.db", 1}, {"b.db", 3}}), all_rows());

      ASSERT_EQ(0, _host.stop());
      c.damage(module_dir() + "/act/" + id, module_dir() + "/sqlite/" + id);
      ASSERT_TRUE(start());
      EXPECT_EQ(c.roles, roles(id));
      act("sync", id);
      EXPECT_EQ((Rows{{"a.db", 1}, {"b.db", 3}}), all_rows());
      if (std::string(c.roles) == "None/None")
        {
          EXPECT_NE(std::string::npos, _host.log().find(std::string("Standby ") + c.id + " refused: its activity record "
                                                        "was damaged and the roles are not confirmed: "))
            << _host.log();
        }

      // Leave the next case a clean daemon: the standby removed with
      // whatever removal may do (it must delete no primary either).
      _host.ctl({"remove", id, "--wait"});
      EXPECT_EQ(3, rows(file("b.db")));
    }
}

} // namespace

// The status tells the copy's size, pages and when it was made, read from
// the file; standbyctl shows them as labelled rows, never as JSON.
TEST_F(Sqlite_Safety_Test, StatusShowsTheCopy)
{
  make_db(file("a.db"), 3);
  ASSERT_EQ(0, submit(def(ID, "a.db", "b.db")).status);
  const nlohmann::json copy = _host.status(ID)["copy"];
  EXPECT_EQ(file("b.db"), copy.value("file", std::string())) << copy.dump();
  struct stat st;
  ASSERT_EQ(0, ::stat(file("b.db").c_str(), &st));
  EXPECT_EQ(static_cast<std::int64_t>(st.st_size), copy.value("size_bytes", std::int64_t(-1))) << copy.dump();
  ASSERT_TRUE(copy.contains("page_size")) << copy.dump();
  const std::int64_t page_size = copy["page_size"];
  ASSERT_GT(page_size, 0);
  EXPECT_EQ(st.st_size / page_size, copy.value("pages", std::int64_t(-1))) << copy.dump();
  const std::string when = copy.value("last_copy_time", std::string());
  ASSERT_EQ(20u, when.size()) << copy.dump();
  EXPECT_EQ('Z', when.back());

  Program_Result table = _host.ctl({"status", ID});
  EXPECT_EQ(0, table.status) << table.err;
  EXPECT_NE(std::string::npos, table.out.find("\ncopy.pages ")) << table.out;
  EXPECT_NE(std::string::npos, table.out.find("\ncopy.size_bytes ")) << table.out;
  EXPECT_NE(std::string::npos, table.out.find("\ncopy.last_copy_time " )) << table.out;
  EXPECT_NE(std::string::npos, table.out.find("\ntarget.file ")) << table.out;
  EXPECT_EQ(std::string::npos, table.out.find('{')) << table.out;

  // After a switch the copy is the other file.
  ASSERT_EQ(0, act("switch"));
  EXPECT_EQ(file("a.db"), _host.status(ID)["copy"].value("file", std::string()));
}
