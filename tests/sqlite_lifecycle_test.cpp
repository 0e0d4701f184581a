// The SQLite plug-in's standbys through their whole life, driven through
// the manager as the host drives them, with the data checked in both files
// after every step.

#include "standby/standby_status.h"
#include "tests/support/sqlite_fixture.h"

#include <algorithm>

namespace {

class Sqlite_Lifecycle_Test : public Sqlite_Fixture {
protected:
  Standby_Manager* m() { return Standby_Manager::instance(); }

  static std::string journal_mode(const std::string& path)
  {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    std::string mode;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return mode;
  }

  // "standby.status" writes a standby's text without building info()'s
  // tree (the plug-in's info_use): it must be the status object as it was,
  // the copy and the health included, in either pair of roles.
  void expect_status_text(const std::string& id)
  {
    Standby* s = find(id);
    ASSERT_NE(nullptr, s);
    std::string text;
    standby_status_text(*s, text);
    EXPECT_EQ(standby_status_object(*s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), text);
    const nlohmann::json status = nlohmann::json::parse(text);
    EXPECT_TRUE(status["plugin"]["copy"].is_object()) << text;
    EXPECT_TRUE(status["health"].is_string()) << text;
  }
};

TEST_F(Sqlite_Lifecycle_Test, CreateSyncSwitchOpenReadonlyActivateAndRemove)
{
  ASSERT_TRUE(make_primary(primary(), 2000));
  ASSERT_TRUE(start());

  // Create: the standby is a checked copy, in rollback-journal mode, and
  // the copy reported its progress page by page.
  ASSERT_EQ(JOB_STATE_COMPLETED, submit(doc("s1")));
  EXPECT_EQ(2000, rows(standby()));
  EXPECT_EQ(2000, rows(primary()));
  EXPECT_EQ("Primary/Standby", roles("s1"));
  EXPECT_EQ("delete", journal_mode(standby()));
  EXPECT_GT(_percents.size(), 5u);
  EXPECT_TRUE(std::is_sorted(_percents.begin(), _percents.end()));
  EXPECT_LE(_percents.back(), 99);
  EXPECT_TRUE(no_temporaries(_data));
  nlohmann::json i = info("s1");
  EXPECT_EQ(standby(), i["target"]["file"]);
  EXPECT_EQ("ok", i["primary_status"]);
  EXPECT_NE(std::string::npos, _last.find("copied from " + primary())) << _last;
  expect_status_text("s1");

  // Writes on the primary reach the standby with the next sync, which also
  // sweeps away the temporary copy a crash would have left.
  ASSERT_TRUE(add_rows(primary(), 10));
  EXPECT_EQ(2000, rows(standby()));
  std::ofstream(_data + "/.standby.db.copy-Xy12Zq") << "half a copy";
  ASSERT_TRUE(m()->sync_standby("s1"));
  ASSERT_EQ(JOB_STATE_COMPLETED, finished());
  EXPECT_EQ(2010, rows(standby()));
  EXPECT_TRUE(no_temporaries(_data));
  EXPECT_EQ(2010, rows(primary()));

  // While the source is the primary there is no standby to open read-only.
  EXPECT_FALSE(m()->open_readonly("s1"));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Invalid role Primary, expected Standby"));

  // Switch: a last sync, then the target file is the primary.
  ASSERT_TRUE(add_rows(primary(), 5));
  ASSERT_TRUE(m()->switch_standby("s1"));
  ASSERT_EQ(JOB_STATE_COMPLETED, finished());
  EXPECT_EQ("Standby/Primary", roles("s1"));
  EXPECT_EQ(2015, rows(standby()));
  EXPECT_EQ(2015, rows(primary()));
  expect_status_text("s1");

  // The new primary takes the writes; the source is the standby now, which
  // the module does not sync from.
  ASSERT_TRUE(add_rows(standby(), 7));
  EXPECT_FALSE(m()->sync_standby("s1"));

  // Open read-only: the source file, checked, and left as it was.
  std::string before = content(primary());
  ASSERT_TRUE(m()->open_readonly("s1"));
  ASSERT_EQ(JOB_STATE_COMPLETED, finished());
  EXPECT_EQ(before, content(primary()));
  EXPECT_NE(std::string::npos, info("s1")["standby_status"].get<std::string>().find("opened read-only and checked"));

  // Activate: the source catches up with the primary and takes over back.
  ASSERT_TRUE(m()->activate_standby("s1"));
  ASSERT_EQ(JOB_STATE_COMPLETED, finished());
  EXPECT_EQ("Primary/Standby", roles("s1"));
  EXPECT_EQ("activated", info("s1")["state"]);
  EXPECT_EQ(2022, rows(primary()));
  EXPECT_EQ(2022, rows(standby()));

  // And the pair syncs as before.
  ASSERT_TRUE(add_rows(primary(), 1));
  ASSERT_TRUE(m()->sync_standby("s1"));
  ASSERT_EQ(JOB_STATE_COMPLETED, finished());
  EXPECT_EQ(2023, rows(standby()));

  // Removal through the manager deletes the standby file, never the primary.
  ASSERT_TRUE(m()->remove_standby("s1"));
  EXPECT_EQ(nullptr, find("s1"));
  EXPECT_FALSE(exists(standby()));
  EXPECT_EQ(2023, rows(primary()));
  EXPECT_TRUE(no_temporaries(_data));
}

// After a switch the standby is the source file: the remove action deletes
// that one and keeps the target, the primary; a new create copies the
// primary back.
TEST_F(Sqlite_Lifecycle_Test, RemoveAfterSwitchDeletesTheSourceAndCreateCopiesTheTargetBack)
{
  ASSERT_TRUE(make_primary(primary(), 300));
  ASSERT_TRUE(start());
  ASSERT_EQ(JOB_STATE_COMPLETED, submit(doc("s1")));
  ASSERT_TRUE(m()->switch_standby("s1"));
  ASSERT_EQ(JOB_STATE_COMPLETED, finished());
  ASSERT_TRUE(add_rows(standby(), 3));

  ASSERT_TRUE(find("s1")->remove());
  ASSERT_EQ(JOB_STATE_COMPLETED, finished());
  EXPECT_FALSE(exists(primary()));
  EXPECT_EQ(303, rows(standby()));
  EXPECT_EQ("None/Primary", roles("s1"));

  ASSERT_TRUE(m()->create_standby("s1"));
  ASSERT_EQ(JOB_STATE_COMPLETED, finished());
  EXPECT_EQ("Standby/Primary", roles("s1"));
  EXPECT_EQ(303, rows(primary()));
  EXPECT_EQ(303, rows(standby()));
}

// The roles live in the activity record: a restarted service finds the pair
// switched and acts on the right files.
TEST_F(Sqlite_Lifecycle_Test, ARestartKeepsTheRoles)
{
  ASSERT_TRUE(make_primary(primary(), 100));
  ASSERT_TRUE(start());
  ASSERT_EQ(JOB_STATE_COMPLETED, submit(doc("s1")));
  ASSERT_TRUE(m()->switch_standby("s1"));
  ASSERT_EQ(JOB_STATE_COMPLETED, finished());
  stop();

  ASSERT_TRUE(start());
  ASSERT_NE(nullptr, find("s1"));
  EXPECT_EQ("Standby/Primary", roles("s1"));
  ASSERT_TRUE(add_rows(standby(), 4));
  ASSERT_TRUE(m()->activate_standby("s1"));
  ASSERT_EQ(JOB_STATE_COMPLETED, finished());
  EXPECT_EQ(104, rows(primary()));
}

} // namespace
