/*
 * Runs one PostgreSQL standby operation at a time and collects what it did, so that a test can
 * check state, events and log together. SetUp brings up the host identity, clock, event queue and
 * reactor before it asks the plug-in for its creator; TearDown closes the standbys first and
 * destroys the creator last. In between, a test starts a primary, builds a definition document,
 * turns it into a standby with make() and passes operations on it to act(). The event queue and
 * the reactor are process-wide singletons, so each test must leave them ready for the next.
 */
#ifndef TESTS_SUPPORT_PGSQL_FIXTURE_H
#define TESTS_SUPPORT_PGSQL_FIXTURE_H

// Drives standbys of the PostgreSQL plug-in against real clusters, with the
// real reactor thread and job event queue, in private directories.

#include "contracts/clock.h"
#include "contracts/host_settings.h"
#include "contracts/job_event_manager.h"
#include "contracts/log_capture.h"
#include "contracts/simple_reactor.h"
#include "standby/standby.h"
#include "standby/standby_creator.h"
#include "standby/standby_scheduler.h"
#include "tests/support/minimal_standby.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

// Returns the creator and stores through gobbler the function that must later destroy it.
extern "C" Standby_Creator* make_pgsql_standby_creator(Standby_Creator_Exterminator* gobbler);

class Pgsql_Fixture : public ::testing::Test {
protected:
  struct Closer {
    void operator()(Standby* s) const
    {
      if (s != nullptr)
        {
          s->close();
          delete s;
        }
    }
  };
  typedef std::unique_ptr<Standby, Closer> Standby_ptr;

  // How an action ended: the state it left and what was logged meanwhile.
  struct Outcome {
    bool accepted = false;
    std::string state;
    std::vector<std::unique_ptr<Job_Event>> events;
    std::string log;
  };

  void SetUp() override
  {
    ASSERT_TRUE(_pg.ready()) << "no private directory for the clusters";
    Host_Settings::instance()->host_id("host-1");
    Host_Settings::instance()->authorize_all(true);
    // Kept so that TearDown can put it back before _clock goes away with the fixture.
    _previous_clock = Clock::install(&_clock);
    Job_Event_Manager::instance()->open();
    // An event left by an earlier test would otherwise be taken by act() as the end of its own
    // operation.
    Job_Event_Manager::instance()->drain();
    ASSERT_EQ(Simple_Reactor::instance()->start(), 0);
    _creator = make_pgsql_standby_creator(&_destroy);
    ASSERT_NE(_creator, nullptr);
    std::string root = _pg.path();
    std::vector<std::string> words = {"-r", root, "-t", "60"};
    // The pointers refer into words, which must stay unchanged until init() returns; argc is 4 and
    // leaves out the closing null.
    std::vector<char*> argv;
    for (std::string& w : words)
      argv.push_back(&w[0]);
    argv.push_back(nullptr);
    ASSERT_EQ(_creator->init(static_cast<int>(words.size()), argv.data()), 0);
  }

  void TearDown() override
  {
    // Standbys are closed while the reactor, the clock and the creator that made them still exist.
    _standbys.clear();
    Simple_Reactor::instance()->stop();
    Simple_Reactor::close_instance();
    Standby_Scheduler::close_instance();
    Clock::install(_previous_clock);
    Job_Event_Manager::instance()->drain();
    if (_creator != nullptr)
      _destroy(_creator);
  }

  // Starts a primary; the test fails at once when it cannot.
  void start_primary(Pg_Cluster& c)
  {
    std::string e = c.init();
    // A failed ASSERT leaves just this helper; the calling test goes on unless it checks
    // HasFatalFailure().
    ASSERT_EQ(e, "");
    e = c.start();
    ASSERT_EQ(e, "");
  }

  nlohmann::json def_doc(const std::string& id, const Pg_Cluster& source, const Pg_Cluster& target) const
  {
    return nlohmann::json{
      {"id", id},
      {"agent", "standby.pgsql.stream"},
      {"uid", "6f1c1f6e-8f0a-4b7e-9a39-2b8e0c0f0a11"},
      {"name", "pair " + id},
      {"enabled", true},
      {"source", {{"id", "src-" + id}, {"host_id", "host-1"}, {"address", source.address()},
                  {"name", "postgres"}, {"data_dir", source.data_dir()}}},
      {"target", {{"id", "tgt-" + id}, {"host_id", "host-1"}, {"address", target.address()},
                  {"name", "postgres"}, {"data_dir", target.data_dir()}}},
      {"options", {{"password_file", _pg.passfile()}, {"timeout", 60}}},
      {"schedule", {{"type", "on_demand"}}}};
  }

  // Exchanges source and target of a definition document.
  static nlohmann::json reversed(nlohmann::json doc)
  {
    // The ids move with their ends: for pair "a", "tgt-a" becomes the source and "src-a" the
    // target. The caller's document is untouched, as doc is a copy.
    std::swap(doc["source"], doc["target"]);
    return doc;
  }

  Standby* make(const nlohmann::json& doc)
  {
    Standby_Def_var def = read_standby_def(doc);
    EXPECT_TRUE(def);
    if (!def)
      return nullptr;
    Standby* s = _creator->create(def);
    // The fixture owns the standby; the returned pointer is valid until TearDown and must not be
    // deleted by the test.
    _standbys.emplace_back(s);
    return s;
  }

  // Runs one public operation and waits for its completion's standby event.
  template <class Op>
  Outcome act(Standby* s, Op op)
  {
    // A refused operation is not waited for: it returns with accepted false and no events.
    Outcome o;
    _log.clear();
    o.accepted = op(s);
    if (o.accepted)
      for (;;)
        {
          // Set anew in each round, so the 120 seconds apply to each event and not to the whole
          // operation.
          ACE_Time_Value wait(120);
          std::unique_ptr<Job_Event> ev = Job_Event_Manager::instance()->dequeue(&wait);
          if (!ev)
            {
              ADD_FAILURE() << "no standby event";
              break;
            }
          // Read before the move below, which leaves ev empty.
          bool last = std::string(ev->kind()) == "standby";
          o.events.push_back(std::move(ev));
          if (last)
            break;
        }
    o.state = Standby::state_text(s->state());
    for (const Log_Record& r : _log.records())
      o.log += r.text;
    return o;
  }

  static Role source_role(Standby* s) { return s->activity()->source; }
  static Role target_role(Standby* s) { return s->activity()->target; }

  Pg_Test_Dir _pg;
  Temp_Root _root;
  Manual_Clock _clock{1700000000};
  Clock* _previous_clock = nullptr;
  Log_Capture _log;
  Standby_Creator* _creator = nullptr;
  Standby_Creator_Exterminator _destroy = nullptr;
  std::vector<Standby_ptr> _standbys;
};

#endif
