#ifndef TESTS_SUPPORT_MARIADB_FIXTURE_H
#define TESTS_SUPPORT_MARIADB_FIXTURE_H

// Drives standbys of the MariaDB plug-in through a real Standby_Manager (its
// creator registered under "standby.mysql.mariadb") against real servers,
// with the real reactor thread and job event queue, in private directories.

#include "contracts/clock.h"
#include "contracts/host_settings.h"
#include "contracts/job_event_manager.h"
#include "contracts/simple_reactor.h"
#include "runtime/log_capture.h"
#include "standby/standby.h"
#include "standby/standby_creator.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_manager.h"
#include "standby/standby_scheduler.h"
#include "tests/support/host_side.h"
#include "tests/support/minimal_standby.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" Standby_Creator* make_mariadb_standby_creator(Standby_Creator_Exterminator* gobbler);

class Maria_Fixture : public ::testing::Test {
protected:
  static constexpr const char* AGENT = "standby.mysql.mariadb";

  // How an action ended: the state it left and what was logged meanwhile.
  struct Outcome {
    bool accepted = false;
    std::string state;
    std::vector<std::unique_ptr<Job_Event>> events;
    std::string log;
  };

  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root: the servers run as the OS user mysql";
    ASSERT_TRUE(_dir.ready()) << "no private directory for the servers";
    _started = true;
    ASSERT_NO_FATAL_FAILURE(open_host_side("host-1", &_clock, &_previous_clock));
    Standby_Creator_Exterminator destroy = nullptr;
    Standby_Creator* creator = make_mariadb_standby_creator(&destroy);
    ASSERT_NE(creator, nullptr);
    std::vector<std::string> words = {"-r", _dir.path(), "-t", "60"};
    words.insert(words.end(), _creator_words.begin(), _creator_words.end());
    std::vector<char*> argv;
    for (std::string& w : words)
      argv.push_back(&w[0]);
    argv.push_back(nullptr);
    ASSERT_EQ(creator->init(static_cast<int>(words.size()), argv.data()), 0);
    ASSERT_EQ(Standby_Creator_Map::instance()->insert(AGENT, "", creator, destroy), 0);
    _manager = Standby_Manager::instance();
    ASSERT_TRUE(_manager->open());
  }

  void TearDown() override
  {
    if (!_started)
      return;
    Standby_Scheduler::close_instance();
    Standby_Manager::close_instance();
    Standby_Creator_Map::close_instance();
    close_host_side(_previous_clock);
  }

  // Makes and starts a primary with `rows` rows; the test fails at once
  // when it cannot.
  void start_primary(Maria_Server& m, int rows = 20)
  {
    std::string e = m.init();
    ASSERT_EQ(e, "");
    e = m.start();
    ASSERT_EQ(e, "");
    ASSERT_TRUE(m.prepare_primary(rows));
  }

  nlohmann::json def_doc(const std::string& id, const Maria_Server& source, const Maria_Server& target) const
  {
    return nlohmann::json{
      {"id", id},
      {"agent", AGENT},
      {"uid", "6f1c1f6e-8f0a-4b7e-9a39-2b8e0c0f0a12"},
      {"name", "pair " + id},
      {"enabled", true},
      {"source", {{"id", "src-" + id}, {"host_id", "host-1"}, {"address", source.address()},
                  {"data_dir", source.data_dir()}}},
      {"target", {{"id", "tgt-" + id}, {"host_id", "host-1"}, {"address", target.address()},
                  {"data_dir", target.data_dir()}}},
      {"options", {{"password_file", _dir.passfile()}, {"timeout", 60},
                   {"source_option_file", source.option_file()}, {"target_option_file", target.option_file()}}},
      {"schedule", {{"type", "on_demand"}}}};
  }

  // Exchanges source and target of a definition document.
  static nlohmann::json reversed(nlohmann::json doc)
  {
    std::swap(doc["source"], doc["target"]);
    return doc;
  }

  // The registered standby of id, or null.
  Standby* standby(const std::string& id)
  {
    ACE_Read_Guard<Standby_Manager::lock_type> g(_manager->mutex());
    auto it = _manager->standbys().find(id);
    return it == _manager->standbys().end() ? nullptr : it->second;
  }

  // Submits a definition (which creates the standby) and waits for the end
  // of that create; or, for a registered id, updates it.
  Outcome submit(const nlohmann::json& doc)
  {
    const bool known = standby(doc["id"].get<std::string>()) != nullptr;
    // An update that exchanges source and target is refused while the last
    // action's thread is still winding down after its event: wait for it.
    if (Standby* s = standby(doc["id"].get<std::string>()))
      for (int i = 0; i < 1000 && s->busy(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Standby_Def_var def = read_standby_def(doc);
    EXPECT_TRUE(def);
    return act(doc["id"].get<std::string>(), [&](Standby_Manager* m, const std::string&) {
      return def && m->submit_standby(def);
    }, !known);
  }

  // Takes the job events into o up to the standby event that ends the
  // running action.
  static void collect_events(Outcome& o)
  {
    for (;;)
      {
        ACE_Time_Value timeout(120);
        std::unique_ptr<Job_Event> ev = Job_Event_Manager::instance()->dequeue(&timeout);
        if (!ev)
          {
            ADD_FAILURE() << "no standby event";
            break;
          }
        bool last = std::string(ev->kind()) == "standby";
        o.events.push_back(std::move(ev));
        if (last)
          break;
      }
  }

  // Runs one manager operation on id and, unless `wait` is false, waits for
  // the standby event of its completion.
  template <class Op>
  Outcome act(const std::string& id, Op op, bool wait = true)
  {
    Outcome o;
    _log.clear();
    o.accepted = op(_manager, id);
    if (o.accepted && wait)
      collect_events(o);
    Standby* s = standby(id);
    o.state = s != nullptr ? Standby::state_text(s->state()) : "";
    for (const Log_Record& r : _log.records())
      o.log += r.text;
    return o;
  }

  Role source_role(const std::string& id) { return standby(id)->activity()->source; }
  Role target_role(const std::string& id) { return standby(id)->activity()->target; }

  Maria_Test_Dir _dir;
  // More params of the creator record, set by a test's constructor.
  std::vector<std::string> _creator_words;
  Temp_Root _root;
  Manual_Clock _clock{1700000000};
  Clock* _previous_clock = nullptr;
  Log_Capture _log;
  Standby_Manager* _manager = nullptr;
  bool _started = false;      // SetUp got past its checks: TearDown undoes it
};

#endif
