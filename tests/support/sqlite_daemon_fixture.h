#ifndef TESTS_SUPPORT_SQLITE_DAEMON_FIXTURE_H
#define TESTS_SUPPORT_SQLITE_DAEMON_FIXTURE_H

// The real daemon with the SQLite plug-in over a private data directory,
// driven through standbyctl; database files are made and their rows
// counted with SQLite itself.

#include "tests/support/host_process.h"
#include "tests/support/sqlite_db.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

namespace sqlite_daemon {

const char ID[] = "5e0d1f6c-8a2b-4c3d-9e4f-0a1b2c3d4e5f";
const char OTHER_ID[] = "7a1b2c3d-0000-4000-8000-0000000000b2";
typedef std::map<std::string, long> Rows;

// The creator configuration the build wrote for the plug-in, with dir
// allowed, as text; empty when the build wrote none.
inline std::string creators_allowing(const std::string& dir)
{
  nlohmann::json records =
    nlohmann::json::parse(read_file(TEST_LIB_DIR "/../etc/creators-sqlite.json"), nullptr, false);
  if (!records.is_array())
    return std::string();
  records[0]["params"] = "--allow-dir " + dir;
  return records.dump();
}

class Sqlite_Daemon_Fixture : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(_dir.ok());
    _data = _dir.path() + "/data";
    ASSERT_EQ(0, ::mkdir(_data.c_str(), 0755));
    const std::string creators = creators_allowing(_data);
    ASSERT_FALSE(creators.empty());
    ASSERT_TRUE(write_file(_conf, creators));
    ASSERT_TRUE(start());
  }

  bool start()
  {
    bool up = _host.start({"--creators", _conf});
    EXPECT_TRUE(up) << _host.stderr_text() << _host.log();
    return up;
  }

  std::string file(const std::string& name) const { return _data + "/" + name; }
  std::string module_dir() const { return _host.path("root") + "/var/opt/marvane/orvest/standby"; }

  nlohmann::json def(const std::string& id, const std::string& source, const std::string& target,
                     bool enabled = true) const
  {
    return nlohmann::json{
      {"id", id},
      {"agent", "standby.sqlite.local"},
      {"name", "pair"},
      {"enabled", enabled},
      {"source", {{"id", "src-" + source}, {"host_id", Host_Process::HOST_ID}, {"data_dir", _data}, {"name", source}}},
      {"target", {{"id", "tgt-" + target}, {"host_id", Host_Process::HOST_ID}, {"data_dir", _data}, {"name", target}}},
      {"schedule", {{"type", "on_demand"}}}};
  }

  // standbyctl submit; on success waits until the create it started ended.
  Program_Result submit(const nlohmann::json& d)
  {
    const std::string path = _dir.path() + "/def.json";
    write_file(path, d.dump());
    Program_Result r = _host.ctl({"submit", path});
    if (r.status == 0)
      {
        const std::string id = d["id"];
        EXPECT_TRUE(eventually([&] { return settled(id); })) << _host.log();
      }
    return r;
  }
  bool settled(const std::string& id)
  {
    nlohmann::json s = _host.status(id);
    if (!s.is_object() || s.contains("progress"))
      return false;
    std::string state = s.value("state", std::string());
    return state == "idle" || state == "error" || state == "activated";
  }
  // An action followed to its end; standbyctl's exit status.
  int act(const std::string& command, const std::string& id = ID)
  {
    Program_Result r = _host.ctl({command, id, "--wait"});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << command << ": " << r.err;
    return r.status;
  }
  std::string roles(const std::string& id = ID)
  {
    nlohmann::json s = _host.status(id);
    if (!s.is_object())
      return "none";
    return s["source"]["role"].get<std::string>() + "/" + s["target"]["role"].get<std::string>();
  }

  static void sql(const std::string& path, const std::string& statements) { sqlite_exec(path, statements); }
  // A database with table t of n rows, in write-ahead-log mode as
  // applications keep them.
  static void make_db(const std::string& path, int n)
  {
    sql(path, "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);");
    add_rows(path, n);
  }
  static void add_rows(const std::string& path, int n)
  {
    if (n > 0)
      sql(path, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
                  ") INSERT INTO t(v) SELECT printf('row %0100d', x) FROM c;");
  }
  // Rows of t; -1 when there is no such database (or table).
  static long rows(const std::string& path)
  {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
      return -1;
    return sqlite_count(path, "t");
  }
  // Rows of every database of the data directory (side files skipped).
  std::map<std::string, long> all_rows() const
  {
    std::map<std::string, long> out;
    for (const auto& e : std::filesystem::directory_iterator(_data))
      {
        std::string name = e.path().filename().string();
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0 && !e.is_symlink())
          out[name] = rows(e.path().string());
      }
    return out;
  }
  static bool exists(const std::string& path)
  {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  Temp_Dir _dir{"sqlite_daemon_test"};
  Host_Process _host{_dir.path()};
  std::string _data;
  std::string _conf = _dir.path() + "/creators-sqlite.json";
};


} // namespace sqlite_daemon

using sqlite_daemon::Sqlite_Daemon_Fixture;

#endif
