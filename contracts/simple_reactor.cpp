/*
 * Runs an ACE reactor on one thread and keeps its own timers on top of it. schedule_timer records
 * a timer in the tables; a real one also enters the heap, and arm_i sets a single ACE timer for
 * the earliest. That timer's expiry comes back through Trampoline to fire_real, while manual
 * timers are fired by fire_manual_due, usually after a notification; both call the handler through
 * upcall_timeout with _lock released. The methods ending in _i expect _lock to be held already,
 * and start and stop take _run_lock before it.
 */
#include "contracts/simple_reactor.h"

#include "contracts/clock.h"

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/TP_Reactor.h>
#include <ace/Thread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <vector>

namespace {

std::mutex instance_lock;                       // guards creation and deletion
// The release store in instance pairs with the acquire loads made without the lock, so a pointer
// seen there leads to a fully built object.
std::atomic<Simple_Reactor*> the_instance{nullptr};

Manual_Clock* manual_clock() { return dynamic_cast<Manual_Clock*>(Clock::instance()); }

// Real timers are due on the monotonic clock: a change of the wall clock
// moves none of them.
ACE_Time_Value monotonic_now()
{
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch()).count();
  // Splits whole seconds from the rest: 2500000 microseconds become 2 s and 500000 us.
  return ACE_Time_Value(static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000));
}

}  // namespace

// Receives the one ACE timer behind ours; its argument is its generation.
class Simple_Reactor::Trampoline : public ACE_Event_Handler {
public:
  explicit Trampoline(Simple_Reactor& r) : _r(r) {}
  int handle_timeout(const ACE_Time_Value&, const void* arg) override
  {
    _r.fire_real(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(arg)));
    return 0;
  }

private:
  Simple_Reactor& _r;
};

// Runs one step of the reactor's own on the reactor thread when its
// notification is dispatched: counting a fence (notifications dispatch in
// order) or firing the manual timers that are due.
class Simple_Reactor::Notify_Step : public ACE_Event_Handler {
public:
  Notify_Step(Simple_Reactor& r, void (Simple_Reactor::*step)()) : _r(r), _step(step) {}
  int handle_exception(ACE_HANDLE) override
  {
    (_r.*_step)();
    return 0;
  }

private:
  Simple_Reactor& _r;
  void (Simple_Reactor::*_step)();
};

Simple_Reactor* Simple_Reactor::instance()
{
  Simple_Reactor* r = the_instance.load(std::memory_order_acquire);
  if (r != nullptr)
    return r;
  std::lock_guard<std::mutex> guard(instance_lock);
  r = the_instance.load(std::memory_order_relaxed);
  if (r == nullptr) {
    r = new Simple_Reactor();
    the_instance.store(r, std::memory_order_release);
  }
  return r;
}

void Simple_Reactor::close_instance()
{
  std::lock_guard<std::mutex> guard(instance_lock);
  // Cleared before the delete, so that manual_time_advanced, which takes no instance_lock, finds
  // null from here on.
  Simple_Reactor* r = the_instance.exchange(nullptr, std::memory_order_acq_rel);
  delete r;
}

Simple_Reactor::Simple_Reactor()
    : _reactor(new ACE_Reactor(new ACE_TP_Reactor, true)),
      _trampoline(new Trampoline(*this)),
      _fence_handler(new Notify_Step(*this, &Simple_Reactor::fence_reached)),
      _manual_dispatcher(new Notify_Step(*this, &Simple_Reactor::fire_manual_due)),
      _running(false),
      _ace_timer(-1),
      _ace_generation(0),
      _ace_arms(0),
      _firing(false),
      _next_id(1),
      _fence_issued(0),
      _fence_done(0)
{
}

Simple_Reactor::~Simple_Reactor()
{
  // Joining the thread first means no upcall is running while the tables are emptied.
  stop();
  {
    std::lock_guard<std::mutex> guard(_lock);
    _timers.clear();
    _handler_timers.clear();
    _heap.clear();
  }
  // The trampoline and the notify steps are destroyed before _reactor, which is declared ahead of
  // them, so the reactor has to drop its pointers to them here.
  _reactor->cancel_timer(_trampoline.get(), 1);
  _reactor->purge_pending_notifications(nullptr, ACE_Event_Handler::ALL_EVENTS_MASK);
  _reactor->close();
}

int Simple_Reactor::start()
{
  std::lock_guard<std::mutex> run_guard(_run_lock);
  {
    std::lock_guard<std::mutex> guard(_lock);
    if (_running)
      return 0;
  }
  // Clears the end mark left by an earlier stop; with it still set, the loop in run would finish
  // at once.
  _reactor->reset_reactor_event_loop();
  try {
    std::lock_guard<std::mutex> guard(_lock);
    // Set under _lock before the thread exists. run needs the same lock first, so it cannot go on
    // until _thread is assigned; a failed creation sets the flag back.
    _running = true;
    _thread = std::thread(&Simple_Reactor::run, this);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> guard(_lock);
    _running = false;
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Failed to start the reactor thread: %C\n"), e.what()));
    return -1;
  }
  // Manual timers that fell due while no thread ran.
  _reactor->notify(_manual_dispatcher.get(), ACE_Event_Handler::EXCEPT_MASK);
  return 0;
}

void Simple_Reactor::run()
{
  {
    std::lock_guard<std::mutex> guard(_lock);
    _reactor_thread = std::this_thread::get_id();
  }
  _reactor->owner(ACE_Thread::self());
  while (!_reactor->reactor_event_loop_done()) {
    // An interrupted wait is retried, and -1 once the loop was told to end is a normal way out.
    // Other failures are logged and end the thread.
    if (_reactor->handle_events() == -1 && errno != EINTR && !_reactor->reactor_event_loop_done()) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Reactor event loop failed: %m\n")));
      break;
    }
  }
}

int Simple_Reactor::stop()
{
  std::lock_guard<std::mutex> run_guard(_run_lock);
  {
    std::lock_guard<std::mutex> guard(_lock);
    if (!_running)
      return 0;
    if (std::this_thread::get_id() == _reactor_thread) {
      errno = EDEADLK;               // the reactor thread cannot join itself
      return -1;
    }
  }
  // _lock is released before the join because an upcall still in progress may need it to finish;
  // _run_lock stays held, so no start can slip in between.
  _reactor->end_reactor_event_loop();
  if (_thread.joinable())
    _thread.join();
  // A fence notification left in the queue would be counted after a restart.
  _reactor->purge_pending_notifications(_fence_handler.get(), ACE_Event_Handler::ALL_EVENTS_MASK);
  {
    std::lock_guard<std::mutex> guard(_lock);
    _running = false;
    _reactor_thread = std::thread::id();
    // Releases all waiting fences and keeps the counters level for a restart: with 5 issued and 3
    // done, done becomes 5 and the next ticket, 6, needs exactly one notification.
    _fence_done = _fence_issued;
  }
  _fenced.notify_all();
  return 0;
}

bool Simple_Reactor::running() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _running;
}

bool Simple_Reactor::is_reactor_thread() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _running && std::this_thread::get_id() == _reactor_thread;
}

int Simple_Reactor::notify(ACE_Event_Handler* h, ACE_Reactor_Mask mask, ACE_Time_Value* timeout)
{
  if (h == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return _reactor->notify(h, mask, timeout);
}

long Simple_Reactor::schedule_timer(ACE_Event_Handler* h, const void* arg,
                                    const ACE_Time_Value& delay, const ACE_Time_Value& interval)
{
  if (h == nullptr || delay < ACE_Time_Value::zero || interval < ACE_Time_Value::zero) {
    errno = EINVAL;
    return -1;
  }
  // The clock installed at this moment decides the timer's kind for its whole life. Manual timers
  // live in the tables alone; real ones also get a heap entry.
  Manual_Clock* manual = manual_clock();
  long id;
  bool due_now = false;
  try {
    std::lock_guard<std::mutex> guard(_lock);
    id = _next_id++;
    Timer t{h, arg, interval, manual != nullptr, ACE_Time_Value::zero};
    if (manual != nullptr) {
      const time_t now = manual->now();
      t.due = ACE_Time_Value(now) + delay;
      due_now = t.due <= ACE_Time_Value(now);
    } else {
      t.due = monotonic_now() + delay;
      // The push below cannot throw then. Grown by doubling: a reserve of
      // one more each time copied the whole heap per timer (a start-up arms
      // thousands).
      if (_heap.size() == _heap.capacity())
        _heap.reserve(std::max<size_t>(64, 2 * _heap.capacity()));
    }
    // Both tables must list the same timers, so a failed insert into the second undoes the first.
    auto at = _handler_timers.emplace(h, id);
    try {
      _timers.emplace(id, t);
    } catch (...) {
      _handler_timers.erase(at);
      throw;
    }
    if (manual == nullptr) {
      _heap.push_back(Due{t.due, id});
      std::push_heap(_heap.begin(), _heap.end(), Later());
      if (!arm_i()) {
        // The heap entry just pushed is left behind; drop_stale_i discards it later because its id
        // is no longer in _timers.
        forget_timer_i(_timers.find(id));
        return -1;
      }
    }
  } catch (const std::exception&) {
    errno = ENOMEM;
    return -1;
  }
  // A manual timer with zero delay is due without any advance of the clock, so the reactor thread
  // has to be told. This waits until _lock is released.
  if (due_now)
    _reactor->notify(_manual_dispatcher.get(), ACE_Event_Handler::EXCEPT_MASK);
  return id;
}

int Simple_Reactor::cancel_timer(ACE_Event_Handler* h, int dont_call_handle_close)
{
  if (h == nullptr) {
    errno = EINVAL;
    return -1;
  }
  int count = 0;
  {
    std::lock_guard<std::mutex> guard(_lock);
    count = forget_timers_i(h);
    compact_heap_i();
  }
  // Called on the caller's thread after _lock is released, so the handler may use the reactor
  // again; skipped when no timer was cancelled.
  if (dont_call_handle_close == 0 && count > 0)
    h->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK);
  return count;
}

// Null entries are skipped, not refused as in cancel_timer, and a handler listed twice adds
// nothing the second time.
int Simple_Reactor::cancel_timers(ACE_Event_Handler* const* hs, size_t n)
{
  int count = 0;
  std::lock_guard<std::mutex> guard(_lock);
  for (size_t i = 0; i < n; ++i)
    if (hs[i] != nullptr)
      count += forget_timers_i(hs[i]);
  compact_heap_i();
  return count;
}

int Simple_Reactor::forget_timers_i(const ACE_Event_Handler* h)
{
  int count = 0;
  const auto range = _handler_timers.equal_range(h);
  for (auto at = range.first; at != range.second; ++at)
    count += static_cast<int>(_timers.erase(at->second));
  _handler_timers.erase(range.first, range.second);
  return count;
}

void Simple_Reactor::compact_heap_i()
{
  // Out of the table a timer can no longer fire; its heap entry goes when
  // it reaches the top, or all stale ones at once when they pile up.
  if (_heap.size() > 64 && _heap.size() > 2 * _timers.size()) {
    // With 65 entries and 10 timers the heap is rebuilt; with 40 timers it stays, as 65 is not
    // above 80. The cost is thus spread over many cancellations.
    std::vector<Due> live;
    live.reserve(_timers.size());
    for (const auto& t : _timers)
      if (!t.second.manual)
        live.push_back(Due{t.second.due, t.first});
    std::make_heap(live.begin(), live.end(), Later());
    _heap.swap(live);
  }
}

int Simple_Reactor::purge_pending_notifications(ACE_Event_Handler* h)
{
  if (h == nullptr) {
    errno = EINVAL;              // would also drop the reactor's own notifications
    return -1;
  }
  return _reactor->purge_pending_notifications(h, ACE_Event_Handler::ALL_EVENTS_MASK);
}

int Simple_Reactor::fence()
{
  std::unique_lock<std::mutex> guard(_lock);
  if (!_running || std::this_thread::get_id() == _reactor_thread)
    return 0;
  // Issued under the lock so that tickets and queued notifications keep
  // the same order.
  if (_reactor->notify(_fence_handler.get(), ACE_Event_Handler::EXCEPT_MASK) == -1)
    return -1;
  // Counted only once the notification is queued; a ticket without one would leave its owner
  // waiting for a count that falls short.
  const unsigned long ticket = ++_fence_issued;
  // The wait gives up _lock while asleep, which fence_reached needs in order to count. A stop ends
  // the wait too.
  _fenced.wait(guard, [&] { return _fence_done >= ticket || !_running; });
  return 0;
}

void Simple_Reactor::fence_reached()
{
  {
    std::lock_guard<std::mutex> guard(_lock);
    ++_fence_done;
  }
  _fenced.notify_all();
}

size_t Simple_Reactor::timers() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _timers.size();
}

unsigned long Simple_Reactor::reactor_timer_arms() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _ace_arms;
}

// On return the heap is empty or its top belongs to a live real timer with that very due time,
// which arm_i and fire_real rely on. Entries further down may still be stale.
void Simple_Reactor::drop_stale_i()
{
  while (!_heap.empty()) {
    const Due& top = _heap.front();
    const auto it = _timers.find(top.id);
    if (it != _timers.end() && !it->second.manual && it->second.due == top.due)
      return;
    std::pop_heap(_heap.begin(), _heap.end(), Later());
    _heap.pop_back();
  }
}

bool Simple_Reactor::arm_i()
{
  drop_stale_i();
  if (_heap.empty() || _firing)
    return true;
  const ACE_Time_Value due = _heap.front().due;
  // An earlier expiry is good enough, since fire_real then finds nothing due and arms again. With
  // the ACE timer set for 10 s, a timer due at 12 s changes nothing, while one due at 7 s replaces
  // it.
  if (_ace_timer != -1 && _ace_due <= due)
    return true;
  ACE_Time_Value delay = due - monotonic_now();
  if (delay < ACE_Time_Value::zero)
    delay = ACE_Time_Value::zero;
  // The new ACE timer is scheduled before the old one is cancelled and the fields change last, so
  // a refusal leaves the earlier arming in force.
  const unsigned long generation = _ace_generation + 1;
  const long ace_id = _reactor->schedule_timer(
    _trampoline.get(), reinterpret_cast<const void*>(static_cast<uintptr_t>(generation)), delay);
  if (ace_id == -1)
    return false;
  if (_ace_timer != -1)
    _reactor->cancel_timer(_ace_timer, nullptr, 1);
  _ace_generation = generation;
  _ace_timer = ace_id;
  _ace_due = due;
  ++_ace_arms;
  return true;
}

void Simple_Reactor::manual_time_advanced(time_t now)
{
  Simple_Reactor* r = the_instance.load(std::memory_order_acquire);
  if (r == nullptr)
    return;
  {
    std::lock_guard<std::mutex> guard(r->_lock);
    bool any_due = false;
    for (const auto& t : r->_timers)
      if (t.second.manual && t.second.due <= ACE_Time_Value(now)) {
        any_due = true;
        break;
      }
    if (!any_due || !r->_running)
      return;                    // start() fires what fell due meanwhile
  }
  // On the reactor thread a fence returns at once and a notification would run only later, so the
  // timers are fired directly.
  if (r->is_reactor_thread()) {
    r->fire_manual_due();
    return;
  }
  // The fence's notification is queued behind this one, so fence returns after the due timers have
  // had their upcalls.
  if (r->_reactor->notify(r->_manual_dispatcher.get(), ACE_Event_Handler::EXCEPT_MASK) == 0)
    r->fence();
}

void Simple_Reactor::fire_manual_due()
{
  // Each round reads the clock and searches the table afresh, because the upcall before it may
  // have cancelled, added or advanced something. The earliest due timer wins; on a tie the strict
  // comparison keeps the lowest id.
  for (;;) {
    Manual_Clock* manual = manual_clock();
    if (manual == nullptr)
      return;
    const ACE_Time_Value now(manual->now());
    long id = -1;
    Timer fired{};
    {
      std::lock_guard<std::mutex> guard(_lock);
      auto due = _timers.end();
      for (auto it = _timers.begin(); it != _timers.end(); ++it)
        if (it->second.manual && it->second.due <= now &&
            (due == _timers.end() || it->second.due < due->second.due))
          due = it;
      if (due == _timers.end())
        return;
      id = due->first;
      // A copy, since the entry may be erased once _lock is released for the upcall.
      fired = due->second;
      if (fired.interval == ACE_Time_Value::zero) {
        forget_timer_i(due);
      } else {
        // Missed periods are not made up one by one.
        due->second.due += fired.interval;
        // Due at 100 with interval 10 and now 135, the next time would be 110, already past, so it
        // becomes 145. With now 105, 110 stands and the rhythm is kept.
        if (due->second.due <= now)
          due->second.due = now + fired.interval;
      }
    }
    upcall_timeout(id, fired.handler, fired.arg, fired.due);
  }
}

void Simple_Reactor::fire_real(unsigned long generation)
{
  ACE_Time_Value now;
  {
    std::lock_guard<std::mutex> guard(_lock);
    // An expiry of a replaced ACE timer may still arrive. It fires what is due but must not mark
    // the newer timer as gone.
    if (generation == _ace_generation)
      _ace_timer = -1;
    _firing = true;
    now = monotonic_now();
  }
  // Everything due when the round began, earliest first; timers armed by
  // the upcalls wait for the next round, so none can hold the thread.
  for (;;) {
    long id = -1;
    Timer fired{};
    {
      std::lock_guard<std::mutex> guard(_lock);
      drop_stale_i();
      if (_heap.empty() || now < _heap.front().due) {
        // _firing is cleared and the ACE timer armed under one hold of _lock: a timer scheduled
        // before this is picked up here, and one scheduled after arms for itself.
        _firing = false;
        if (!arm_i())
          ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, the reactor refused a timer: %m\n")));
        return;
      }
      id = _heap.front().id;
      std::pop_heap(_heap.begin(), _heap.end(), Later());
      _heap.pop_back();
      // Cannot miss: drop_stale_i has just matched the top entry to its timer under this same
      // lock.
      auto it = _timers.find(id);
      fired = it->second;
      if (fired.interval == ACE_Time_Value::zero) {
        forget_timer_i(it);
      } else {
        // Missed periods are not made up one by one.
        it->second.due += fired.interval;
        // The next due time ends up later than now, so a periodic timer fires at most once per
        // round.
        if (it->second.due <= now)
          it->second.due = now + fired.interval;
        _heap.push_back(Due{it->second.due, id});   // room left by the pop
        std::push_heap(_heap.begin(), _heap.end(), Later());
      }
    }
    // The handler gets the wall-clock time, although the timer was due on the monotonic clock;
    // manual timers get their due time instead.
    upcall_timeout(id, fired.handler, fired.arg, ACE_OS::gettimeofday());
  }
}

void Simple_Reactor::upcall_timeout(long id, ACE_Event_Handler* h, const void* arg,
                                    const ACE_Time_Value& tv)
{
  int result = 0;
  try {
    // A throw leaves result at 0, so a periodic timer stays armed and the reactor thread lives on.
    result = h->handle_timeout(tv, arg);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Timer handler threw: %C\n"), e.what()));
  } catch (...) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("%N:%l: Timer handler threw\n")));
  }
  if (result != -1)
    return;
  // As with ACE: -1 ends the timer and closes the handler's timer side.
  {
    std::lock_guard<std::mutex> guard(_lock);
    // Looked up again by id, as a one-shot timer is already gone and the handler may have
    // cancelled its own.
    auto it = _timers.find(id);
    if (it != _timers.end())
      forget_timer_i(it);
  }
  // The handler may delete itself here, so h is not touched afterwards.
  h->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::TIMER_MASK);
}

void Simple_Reactor::forget_timer_i(std::map<long, Timer>::iterator it)
{
  // The index entry goes first because its key is read from the timer. Only this handler's ids are
  // walked; a heap entry is left to go stale.
  const auto range = _handler_timers.equal_range(it->second.handler);
  for (auto at = range.first; at != range.second; ++at)
    if (at->second == it->first) {
      _handler_timers.erase(at);
      break;
    }
  _timers.erase(it);
}
