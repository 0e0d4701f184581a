#ifndef STANDBY_STANDBY_FAR_OPS_H
#define STANDBY_STANDBY_FAR_OPS_H

#include "standby/standby_export.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class Far_Step;
class Standby;

// The operations this host runs for the other host of a pair (the far
// steps of the actions it drives), kept per standby in
// "/var/opt/marvane/orvest/$COMPONENT/peer_ops/<id>" ({"ops": [...]}, the
// running one and the newest ended ones), replaced atomically. An
// operation is recorded running before its step starts and recorded again
// when it ends, so that the same op id is answered with its state and
// never runs twice, also across a restart: one the file shows running when
// it is first read by this process (the daemon stopped during it) is
// rewritten failed "agent restarted".
//
// Threads. Each step runs on a thread of its own (Standby::far_step);
// long-polls wait on a condition of this registry, woken by the step's
// progress and end. At most one operation runs per standby.
class STANDBY_EXPORT Standby_Far_Ops {
public:
  static const char* const DIR;            // "/var/opt/marvane/orvest/$COMPONENT/peer_ops"
  static constexpr size_t KEPT = 20;           // ended operations kept per standby, the newest
  static constexpr unsigned MAX_WAIT_MS = 20000;
  // Long-polls waiting at once: those beyond are answered at once, so that
  // waiting callers never hold every peer worker (the listener has 16).
  static constexpr unsigned MAX_WAITERS = 8;

  // What a caller is told of an operation.
  struct State {
    std::string op;
    std::string step;
    std::string caller;
    std::string state;   // "running", "succeeded", "failed", "canceled"
    int percent = 0;
    std::string text;
    nlohmann::json result;
    std::string reason;
    std::string started_at;
    std::string ended_at;
    // {"op", "step", "state", "percent", "text", "result", "reason",
    // "started_at"[, "ended_at"]}
    nlohmann::json to_json() const;
  };

  static Standby_Far_Ops* instance();

  // At start-up: every standby's file is read, and operations recorded
  // running are rewritten failed "agent restarted".
  void recover();

  // Starts operation op_id (step `step` with args, asked by caller) on
  // standby: recorded, then its thread started. The caller holds the
  // manager's lock for reading (the standby lives). A known op_id of the
  // same step answers its state (*started stays null); another op running,
  // a standby busy, stopping or without a way to record it: false with why.
  bool start(Standby& standby, const std::string& op_id, const std::string& caller, const std::string& step,
             const nlohmann::json& args, State& out, std::shared_ptr<Far_Step>& started, std::string& why);
  // After start() made `started`, without the manager's lock: waits (at
  // most 2 s) until the step took the work on (its first progress), ended,
  // or was refused (the standby busy, or Far_Step::refuse). Refused: the
  // record goes (nothing ran) and false with the step's why.
  bool entered(const std::string& id, const std::shared_ptr<Far_Step>& started, State& out, std::string& why);
  // The state of op_id; false with why when it is not known here.
  bool state(const std::string& id, const std::string& op_id, State& out, std::string& why);
  // Waits at most wait_ms (at most MAX_WAIT_MS) for op_id to end or for its
  // progress to differ from what the caller saw (seen_percent < 0: from
  // what it is now), then answers its state. Never under the manager's lock.
  bool wait(const std::string& id, const std::string& op_id, unsigned wait_ms, int seen_percent,
            const std::string& seen_text, State& out, std::string& why);
  // Asks op_id's step to stop at its next safe point; an ended operation
  // answers its state.
  bool cancel(const std::string& id, const std::string& op_id, State& out, std::string& why);

  // Standby::stop_actions: the running step of the standby is asked to stop.
  void cancel_for(const Standby& standby);
  // Standby::close_all: the steps of these standbys are asked to stop and
  // their threads joined; afterwards no thread of this registry refers to
  // them.
  void end_steps(Standby* const* standbys, size_t n);
  // Standby::discard_record: the standby's file goes with its record.
  bool discard(const std::string& id, std::string& why);

  // At the module's withdrawal: long-polls are answered at once, new
  // operations refused, running steps asked to stop and joined (each is
  // logged when it has not ended 30 s later). resume() undoes the refusal.
  void withdraw();
  void resume();
  // Tests: forget what was read, as a restart does (no step may run).
  void forget();

private:
  struct Op {
    State s;
    std::shared_ptr<Far_Step> step;   // while it runs in this process
  };
  struct Entry {
    bool loaded = false;
    std::deque<Op> ops;               // oldest first
    const Standby* standby = nullptr; // whose step runs (or ran last) on `thread`
    std::thread thread;
  };

  bool start_i(Standby& standby, const std::string& op_id, const std::string& caller, const std::string& step,
               const nlohmann::json& args, State& out, std::shared_ptr<Far_Step>& started, std::string& why,
               std::thread& old);
  Entry* entry_i(const std::string& id, std::string& why);
  bool load_i(const std::string& id, Entry& e, std::string& why);
  bool store_i(const std::string& id, const Entry& e, std::string& why);
  static Op* find_i(Entry& e, const std::string& op_id);
  static State snapshot(const Op& op);
  void run(std::string id, Standby* standby, std::shared_ptr<Far_Step> step);
  void finish(const std::string& id, const std::shared_ptr<Far_Step>& step, bool ok);
  void changed();

  // A leaf but for the standby locks it never waits for (busy_text's leaf
  // lock is taken under it). Held across a file's replacement, so that
  // records of one standby never pass each other; never while a thread is
  // joined or a step runs.
  std::mutex _lock;
  std::condition_variable _changed;
  std::map<std::string, Entry> _entries;
  unsigned _waiters = 0;
  size_t _threads = 0;                // entries whose thread is joinable
  bool _closing = false;
};

#endif
