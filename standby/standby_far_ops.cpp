// The operations run for the other host of a pair: starting one on a
// thread of its own, waiting for it, cancelling it, and their ends.
#include "standby/standby_far_ops.h"

#include "contracts/clock.h"
#include "contracts/host_id.h"
#include "standby/standby.h"
#include "standby/standby_far_step.h"
#include "standby/standby_outcome.h"

#include <ace/Log_Msg.h>

#include <chrono>
#include <system_error>
#include <vector>

namespace {

// How long op_start waits for its step to take the work on (its first
// progress), refuse it or end: the step waits for short holders of the
// standby's lock at most 1 s (Standby::far_step), and the caller's call
// lasts 3 s (Standby_Far::CALL_DEADLINE).
const std::chrono::seconds ENTER_WAIT(2);
// A withdrawal logs the steps that have not ended by then.
const std::chrono::seconds END_WAIT(30);

const char* const RUNNING = "running";

// A null host id becomes an empty string, because building a std::string from a null pointer is
// undefined.
std::string self_host()
{
  const char* self = Host_ID::instance()->c_str();
  return self != nullptr ? self : "";
}

std::string now_text()
{
  return utc_time_text(Clock::instance()->now());
}

}  // namespace

const char* const Standby_Far_Ops::DIR = "/var/opt/marvane/orvest/$COMPONENT/peer_ops";

nlohmann::json Standby_Far_Ops::State::to_json() const
{
  // The caller is left out of this object, and ended_at is added only once it is set, so a running
  // operation's answer has no such key.
  nlohmann::json j = {{"op", op},         {"step", step},     {"state", state},  {"percent", percent},
                      {"text", text},     {"result", result}, {"reason", reason}, {"started_at", started_at}};
  if (!ended_at.empty())
    j["ended_at"] = ended_at;
  return j;
}

Standby_Far_Ops* Standby_Far_Ops::instance()
{
  // Never destroyed: a step's thread may end after static destructors began
  // only if the module was never withdrawn, and then it must find this.
  static Standby_Far_Ops* ops = new Standby_Far_Ops();
  return ops;
}

// ---------------------------------------------------------------------------
// Starting, waiting, cancelling

bool Standby_Far_Ops::start(Standby& standby, const std::string& op_id, const std::string& caller,
                            const std::string& step, const nlohmann::json& args, State& out,
                            std::shared_ptr<Far_Step>& started, std::string& why)
{
  // start_i() hands the previous step's thread out through `old` because its own lock is gone when
  // it returns. Joining under _lock could deadlock: that thread may still need the lock in
  // finish(). The join also happens when start_i() fails after taking the thread, since destroying
  // a joinable std::thread ends the process.
  std::thread old;
  const bool ok = start_i(standby, op_id, caller, step, args, out, started, why, old);
  if (old.joinable())
    old.join();
  return ok;
}

bool Standby_Far_Ops::start_i(Standby& standby, const std::string& op_id, const std::string& caller,
                              const std::string& step, const nlohmann::json& args, State& out,
                              std::shared_ptr<Far_Step>& started, std::string& why, std::thread& old)
{
  const std::string& id = standby.def_id();
  started.reset();
  std::unique_lock<std::mutex> g(_lock);
  // Tested under the same lock withdraw() uses to set _closing, so no step can start once
  // withdraw() has begun collecting threads.
  if (_closing)
    {
      why = "host " + self_host() + " is stopping its peer service";
      return false;
    }
  Entry* e = entry_i(id, why);
  if (e == nullptr)
    return false;
  // This comes before the busy checks, so that a retry for the operation now running gets its
  // state and not "busy". `started` stays null, which tells the caller that this call began no
  // step. The same id with another step name is refused.
  if (Op* known = find_i(*e, op_id))
    {
      if (known->s.step != step)
        {
          why = "operation " + op_id + " is a " + known->s.step + ", not a " + step;
          return false;
        }
      out = snapshot(*known);
      return true;
    }
  for (const Op& op : e->ops)
    if (op.s.state == RUNNING)
      {
        why = "busy: operation " + op.s.op + " (" + op.s.step + ") running";
        return false;
      }
  if (standby.actions_stopped())
    {
      why = "standby " + id + " takes no step for another host: it is being removed or the service is stopping";
      return false;
    }
  // An action is said before anything is recorded; the step itself checks
  // again under the standby's lock, and waits there for a report being
  // made or an operation's moment.
  if (standby.action_running())
    {
      why = "busy: " + standby.busy_text() + " on host " + self_host();
      return false;
    }
  // The last step's thread has ended or is about to (no operation runs):
  // joined once the lock is let go, for it may still want it to finish.
  if (e->thread.joinable())
    {
      // Moving the thread out leaves e->thread empty. Assigning a new thread over a joinable one
      // would end the process. _threads counts joinable entries, so it drops here and rises again
      // after the new thread exists.
      old = std::move(e->thread);
      --_threads;
    }
  Op op;
  op.s.op = op_id;
  op.s.step = step;
  op.s.caller = caller;
  op.s.state = RUNNING;
  op.s.started_at = now_text();
  op.step = std::make_shared<Far_Step>(op_id, caller, step, args);
  op.step->on_change([this] { changed(); });
  std::shared_ptr<Far_Step> s = op.step;
  e->ops.push_back(std::move(op));
  // The newest ended ones stay, and the running one.
  size_t ended = e->ops.size() - 1;
  // Nothing else is running at this point, so all but the last element have ended and dropping
  // from the front cannot lose a live operation. With 21 ended ones and the new one, size is 22
  // and ended is 21, so one goes and 20 stay.
  while (ended > KEPT)
    {
      e->ops.pop_front();
      --ended;
    }
  // The record must be written before the thread exists; otherwise a stop of the daemon could
  // leave a step that ran without a trace, and a retry would run it again.
  if (!store_i(id, *e, why))
    {
      e->ops.pop_back();
      why = "cannot record operation " + op_id + ": " + why;
      return false;
    }
  try
    {
      // The new thread may begin at once, but finish() and changed() need _lock, still held here.
      // So the operation cannot be marked ended before e->standby is set and the snapshot below is
      // taken.
      e->thread = std::thread(&Standby_Far_Ops::run, this, id, &standby, s);
      ++_threads;
      e->standby = &standby;
    }
  catch (const std::system_error& ex)
    {
      // Nothing ran, so the operation is taken out of memory and the file is written again without
      // it; the op id can then be used for another try.
      e->ops.pop_back();
      std::string ignored;
      store_i(id, *e, ignored);
      why = std::string("cannot start the step's thread: ") + ex.what();
      return false;
    }
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: operation %C (%C) of host %C started\n"), id.c_str(), op_id.c_str(),
             step.c_str(), caller.c_str()));
  out = snapshot(e->ops.back());
  started = s;
  return true;
}

bool Standby_Far_Ops::entered(const std::string& id, const std::shared_ptr<Far_Step>& started, State& out,
                              std::string& why)
{
  std::unique_lock<std::mutex> g(_lock);
  Entry* e = nullptr;
  Op* op = nullptr;
  // The lock is released while waiting and other calls may change the deque, so both pointers are
  // looked up again at each wake-up. Entering the work is not enough to stop waiting: the step
  // must also have reported progress.
  _changed.wait_for(g, ENTER_WAIT, [&] {
    e = entry_i(id, why);
    op = e != nullptr ? find_i(*e, started->op_id()) : nullptr;
    const Far_Step::Phase phase = started->phase();
    return _closing || phase == Far_Step::PHASE_REFUSED || op == nullptr || op->s.state != RUNNING ||
           (phase == Far_Step::PHASE_ENTERED && started->progressed());
  });
  if (started->phase() == Far_Step::PHASE_REFUSED)
    {
      // Nothing ran: the op id may be started again once the standby is free.
      if (op != nullptr && (op->step == started || op->step == nullptr))
        {
          for (auto it = e->ops.begin(); it != e->ops.end(); ++it)
            if (&*it == op)
              {
                e->ops.erase(it);
                break;
              }
          std::string ignored;
          if (!store_i(id, *e, ignored))
            ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), id.c_str(), ignored.c_str()));
        }
      why = started->why;
      return false;
    }
  if (op == nullptr)
    {
      why = "operation " + started->op_id() + " is not known on host " + self_host();
      return false;
    }
  // Also reached when ENTER_WAIT passes while the step still waits for the standby. The caller is
  // then told "running", and a later refusal is kept by finish() as an ordinary end, with the
  // step's reason.
  out = snapshot(*op);
  return true;
}

bool Standby_Far_Ops::state(const std::string& id, const std::string& op_id, State& out, std::string& why)
{
  std::lock_guard<std::mutex> g(_lock);
  Entry* e = entry_i(id, why);
  if (e == nullptr)
    return false;
  const Op* op = find_i(*e, op_id);
  if (op == nullptr)
    {
      why = "operation " + op_id + " is not known on host " + self_host();
      return false;
    }
  out = snapshot(*op);
  return true;
}

bool Standby_Far_Ops::wait(const std::string& id, const std::string& op_id, unsigned wait_ms, int seen_percent,
                           const std::string& seen_text, State& out, std::string& why)
{
  std::unique_lock<std::mutex> g(_lock);
  Entry* e = entry_i(id, why);
  Op* op = e != nullptr ? find_i(*e, op_id) : nullptr;
  // When the entry itself is missing, the reason from entry_i() is kept.
  if (e != nullptr && op == nullptr)
    why = "operation " + op_id + " is not known on host " + self_host();
  if (op == nullptr)
    return false;
  out = snapshot(*op);
  // A caller beyond MAX_WAITERS still gets true and the present state, just without a wait, so it
  // has to poll again.
  if (out.state != RUNNING || wait_ms == 0 || _closing || _waiters >= MAX_WAITERS)
    return true;
  // The comparison is with what the caller last saw, so progress made between two polls is not
  // missed. If it saw 40 and the step is at 55, the wait ends at once; with -1 the base is 55 and
  // only a further change ends it.
  const int percent = seen_percent >= 0 ? seen_percent : out.percent;
  const std::string text = seen_percent >= 0 ? seen_text : out.text;
  ++_waiters;
  // The steady clock keeps a change of the system time from stretching or cutting the wait. A
  // request for 60000 ms is cut to 20000.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(wait_ms, MAX_WAIT_MS));
  _changed.wait_until(g, until, [&] {
    if (_closing)
      return true;
    // Looked up by id each time, because the operation may have been removed while the lock was
    // released.
    const Op* now = find_i(*e, op_id);
    if (now == nullptr)
      return true;
    const State s = snapshot(*now);
    return s.state != RUNNING || s.percent != percent || s.text != text;
  });
  --_waiters;
  op = find_i(*e, op_id);
  if (op == nullptr)
    {
      why = "operation " + op_id + " is not known on host " + self_host();
      return false;
    }
  out = snapshot(*op);
  return true;
}

bool Standby_Far_Ops::cancel(const std::string& id, const std::string& op_id, State& out, std::string& why)
{
  std::lock_guard<std::mutex> g(_lock);
  Entry* e = entry_i(id, why);
  Op* op = e != nullptr ? find_i(*e, op_id) : nullptr;
  if (e != nullptr && op == nullptr)
    why = "operation " + op_id + " is not known on host " + self_host();
  if (op == nullptr)
    return false;
  // Only a request: the state answered below is usually still "running", and finish() decides the
  // end. A repeated cancel is neither passed on nor logged again.
  if (op->step && op->s.state == RUNNING && !op->step->cancel_requested())
    {
      op->step->request_cancel();
      ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: operation %C (%C) asked to stop\n"), id.c_str(), op_id.c_str(),
                 op->s.step.c_str()));
    }
  out = snapshot(*op);
  return true;
}

// Called by the step through on_change, so whoever reports a change must not hold _lock: the mutex
// is not recursive.
void Standby_Far_Ops::changed()
{
  // Under the lock, so that a waiter between its check and its wait is not
  // passed by.
  {
    std::lock_guard<std::mutex> g(_lock);
  }
  _changed.notify_all();
}

// ---------------------------------------------------------------------------
// The step's thread

void Standby_Far_Ops::run(std::string id, Standby* standby, std::shared_ptr<Far_Step> step)
{
  bool ok = false;
  // An exception leaving a thread's function would end the process, so it counts as a failed step.
  try
    {
      ok = standby->far_step(*step);
    }
  catch (...)
    {
      ok = false;
    }
  // A step that returns while still waiting never took the work on. The phase must change before
  // finish() wakes entered(), which would otherwise report a failed operation instead of removing
  // the record.
  if (step->phase() == Far_Step::PHASE_WAITING)
    step->phase(Far_Step::PHASE_REFUSED);
  // The standby is not touched from here on: it may be closing.
  finish(id, step, ok);
}

void Standby_Far_Ops::finish(const std::string& id, const std::shared_ptr<Far_Step>& step, bool ok)
{
  std::lock_guard<std::mutex> g(_lock);
  std::string why;
  Entry* e = entry_i(id, why);
  Op* op = e != nullptr ? find_i(*e, step->op_id()) : nullptr;
  // The id may have been refused, removed and started again while this thread was ending.
  // Comparing the step keeps the old thread from closing the new operation.
  if (op != nullptr && op->step == step)
    {
      // Success wins over a cancel that came too late: a step asked to stop at 90 percent that
      // still returns true is "succeeded" at 100. If it returns false, it is "canceled" at the
      // percent it had reached.
      op->s.state = ok ? "succeeded" : step->cancel_requested() ? "canceled" : "failed";
      op->s.percent = ok ? 100 : step->percent();
      op->s.text = step->text();
      op->s.result = step->result;
      op->s.reason = ok ? std::string() : step->why;
      op->s.ended_at = now_text();
      // An empty step pointer marks the operation as no longer running here; withdraw() waits for
      // exactly this.
      op->step.reset();
      ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: operation %C (%C) of host %C %C%C%C\n"), id.c_str(),
                 step->op_id().c_str(), step->step().c_str(), step->caller().c_str(), op->s.state.c_str(),
                 ok ? "" : ": ", op->s.reason.c_str()));
      if (!store_i(id, *e, why))
        // Right in memory; after a restart it reads "agent restarted".
        ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: the end of operation %C is not recorded: %C\n"), id.c_str(),
                   step->op_id().c_str(), why.c_str()));
    }
  _changed.notify_all();
}

// ---------------------------------------------------------------------------
// Ends

void Standby_Far_Ops::cancel_for(const Standby& standby)
{
  std::lock_guard<std::mutex> g(_lock);
  if (_threads == 0)
    return;
  const auto it = _entries.find(standby.def_id());
  // Entries are keyed by id, but another Standby object may carry the same id. The address is
  // compared so that only this object's step is stopped.
  if (it == _entries.end() || it->second.standby != &standby)
    return;
  for (Op& op : it->second.ops)
    if (op.step && op.s.state == RUNNING)
      op.step->request_cancel();
}

void Standby_Far_Ops::end_steps(Standby* const* standbys, size_t n)
{
  // All steps are asked to stop before the first join, so they wind down side by side. The joins
  // come after the lock is released, since each ending thread needs it in finish().
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(_lock);
    if (_threads == 0)
      return;
    for (size_t i = 0; i < n; ++i)
      {
        const auto it = _entries.find(standbys[i]->def_id());
        if (it == _entries.end() || it->second.standby != standbys[i])
          continue;
        Entry& e = it->second;
        for (Op& op : e.ops)
          if (op.step && op.s.state == RUNNING)
            op.step->request_cancel();
        if (e.thread.joinable())
          {
            threads.push_back(std::move(e.thread));
            --_threads;
          }
        e.standby = nullptr;
      }
  }
  for (std::thread& t : threads)
    t.join();
}

void Standby_Far_Ops::withdraw()
{
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> g(_lock);
    _closing = true;
    for (auto& entry : _entries)
      for (Op& op : entry.second.ops)
        if (op.step && op.s.state == RUNNING)
          op.step->request_cancel();
    _changed.notify_all();
    auto running = [this] {
      for (auto& entry : _entries)
        for (const Op& op : entry.second.ops)
          if (op.step)
            return true;
      return false;
    };
    // Passing END_WAIT only causes the warnings; the joins below still wait for as long as the
    // steps take.
    if (!_changed.wait_for(g, END_WAIT, [&] { return !running(); }))
      for (auto& entry : _entries)
        for (const Op& op : entry.second.ops)
          if (op.step)
            ACE_ERROR((LM_WARNING, ACE_TEXT("Standby %C: operation %C (%C) has not stopped %d s after it was asked "
                                            "to; waiting for it\n"),
                       entry.first.c_str(), op.s.op.c_str(), op.s.step.c_str(), static_cast<int>(END_WAIT.count())));
    for (auto& entry : _entries)
      {
        if (entry.second.thread.joinable())
          threads.push_back(std::move(entry.second.thread));
        entry.second.standby = nullptr;
      }
    _threads = 0;
  }
  for (std::thread& t : threads)
    t.join();
}

// Entries stay in memory, so op ids known before the withdrawal are still answered with their
// state.
void Standby_Far_Ops::resume()
{
  std::lock_guard<std::mutex> g(_lock);
  _closing = false;
}

void Standby_Far_Ops::forget()
{
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(_lock);
    // Threads are moved out before the map is cleared, because destroying an entry with a joinable
    // thread would end the process. No step is asked to stop here, so a running one would hold up
    // the join until it ends.
    for (auto& entry : _entries)
      if (entry.second.thread.joinable())
        threads.push_back(std::move(entry.second.thread));
    _entries.clear();
    _threads = 0;
  }
  for (std::thread& t : threads)
    t.join();
}
