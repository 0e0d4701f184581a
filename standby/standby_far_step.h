#ifndef STANDBY_STANDBY_FAR_STEP_H
#define STANDBY_STANDBY_FAR_STEP_H

#include "standby/standby_export.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

// One step of an action that another host drives, run here as an
// operation under the id the caller chose (see Standby_Peer_Ops): what the
// plug-in's far_step_i is given. The operation's record is kept by the
// module; the step only reports progress, asks for a cancel between its
// own steps, and leaves its answer in `result` (or why it failed in
// `why`).
class STANDBY_EXPORT Far_Step {
public:
  Far_Step(std::string op_id, std::string caller, std::string step, nlohmann::json args);
  Far_Step(const Far_Step&) = delete;
  Far_Step& operator=(const Far_Step&) = delete;

  const std::string& op_id() const { return _op_id; }
  // The host id of the daemon that asked (authenticated by the listener).
  const std::string& caller() const { return _caller; }
  const std::string& step() const { return _step; }
  const nlohmann::json& args() const { return _args; }

  // 0..100 and a line of what is going on; the caller's long-poll sees it.
  void progress(int percent, const std::string& text = std::string());
  int percent() const { return _percent.load(); }
  std::string text() const;

  // The caller cancelled the operation: a step stops at its next safe
  // point and fails with why (it is recorded "canceled").
  bool cancel_requested() const { return _cancel.load(); }
  void request_cancel() { _cancel.store(true); }

  // Set by the step: its answer to the caller, or why it failed.
  nlohmann::json result;
  std::string why;

  // A step that does not do what it is asked (a step name it does not
  // know, args it cannot use) says so before it changes anything and
  // returns false: the caller is refused (Standby_Far::FAR_REFUSED), and
  // the operation is not kept, as nothing ran.
  void refuse(const std::string& reason);
  bool refused() const { return _refused.load(); }
  // Whether progress() was called: the step took the work on.
  bool progressed() const { return _progressed.load(); }

  // The module's side (Standby::far_step, Standby_Far_Ops): whether the
  // step got the standby's lock or was refused before it ran, and a call
  // after each progress() (set before the step runs) that wakes the
  // caller's long-poll.
  enum Phase { PHASE_WAITING, PHASE_ENTERED, PHASE_REFUSED };
  Phase phase() const { return _phase.load(); }
  void phase(Phase p);
  void on_change(std::function<void()> f) { _on_change = std::move(f); }

private:
  const std::string _op_id;
  const std::string _caller;
  const std::string _step;
  const nlohmann::json _args;
  std::atomic<int> _percent;
  std::atomic<bool> _cancel;
  std::atomic<Phase> _phase;
  std::atomic<bool> _refused;
  std::atomic<bool> _progressed;
  std::function<void()> _on_change;   // set before the step runs, then only read
  mutable std::mutex _text_lock;   // a leaf
  std::string _text;
};

#endif
