// Property: whatever an operator (or a crash) does, in whatever order, no
// row that the application committed to a primary is ever lost.
//
// A few SQLite pairs run through the real daemon. The test plays the
// application: it writes rows with values of its own, only ever to the file
// that is the primary by its own model. Random steps (seeded; the seed is
// printed and SQLITE_PROPERTY_SEED replays one) submit definitions (fresh,
// updated, exchanged, disabled, under reused ids), run create, sync,
// switch, activate, remove (forced too) and cancel, and restart the daemon
// with SIGTERM or SIGKILL, also in the middle of an action. After every
// step the primary holds every row ever committed to its pair
// (SQLITE_PROPERTY_VERBOSE prints the steps taken).

#include "tests/support/sqlite_daemon_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Pair {
  std::string files[2];          // names in the data directory
  int primary = 0;               // index of the application's file
  std::set<std::string> committed;
  bool registered = false;
  std::string id;
  int source = 0;                // index of the registered definition's source
  int generation = 0;            // ids handed out for this pair
};

class Sqlite_Property_Test : public Sqlite_Daemon_Fixture {
protected:
  static const int PAIRS = 3;

  void SetUp() override
  {
    Sqlite_Daemon_Fixture::SetUp();
    for (int i = 0; i < PAIRS; ++i)
      {
        Pair& p = _pairs[i];
        p.files[0] = "p" + std::to_string(i) + "x.db";
        p.files[1] = "p" + std::to_string(i) + "y.db";
      }
  }

  // Rows the application sees in a file; empty when it has none.
  std::set<std::string> values(const std::string& name)
  {
    std::set<std::string> out;
    if (!exists(file(name)))
      return out;
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open_v2(file(name).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT v FROM t", -1, &stmt, nullptr) == SQLITE_OK)
      while (sqlite3_step(stmt) == SQLITE_ROW)
        out.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

  // The application commits n rows to its primary.
  void write(Pair& p, int n)
  {
    const std::string path = file(p.files[p.primary]);
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    std::string statements = "BEGIN; CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT);";
    std::vector<std::string> rows;
    for (int i = 0; i < n; ++i)
      {
        rows.push_back("r" + std::to_string(++_row));
        statements += "INSERT INTO t(v) VALUES ('" + rows.back() + "');";
      }
    statements += "COMMIT;";
    int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
      p.committed.insert(rows.begin(), rows.end());
    else
      note("  (the write did not commit: " + std::string(sqlite3_errmsg(db)) + ")");
    sqlite3_close(db);
  }

  nlohmann::json definition(const Pair& p, int source, bool enabled, const std::string& name = "pair") const
  {
    nlohmann::json d = def(p.id, p.files[source], p.files[1 - source], enabled);
    d["name"] = name;
    // Resource ids follow the file, so an exchange keeps their claims.
    d["source"]["id"] = "res-" + p.files[source];
    d["target"]["id"] = "res-" + p.files[1 - source];
    return d;
  }

  bool settled(const std::string& id)
  {
    nlohmann::json s = _host.status(id);
    if (s.is_null())
      return true;
    if (!s.is_object() || s.contains("progress"))
      return false;
    const std::string state = s.value("state", std::string());
    return state == "idle" || state == "error" || state == "activated" || state == "init";
  }
  void settle(const Pair& p)
  {
    if (p.registered)
      {
        EXPECT_TRUE(eventually([&] { return settled(p.id); })) << _host.log();
      }
  }

  // The file the daemon names the primary, -1 when it names none or both.
  int daemon_primary(const Pair& p)
  {
    nlohmann::json s = _host.status(p.id);
    if (!s.is_object())
      return -1;
    bool const src = s["source"].value("role", std::string()) == "Primary";
    bool const tgt = s["target"].value("role", std::string()) == "Primary";
    if (src == tgt)
      return -1;
    return src ? p.source : 1 - p.source;
  }

  void submit_def(Pair& p, const nlohmann::json& d, int source)
  {
    Program_Result r = _host.ctl({"submit", "-"}, d.dump());
    note("  submit -> " + std::to_string(r.status) + (r.status != 0 ? " " + r.err.substr(0, 200) : ""));
    if (r.status == 0)
      {
        p.registered = true;
        p.source = source;
        settle(p);
      }
  }

  // Ends the daemon (SIGTERM or SIGKILL) and starts it again.
  void restart(int sig)
  {
    int status = _host.stop(sig);
    EXPECT_TRUE(status == 0 || status == 128 + sig) << status;
    ASSERT_TRUE(start());
    for (Pair& p : _pairs)
      {
        if (!p.registered)
          continue;
        if (_host.status(p.id).is_null())
          p.registered = false;   // a removal that ended as the daemon went
        settle(p);
      }
  }

  // Follows the daemon's roles after an action whose outcome the test could
  // not see (killed, cancelled): the application writes where the primary
  // is now.
  void adopt(Pair& p)
  {
    if (!p.registered)
      return;
    int d = daemon_primary(p);
    if (d >= 0 && d != p.primary)
      {
        note("  the primary is now " + p.files[d]);
        p.primary = d;
      }
  }

  void check(const Pair& p)
  {
    std::set<std::string> have = values(p.files[p.primary]);
    size_t missing = 0;
    std::string first;
    for (const std::string& v : p.committed)
      if (have.count(v) == 0 && missing++ == 0)
        first = v;
    EXPECT_EQ(0u, missing) << "the primary " << p.files[p.primary] << " of " << p.id << " lost " << missing << " of "
                           << p.committed.size() << " committed rows (first " << first << ")";
  }

  void note(const std::string& line) { _history.push_back(line); }

  void step(std::mt19937& rng)
  {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    Pair& p = _pairs[pick(PAIRS)];
    const int op = pick(100);
    std::ostringstream what;
    what << "pair " << p.files[0] << "/" << p.files[1] << " (primary " << p.files[p.primary]
         << (p.registered ? ", " + p.id : std::string(", not registered")) << "): ";

    if (!p.registered)
      {
        if (op < 25)
          {
            note(what.str() + "application writes");
            write(p, 1 + pick(3));
            return;
          }
        // A fresh definition, under a new or a reused id, either way round,
        // enabled or disabled.
        if (p.id.empty() || pick(2) == 0)
          p.id = "prop-" + std::to_string(&p - _pairs) + "-" + std::to_string(++p.generation);
        int source = pick(3) == 0 ? 1 - p.primary : p.primary;
        bool enabled = pick(4) != 0;
        note(what.str() + "submit fresh " + p.id + " from " + p.files[source] + (enabled ? "" : " disabled"));
        submit_def(p, definition(p, source, enabled), source);
        return;
      }

    const std::string& id = p.id;
    if (op < 20)
      {
        note(what.str() + "application writes");
        write(p, 1 + pick(3));
      }
    else if (op < 26)
      {
        int source = pick(2) == 0 ? p.source : 1 - p.source;
        bool enabled = pick(3) != 0;
        note(what.str() + (source == p.source ? "submit updated" : "submit exchanged") + (enabled ? "" : " disabled"));
        submit_def(p, definition(p, source, enabled, "pair " + std::to_string(pick(1000))), source);
      }
    else if (op < 70)
      {
        static const char* const ACTIONS[] = {"create", "sync", "sync", "switch", "activate"};
        const std::string action = ACTIONS[pick(5)];
        int status = act(action, id);
        note(what.str() + action + " -> " + std::to_string(status));
        int before = p.primary;
        if (status == 0 && (action == "switch" || action == "activate"))
          p.primary = 1 - p.primary;
        int d = daemon_primary(p);
        if (d >= 0 && d != p.primary)
          {
            // The model and the daemon disagree; the rows decide who is
            // right (checked below), the application follows the daemon.
            note("  the daemon names " + p.files[d] + " the primary (the model had " + p.files[p.primary] +
                 ", before " + p.files[before] + ")");
            p.primary = d;
          }
      }
    else if (op < 78)
      {
        bool force = pick(3) == 0;
        Program_Result r = force ? _host.ctl({"remove", id, "--force", "--wait"}) : _host.ctl({"remove", id, "--wait"});
        note(what.str() + (force ? "remove --force -> " : "remove -> ") + std::to_string(r.status));
        if (_host.status(id).is_null())
          p.registered = false;
        else
          EXPECT_NE(0, r.status) << "a removal that answered done left the standby registered";
      }
    else if (op < 86)
      {
        static const char* const ACTIONS[] = {"sync", "switch", "create"};
        const std::string action = ACTIONS[pick(3)];
        _host.ctl({action, id});
        Program_Result r = _host.ctl({"cancel", id});
        note(what.str() + action + " then cancel -> " + std::to_string(r.status));
        settle(p);
        adopt(p);
      }
    else if (op < 93)
      {
        note(what.str() + "restart (SIGTERM)");
        restart(15);
        adopt(p);
      }
    else
      {
        static const char* const ACTIONS[] = {"sync", "switch", "activate", "create", "remove"};
        const std::string action = ACTIONS[pick(5)];
        _host.ctl({action, id});
        note(what.str() + action + ", then SIGKILL");
        restart(9);
        adopt(p);
      }
  }

  Pair _pairs[PAIRS];
  int _row = 0;
  std::vector<std::string> _history;
};

TEST_F(Sqlite_Property_Test, NoCommittedRowOfAPrimaryIsEverLost)
{
  std::vector<unsigned> seeds = {1, 2};
  if (const char* s = std::getenv("SQLITE_PROPERTY_SEED"))
    seeds = {static_cast<unsigned>(std::strtoul(s, nullptr, 10))};
  const int STEPS = 45;

  for (unsigned seed : seeds)
    {
      std::cout << "seed " << seed << " (replay with SQLITE_PROPERTY_SEED=" << seed << ")" << std::endl;
      SCOPED_TRACE("seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      std::filesystem::remove_all(_data);
      ASSERT_EQ(0, ::mkdir(_data.c_str(), 0755));
      _history.clear();
      for (Pair& p : _pairs)
        {
          p.primary = 0;
          p.committed.clear();
          p.registered = false;
          p.id = "prop-" + std::to_string(&p - _pairs) + "-s" + std::to_string(seed);
          write(p, 3);
          submit_def(p, definition(p, 0, true), 0);
          ASSERT_TRUE(p.registered) << _host.log();
        }

      for (int i = 0; i < STEPS && !HasFailure(); ++i)
        {
          step(rng);
          for (const Pair& p : _pairs)
            check(p);
        }
      if (std::getenv("SQLITE_PROPERTY_VERBOSE") != nullptr)
        for (const std::string& line : _history)
          std::cout << line << "\n";
      if (HasFailure())
        {
          std::string h;
          for (const std::string& line : _history)
            h += line + "\n";
          ADD_FAILURE() << "steps of seed " << seed << ":\n" << h << "\ndaemon log:\n" << _host.log();
          return;
        }
      // Leave the next seed a daemon without these standbys.
      for (Pair& p : _pairs)
        if (p.registered)
          _host.ctl({"remove", p.id, "--force", "--wait"});
    }
}

} // namespace
