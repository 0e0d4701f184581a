#ifndef TESTS_SUPPORT_SQLITE_FIXTURE_H
#define TESTS_SUPPORT_SQLITE_FIXTURE_H

#include "contracts/clock.h"
#include "contracts/host_settings.h"
#include "contracts/job_event_manager.h"
#include "contracts/simple_reactor.h"
#include "runtime/log_capture.h"
#include "standby/standby.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_manager.h"
#include "standby/standby_manager_service.h"
#include "tests/support/host_side.h"
#include "tests/support/minimal_standby.h"
#include "tests/support/sqlite_db.h"
#include "tests/support/temp_dir.h"

#include <ace/Guard_T.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

// The SQLite plug-in as the host runs it: the service object loads
// libstandby_sqlite.so from a creator configuration and opens the manager
// in a private root, with the real reactor thread, the real job queue and a
// manual clock. Definitions go to the manager; the test reads and writes the
// database files itself with SQLite.
//
// Only header code: the plug-in's tests link SQLite, the shared support
// library does not.
class Sqlite_Fixture : public ::testing::Test {
protected:
  static constexpr const char* AGENT = "standby.sqlite.local";
  static constexpr const char* HOST = "host-1";

  void SetUp() override
  {
    ASSERT_TRUE(_root.ok());
    _data = _root.path() + "/data";
    _outside = _root.path() + "/outside";
    ASSERT_EQ(0, ::mkdir(_data.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(_outside.c_str(), 0755));
    ASSERT_NO_FATAL_FAILURE(open_host_side(HOST, &_clock, &_previous_clock));
  }

  void TearDown() override
  {
    stop();
    close_host_side(_previous_clock);
  }

  // Loads the plug-in with these params through the service's init. The
  // default allows the data directory only; busy timeout 0 so a locked
  // database fails at once; 4 pages a step so a copy reports progress.
  bool start(const std::string& params = "")
  {
    std::string p = params.empty() ? "--allow-dir " + _data + " --busy-timeout 0 --step-pages 4" : params;
    return start_with(write_config(p));
  }
  bool start_with(const std::string& config)
  {
    std::string f = "-f";
    std::vector<char*> argv{&f[0], const_cast<char*>(config.c_str()), nullptr};
    _service.reset(new Standby_Manager_Service);
    _service->init(2, argv.data());
    return Standby_Creator_Map::instance()->find(AGENT) != nullptr;
  }
  void stop()
  {
    if (_service)
      {
        _service->fini();
        _service.reset();
      }
  }

  std::string write_config(const std::string& params) const
  {
    std::string path = _root.path() + "/creators.json";
    nlohmann::json records = nlohmann::json::array(
      {{{"agent", AGENT}, {"dll", TEST_LIB_DIR "/libstandby_sqlite.so"}, {"init", "make_sqlite_standby_creator"},
        {"params", params}}});
    std::ofstream(path) << records.dump();
    return path;
  }

  // A definition of AGENT on this host whose files are dir/name.
  static nlohmann::json doc(const std::string& id, const std::string& source_dir, const std::string& source_name,
                            const std::string& target_dir, const std::string& target_name)
  {
    return nlohmann::json{{"id", id},
                          {"agent", AGENT},
                          {"name", "pair " + id},
                          {"enabled", true},
                          {"source", {{"id", "src-" + id}, {"host_id", HOST}, {"data_dir", source_dir},
                                      {"name", source_name}}},
                          {"target", {{"id", "tgt-" + id}, {"host_id", HOST}, {"data_dir", target_dir},
                                      {"name", target_name}}},
                          {"schedule", {{"type", "on_demand"}}}};
  }
  nlohmann::json doc(const std::string& id) const { return doc(id, _data, "primary.db", _data, "standby.db"); }

  // Submits (which starts the create action) and waits for its report.
  Job_State submit(const nlohmann::json& d)
  {
    Standby_Def_var def = read_standby_def(d);
    EXPECT_TRUE(def) << d.dump();
    if (!def || !Standby_Manager::instance()->submit_standby(def))
      {
        ADD_FAILURE() << "submit refused";
        return JOB_STATE_NONE;
      }
    return finished();
  }

  // Waits (on the job queue) for the next standby event, the end of an
  // action; the state it reports. Progress percentages seen on the way
  // go to _percents.
  Job_State finished()
  {
    _percents.clear();
    for (;;)
      {
        ACE_Time_Value wait(60);
        std::unique_ptr<Job_Event> ev = Job_Event_Manager::instance()->dequeue(&wait);
        if (!ev)
          {
            ADD_FAILURE() << "no standby event";
            return JOB_STATE_NONE;
          }
        if (std::string(ev->kind()) == "progress")
          _percents.push_back(static_cast<Job_Progress_Event*>(ev.get())->percent());
        if (std::string(ev->kind()) == "standby")
          {
            _last = static_cast<Standby_Event*>(ev.get())->to_json();
            return ev->state();
          }
      }
  }

  Standby* find(const std::string& id)
  {
    Standby_Manager* m = Standby_Manager::instance();
    auto it = m->standbys().find(id);
    return it == m->standbys().end() ? nullptr : it->second;
  }
  nlohmann::json info(const std::string& id)
  {
    Standby_Manager* m = Standby_Manager::instance();
    ACE_Read_Guard<Standby_Manager::lock_type> guard(m->mutex());
    Standby* s = find(id);
    return s != nullptr ? s->info() : nlohmann::json();
  }
  // "Primary/Standby": the roles of source and target.
  std::string roles(const std::string& id)
  {
    nlohmann::json i = info(id);
    return i["source"]["role"].get<std::string>() + "/" + i["target"]["role"].get<std::string>();
  }

  // Database helpers. Each opens its own connection and closes it again.
  static bool sql(const std::string& path, const std::string& statements)
  {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    EXPECT_TRUE(ok) << path << ": " << (db != nullptr ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    return ok;
  }
  // A primary with table t of `rows` rows of 200 bytes (about 50 pages a
  // thousand rows), in write-ahead-log mode as applications keep them.
  static bool make_primary(const std::string& path, int rows, bool wal = true)
  {
    return sql(path, std::string(wal ? "PRAGMA journal_mode=WAL;" : "") +
                       "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);") &&
           add_rows(path, rows);
  }
  static bool add_rows(const std::string& path, int rows)
  {
    return sql(path, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                       std::to_string(rows) + ") INSERT INTO t(v) SELECT printf('%0200d', x) FROM c;");
  }
  // Rows of table t, read-only; -1 when the file cannot be read as such.
  static long rows(const std::string& path)
  {
    return sqlite_count(path, "t");
  }
  // The bytes of a file, or "<missing>".
  static std::string content(const std::string& path)
  {
    std::ifstream in(path, std::ios::binary);
    if (!in)
      return "<missing>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static bool exists(const std::string& path)
  {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  // Names in a directory, sorted.
  static std::vector<std::string> listing(const std::string& dir)
  {
    return sorted_names(dir);
  }
  // No temporary copy left behind in dir.
  static bool no_temporaries(const std::string& dir)
  {
    for (const std::string& n : listing(dir))
      if (n.find(".copy-") != std::string::npos)
        return false;
    return true;
  }

  std::string primary() const { return _data + "/primary.db"; }
  std::string standby() const { return _data + "/standby.db"; }

  Temp_Root _root{"sqlite-test"};
  std::string _data;      // allowed
  std::string _outside;   // not allowed
  Manual_Clock _clock{1700000000};
  Clock* _previous_clock = nullptr;
  Log_Capture _log;
  std::unique_ptr<Standby_Manager_Service> _service;
  std::vector<int> _percents;
  std::string _last;      // the last standby event, as JSON text
};

#endif
