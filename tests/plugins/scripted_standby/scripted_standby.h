#ifndef TESTS_PLUGINS_SCRIPTED_STANDBY_H
#define TESTS_PLUGINS_SCRIPTED_STANDBY_H

#include "standby/standby.h"
#include "standby/standby_creator.h"
#include "standby/standby_far_step.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// A standby whose hooks do what a test tells them. The script is an object of
// the test (all of it inline here, so the test and the plug-in run the same
// code on it); standbys made with it count their hook calls in it and obey
// its answers until it is destroyed, so it must outlive them.
//
// The test reaches the plug-in by dlopen(TEST_LIB_DIR "/libscripted_standby.so")
// and dlsym of:
//   SCRIPTED_STANDBY_MAKE     Standby* (Standby_Def_var, bool ignore_resource_auth, Standby_Script*)
//   SCRIPTED_STANDBY_CREATOR  the creator maker (Standby_Creator_Maker); its
//                             standbys use the script set by scripted_standby_script
//   SCRIPTED_STANDBY_SCRIPT   void (Standby_Script*): the creator's script
// The standby is deleted through its virtual destructor, after close().
class Standby_Script {
public:
  enum Hook {
    HOOK_CREATE, HOOK_SYNC, HOOK_SWITCH, HOOK_ACTIVATE, HOOK_OPEN_READONLY, HOOK_REMOVE,
    HOOK_ENABLE, HOOK_DISABLE, HOOK_CLEAN_UP, HOOK_INFO, HOOK_COUNT
  };
  // What a hook does to _action_result before it returns.
  // RESULT_THROW sets the result true, then throws: a hook cut short by an
  // unexpected error after it had set its result.
  enum Result { RESULT_LEAVE, RESULT_TRUE, RESULT_FALSE, RESULT_THROW };

  Standby_Script()
  {
    for (int h = 0; h < HOOK_COUNT; ++h)
      {
        _hooks[h].result = RESULT_TRUE;
        _hooks[h].ret = true;
        _hooks[h].block = false;
        _hooks[h].honour_cancel = false;
        _hooks[h].permits = 0;
        _hooks[h].calls = 0;
        _hooks[h].done = 0;
      }
  }
  Standby_Script(const Standby_Script&) = delete;
  Standby_Script& operator=(const Standby_Script&) = delete;
  // Opens every gate, so no hook thread is left waiting on a dead script.
  ~Standby_Script() { unblock_all(); }

  void outcome(Hook h, Result r, bool ret)
  {
    std::lock_guard<std::mutex> g(_lock);
    _hooks[h].result = r;
    _hooks[h].ret = ret;
  }
  // A hook that honours a cancel ends, while it is blocked, as soon as its
  // standby's cancel_requested() is true: result false, return false.
  void honour_cancel(Hook h, bool on)
  {
    std::lock_guard<std::mutex> g(_lock);
    _hooks[h].honour_cancel = on;
    _changed.notify_all();
  }
  // A driver decides every action hook itself (the create to the removal):
  // called with the hook, the standby's id and its cancel_requested(), on
  // the hook's thread and without the script's lock; its answer is the
  // action's result. Counting goes on as without. Set it before any
  // standby runs, clear it after.
  typedef std::function<bool(Hook, const std::string&, const std::function<bool()>&)> Driver;
  void driver(Driver d)
  {
    std::lock_guard<std::mutex> g(_lock);
    _driver = std::move(d);
  }
  // What far_step_i and far_query_i do (unset: the base's refusal): on the
  // step's thread, without the script's lock. set_roles is the standby's
  // set_role (the step holds its lock). Set before any step runs.
  typedef std::function<bool(Far_Step&, const std::function<void(Role, Role)>& set_roles)> Far_Driver;
  typedef std::function<bool(const std::string& query, const nlohmann::json& args, nlohmann::json& answer,
                             std::string& why)>
    Far_Query;
  void far(Far_Driver step, Far_Query query)
  {
    std::lock_guard<std::mutex> g(_lock);
    _far_step = std::move(step);
    _far_query = std::move(query);
  }
  Far_Driver far_step() const
  {
    std::lock_guard<std::mutex> g(_lock);
    return _far_step;
  }
  Far_Query far_query() const
  {
    std::lock_guard<std::mutex> g(_lock);
    return _far_query;
  }
  // While blocked, each call of the hook waits for one release().
  void block(Hook h, bool on)
  {
    std::lock_guard<std::mutex> g(_lock);
    _hooks[h].block = on;
    _changed.notify_all();
  }
  void release(Hook h, int n = 1)
  {
    std::lock_guard<std::mutex> g(_lock);
    _hooks[h].permits += n;
    _changed.notify_all();
  }
  void unblock_all()
  {
    std::lock_guard<std::mutex> g(_lock);
    for (int h = 0; h < HOOK_COUNT; ++h)
      _hooks[h].block = false;
    _changed.notify_all();
  }
  void active(bool on) { _active = on; }
  bool active() const { return _active; }
  // Whether an action hook stops for a cancel asked for while it ran.
  void stop_on_cancel(bool on) { _stop_on_cancel = on; }
  bool stop_on_cancel() const { return _stop_on_cancel; }
  // Whether the action thread ticks progress while a hook runs.
  void report_progress(bool on) { _report_progress = on; }
  bool report_progress() const { return _report_progress; }

  // What interrupted_i answers, and the action types it was asked about.
  void finding(const std::string& text)
  {
    std::lock_guard<std::mutex> g(_lock);
    _finding = text;
  }
  std::string interrupted(int type)
  {
    std::lock_guard<std::mutex> g(_lock);
    _interrupted.push_back(type);
    return _finding;
  }
  std::vector<int> interrupted_types() const
  {
    std::lock_guard<std::mutex> g(_lock);
    return _interrupted;
  }

  int calls(Hook h) const
  {
    std::lock_guard<std::mutex> g(_lock);
    return _hooks[h].calls;
  }
  int done(Hook h) const
  {
    std::lock_guard<std::mutex> g(_lock);
    return _hooks[h].done;
  }
  // Condition wait until the hook has been entered n times in all.
  bool wait_calls(Hook h, int n, int timeout_ms = 20000) const
  {
    std::unique_lock<std::mutex> g(_lock);
    return _changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return _hooks[h].calls >= n; });
  }

  // Called by the plug-in's hooks; cancelled is the standby's
  // cancel_requested() (the plain hooks pass none).
  bool run(Hook h, bool& action_result, const std::string& id = std::string(),
           const std::function<bool()>& cancelled = std::function<bool()>())
  {
    std::unique_lock<std::mutex> g(_lock);
    Entry& e = _hooks[h];
    ++e.calls;
    _changed.notify_all();
    if (_driver && cancelled)
      {
        Driver d = _driver;
        g.unlock();
        const bool ok = d(h, id, cancelled);
        action_result = ok;
        g.lock();
        ++e.done;
        _changed.notify_all();
        return ok;
      }
    bool stopped = false;
    auto go_on = [&] {
      if (!e.block || e.permits > 0)
        return true;
      stopped = e.honour_cancel && cancelled && cancelled();
      return stopped;
    };
    // cancel_requested() raises nothing the script could wait on: asked
    // again every few milliseconds while the hook honours a cancel.
    while (!go_on())
      if (e.honour_cancel && cancelled)
        _changed.wait_for(g, std::chrono::milliseconds(2));
      else
        _changed.wait(g);
    if (stopped)
      {
        action_result = false;
        ++e.done;
        _changed.notify_all();
        return false;
      }
    if (e.block)
      --e.permits;
    if (e.result == RESULT_TRUE)
      action_result = true;
    else if (e.result == RESULT_FALSE)
      action_result = false;
    ++e.done;
    if (e.result == RESULT_THROW)
      {
        action_result = true;
        _changed.notify_all();
        throw std::runtime_error("scripted failure");
      }
    _changed.notify_all();
    return e.ret;
  }

private:
  struct Entry {
    Result result;
    bool ret;
    bool block;
    bool honour_cancel;
    int permits;
    int calls;
    int done;
  };
  mutable std::mutex _lock;
  mutable std::condition_variable _changed;
  Entry _hooks[HOOK_COUNT];
  std::string _finding;
  std::vector<int> _interrupted;
  Driver _driver;
  Far_Driver _far_step;
  Far_Query _far_query;
  std::atomic<bool> _active{true};
  std::atomic<bool> _report_progress{false};
  std::atomic<bool> _stop_on_cancel{false};
};

#define SCRIPTED_STANDBY_MAKE "scripted_standby_make"
#define SCRIPTED_STANDBY_CREATOR "make_scripted_standby_creator"
#define SCRIPTED_STANDBY_SCRIPT "scripted_standby_script"

typedef Standby* (*Scripted_Standby_Make)(Standby_Def_var def, bool ignore_resource_auth, Standby_Script* script);
typedef void (*Scripted_Standby_Set_Script)(Standby_Script* script);

#endif
