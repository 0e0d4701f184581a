/*
 * Supplies time, sleeping and waiting through one replaceable clock: the system's by default, or a
 * Manual_Clock that moves only when advanced. A real wait blocks on the signal's own condition
 * variable, a manual one on the clock's, which raise() reaches through signal_raised(). Advancing
 * the installed manual clock also passes the new time to Simple_Reactor.
 */
#include "contracts/clock.h"

#include "contracts/simple_reactor.h"

#include <ace/OS_NS_time.h>
#include <ace/OS_NS_unistd.h>

#include <atomic>
#include <chrono>

namespace {

class Real_Clock : public Clock {
public:
  time_t now() override { return ACE_OS::time(nullptr); }
  void sleep(unsigned seconds) override { ACE_OS::sleep(seconds); }
};

Real_Clock real_clock;
std::atomic<Clock*> current_clock{&real_clock};

}  // namespace

Clock::~Clock() = default;

bool Clock::wait(Clock_Signal& signal, unsigned seconds) { return signal.wait_real(seconds); }

void Clock::signal_raised() {}

void Clock_Signal::raise()
{
  {
    std::lock_guard<std::mutex> guard(_lock);
    _raised = true;
  }
  _changed.notify_all();
  // Called with the signal's lock released: Manual_Clock::wait() takes the clock's lock and then
  // the signal's, so the reverse order here could deadlock.
  Clock::instance()->signal_raised();
}

void Clock_Signal::reset()
{
  std::lock_guard<std::mutex> guard(_lock);
  _raised = false;
}

bool Clock_Signal::raised() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _raised;
}

bool Clock_Signal::wait_real(unsigned seconds)
{
  std::unique_lock<std::mutex> guard(_lock);
  // True if raised, even before the call, and false on time-out. The signal stays raised until
  // reset().
  return _changed.wait_for(guard, std::chrono::seconds(seconds), [this] { return _raised; });
}

Clock* Clock::instance() { return current_clock.load(std::memory_order_acquire); }

// Returns the clock replaced, so that a caller can put it back; null installs the real one.
Clock* Clock::install(Clock* c)
{
  return current_clock.exchange(c != nullptr ? c : &real_clock, std::memory_order_acq_rel);
}

Manual_Clock::Manual_Clock(time_t start) : _now(start), _sleepers(0), _auto(false) {}

Manual_Clock::~Manual_Clock()
{
  // A clock destroyed while installed would leave a dangling instance.
  Clock* self = this;
  // Exchanges only if this clock is still the installed one; another clock is left in place.
  current_clock.compare_exchange_strong(self, &real_clock);
}

time_t Manual_Clock::now()
{
  std::lock_guard<std::mutex> guard(_lock);
  return _now;
}

void Manual_Clock::sleep(unsigned seconds)
{
  std::unique_lock<std::mutex> guard(_lock);
  if (_auto) {
    // advance() takes the same non-recursive lock, so it must be released first.
    guard.unlock();
    advance(seconds);
    return;
  }
  const time_t deadline = _now + static_cast<time_t>(seconds);
  // Counted and announced before blocking, so a test in wait_for_sleepers() knows that its next
  // advance() will reach this sleeper.
  ++_sleepers;
  _changed.notify_all();
  _changed.wait(guard, [&] { return _now >= deadline || _auto; });
  --_sleepers;
  _changed.notify_all();
}

bool Manual_Clock::wait(Clock_Signal& signal, unsigned seconds)
{
  std::unique_lock<std::mutex> guard(_lock);
  if (_auto) {
    guard.unlock();
    // A signal already raised costs no time; otherwise the full time-out passes at once and the
    // signal is read again.
    if (signal.raised())
      return true;
    advance(seconds);
    return signal.raised();
  }
  const time_t deadline = _now + static_cast<time_t>(seconds);
  ++_sleepers;
  _changed.notify_all();
  // The signal is read under _lock and raise() takes _lock to wake us after
  // setting it, so a raise between the test and the wait is not missed.
  _changed.wait(guard, [&] { return _now >= deadline || _auto || signal.raised(); });
  --_sleepers;
  _changed.notify_all();
  return signal.raised();
}

void Manual_Clock::signal_raised()
{
  {
    // The empty locked block is needed: it waits out a waiter that has tested the signal but is
    // not yet blocked.
    std::lock_guard<std::mutex> guard(_lock);
  }
  _changed.notify_all();
}

void Manual_Clock::advance(time_t seconds)
{
  time_t now;
  {
    std::lock_guard<std::mutex> guard(_lock);
    // Time never runs backwards: zero or a negative step leaves it as it is.
    if (seconds > 0)
      _now += seconds;
    now = _now;
  }
  _changed.notify_all();
  // Timers only follow the clock in use.
  if (Clock::instance() == this)
    Simple_Reactor::manual_time_advanced(now);
}

size_t Manual_Clock::sleepers() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _sleepers;
}

bool Manual_Clock::wait_for_sleepers(size_t n, int timeout_ms)
{
  std::unique_lock<std::mutex> guard(_lock);
  return _changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                           [&] { return _sleepers >= n; });
}

void Manual_Clock::auto_advance(bool on)
{
  {
    // Also frees threads already blocked, without moving the time to their deadlines.
    std::lock_guard<std::mutex> guard(_lock);
    _auto = on;
  }
  _changed.notify_all();
}
