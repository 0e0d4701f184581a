#ifndef CONTRACTS_CLOCK_H
#define CONTRACTS_CLOCK_H

#include "contracts/contracts_export.h"

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <mutex>

class Clock_Signal;

// Source of wall-clock time for the platform and the module. Tests install a
// Manual_Clock so that schedules, progress ticks and timers run on injected
// time instead of real sleeps.
class CONTRACTS_EXPORT Clock {
public:
  virtual ~Clock();
  virtual time_t now() = 0;
  virtual void sleep(unsigned seconds) = 0;
  // Sleeps like sleep(), but returns as soon as `signal` is raised: true
  // when it was. The base waits on real time.
  virtual bool wait(Clock_Signal& signal, unsigned seconds);
  // Called by Clock_Signal::raise, so that a clock whose waits do not follow
  // real time can wake them. The base does nothing.
  virtual void signal_raised();

  // The clock in use; the real clock by default.
  static Clock* instance();
  // Null restores the real clock; returns the previous one. The caller owns
  // every clock it installs and must uninstall it before destroying it.
  static Clock* install(Clock* c);
};

// A flag raised by one thread and waited for by another through the clock in
// use (Clock::wait), so that a wait bounded by clock time also ends the moment
// the work it watches has ended.
class CONTRACTS_EXPORT Clock_Signal {
public:
  Clock_Signal() = default;
  Clock_Signal(const Clock_Signal&) = delete;
  Clock_Signal& operator=(const Clock_Signal&) = delete;

  void raise();
  void reset();
  bool raised() const;
  // Real-time wait for the flag; true when it was raised.
  bool wait_real(unsigned seconds);

private:
  // A leaf lock: raise() releases it before it tells the clock.
  mutable std::mutex _lock;
  std::condition_variable _changed;
  bool _raised = false;
};

class CONTRACTS_EXPORT Manual_Clock : public Clock {
public:
  explicit Manual_Clock(time_t start = 1700000000);
  ~Manual_Clock() override;
  Manual_Clock(const Manual_Clock&) = delete;
  Manual_Clock& operator=(const Manual_Clock&) = delete;

  time_t now() override;
  // Blocks until advance() reaches now() + seconds (returns at once in
  // auto_advance mode, after moving time forward by itself).
  void sleep(unsigned seconds) override;
  // As sleep(), also ended by the signal; counts as a sleeper meanwhile.
  bool wait(Clock_Signal& signal, unsigned seconds) override;
  void signal_raised() override;

  // Moves time forward; wakes the sleepers that became due and fires the
  // reactor timers that became due (on the reactor thread, before returning).
  void advance(time_t seconds);

  size_t sleepers() const;
  // Condition wait for tests: true once at least n threads sleep.
  bool wait_for_sleepers(size_t n, int timeout_ms = 10000);

  void auto_advance(bool on);

private:
  // Guards every member below; taken after no other lock of the platform
  // but before a Clock_Signal's.
  mutable std::mutex _lock;
  std::condition_variable _changed;
  time_t _now;
  size_t _sleepers;
  bool _auto;
};

#endif
