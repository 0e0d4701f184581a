#ifndef CONTRACTS_CLOCK_H
#define CONTRACTS_CLOCK_H

#include "contracts/contracts_export.h"

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <mutex>

// Source of wall-clock time for the platform and the module. Tests install a
// Manual_Clock so that schedules, progress ticks and timers run on injected
// time instead of real sleeps.
class CONTRACTS_EXPORT Clock {
public:
  virtual ~Clock();
  virtual time_t now() = 0;
  virtual void sleep(unsigned seconds) = 0;

  // The clock in use; the real clock by default.
  static Clock* instance();
  // Null restores the real clock; returns the previous one. The caller owns
  // every clock it installs and must uninstall it before destroying it.
  static Clock* install(Clock* c);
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

  // Moves time forward; wakes the sleepers that became due and fires the
  // reactor timers that became due (on the reactor thread, before returning).
  void advance(time_t seconds);

  size_t sleepers() const;
  // Condition wait for tests: true once at least n threads sleep.
  bool wait_for_sleepers(size_t n, int timeout_ms = 10000);

  void auto_advance(bool on);

private:
  // Guards every member below; taken after no other lock of the platform.
  mutable std::mutex _lock;
  std::condition_variable _changed;
  time_t _now;
  size_t _sleepers;
  bool _auto;
};

#endif
