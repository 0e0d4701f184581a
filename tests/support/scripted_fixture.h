/*
 * Loads the scripted plug-in as a shared library, makes standbys through its factory function and
 * collects the job events they cause. SetUp resolves the factory before opening the host services;
 * make() then builds a definition, passes it to the factory with the shared script, and leaves the
 * result in a list that owns it. Tests read events from the process-wide queue, which is drained
 * on both sides of a test so that none leak into the next. Tear-down runs from the standbys
 * outwards, with the library unloaded last.
 */
#ifndef TESTS_SUPPORT_SCRIPTED_FIXTURE_H
#define TESTS_SUPPORT_SCRIPTED_FIXTURE_H

#include "contracts/alert_upstream_writer.h"
#include "contracts/clock.h"
#include "contracts/host_settings.h"
#include "contracts/job_event_manager.h"
#include "contracts/simple_reactor.h"
#include "runtime/log_capture.h"
#include "standby/standby.h"
#include "standby/standby_scheduler.h"
#include "tests/plugins/scripted_standby/scripted_standby.h"
#include "tests/support/host_side.h"
#include "tests/support/minimal_standby.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <vector>

// Runs standbys of the scripted plug-in against the real reactor thread, the
// real job event queue and a manual clock, in a private root directory.
class Scripted_Fixture : public ::testing::Test {
protected:
  // Closes the standby while the object is still whole. Once a base destructor runs, overrides of
  // the derived class are no longer reached, so close() cannot be left to that point.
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

  explicit Scripted_Fixture(bool reactor = true) : _with_reactor(reactor) {}

  void SetUp() override
  {
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails SetUp with
    // the dlerror() text instead of stopping a test halfway.
    _dll = dlopen(TEST_LIB_DIR "/libscripted_standby.so", RTLD_NOW);
    ASSERT_NE(_dll, nullptr) << dlerror();
    _make = reinterpret_cast<Scripted_Standby_Make>(dlsym(_dll, SCRIPTED_STANDBY_MAKE));
    ASSERT_NE(_make, nullptr);
    ASSERT_NO_FATAL_FAILURE(open_host_side("host-1", &_clock, &_previous_clock, _with_reactor));
  }

  void TearDown() override
  {
    _script.unblock_all();
    // Runs Closer on each remaining standby while the reactor, the scheduler and the plug-in
    // library are still there.
    _standbys.clear();
    if (_with_reactor)
      Simple_Reactor::instance()->stop();
    Simple_Reactor::close_instance();
    Standby_Scheduler::close_instance();
    Clock::install(_previous_clock);
    Job_Event_Manager::instance()->drain();
    // Objects made by the library must be gone by now, since unloading can unmap their code. The
    // null check matters because googletest calls TearDown even after a fatal failure in SetUp,
    // such as a dlopen that failed.
    if (_dll != nullptr)
      dlclose(_dll);
  }

  static nlohmann::json def_doc(const std::string& id, bool enabled = true,
                                const std::string& agent = "standby.mssql.test")
  {
    // Resource ids derive from the standby id, so "a" gets "src-a" and "tgt-a", and different ids
    // share no resource. The source host matches the host id set in SetUp.
    return nlohmann::json{{"id", id},
                          {"agent", agent},
                          {"uid", "6f1c1f6e-8f0a-4b7e-9a39-2b8e0c0f0a11"},
                          {"name", "pair " + id},
                          {"enabled", enabled},
                          {"source", {{"id", "src-" + id}, {"host_id", "host-1"}, {"instance_uuid", "inst-1"}}},
                          {"target", {{"id", "tgt-" + id}, {"host_id", "host-2"}}},
                          {"schedule", {{"type", "on_demand"}}}};
  }

  Standby_Def_var make_def(const std::string& id, bool enabled = true,
                           const std::string& agent = "standby.mssql.test")
  {
    Standby_Def_var def = read_standby_def(def_doc(id, enabled, agent));
    // A function that returns a value cannot use ASSERT_TRUE, so a refused definition marks the
    // test failed and the null definition is still returned.
    EXPECT_TRUE(def) << "definition " << id << " refused";
    return def;
  }

  // A standby owned by the fixture (closed and deleted at tear-down).
  Standby* make(const std::string& id, bool enabled = true, const std::string& agent = "standby.mssql.test",
                bool ignore_auth = false)
  {
    return adopt(_make(make_def(id, enabled, agent), ignore_auth, &_script));
  }
  Standby* make(Standby_Def_var def, bool ignore_auth = false)
  {
    return adopt(_make(def, ignore_auth, &_script));
  }
  Standby* adopt(Standby* s)
  {
    _standbys.emplace_back(s);
    return s;
  }
  // Closes and deletes one standby now.
  void destroy(Standby* s)
  {
    for (auto it = _standbys.begin(); it != _standbys.end(); ++it)
      if (it->get() == s)
        {
          // Erasing runs Closer, after which s dangles. It also invalidates the iterator, hence
          // the immediate return. A pointer the fixture does not own is ignored.
          _standbys.erase(it);
          return;
        }
  }

  // Job events up to and including the next standby event.
  std::vector<std::unique_ptr<Job_Event>> until_standby_event()
  {
    std::vector<std::unique_ptr<Job_Event>> events;
    for (;;)
      {
        // Set anew in each round, so the 30 s apply to each event and not to the whole sequence.
        ACE_Time_Value wait(30);
        std::unique_ptr<Job_Event> ev = Job_Event_Manager::instance()->dequeue(&wait);
        if (!ev)
          {
            ADD_FAILURE() << "no standby event";
            return events;
          }
        // The kind must be read before the move, which leaves ev null.
        bool last = std::string(ev->kind()) == "standby";
        events.push_back(std::move(ev));
        if (last)
          return events;
      }
  }

  static std::vector<std::string> kinds(const std::vector<std::unique_ptr<Job_Event>>& events)
  {
    std::vector<std::string> k;
    for (const auto& e : events)
      k.push_back(e->kind());
    return k;
  }

  std::vector<nlohmann::json> alerts() const { return read_alert_spool(Host_Settings::instance()->alert_spool()); }

  Temp_Root _root;
  Manual_Clock _clock{1700000000};
  Clock* _previous_clock = nullptr;
  Standby_Script _script;
  Log_Capture _log;
  bool _with_reactor;
  void* _dll = nullptr;
  Scripted_Standby_Make _make = nullptr;
  std::vector<Standby_ptr> _standbys;
};

#endif
