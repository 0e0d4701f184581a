#ifndef STANDBY_STANDBY_STATUS_CACHE_H
#define STANDBY_STANDBY_STATUS_CACHE_H

#include "standby/standby_export.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>
#include <mutex>

// The figures of one standby that a status read measures (replication lag,
// timelines, slot): measured at most once a second, by one reader at a
// time, never while the standby is busy with an action (its servers may be
// stopping, and a status read never waits for an action). A reader that does
// not measure answers the last figures at once, with their time and age.
//
// Any thread; the lock is a leaf lock and is never held while measuring.
class STANDBY_EXPORT Standby_Status_Cache {
public:
  typedef std::function<nlohmann::json()> Measure;
  typedef std::function<long long()> Steady_Ms;   // a monotonic clock, ms
  typedef std::function<time_t()> Wall;           // seconds since the epoch

  static const long long FRESH_MS = 1000;

  // The figures shown before the first measurement; null clocks are the
  // real ones (the wall clock is the platform's Clock).
  explicit Standby_Status_Cache(nlohmann::json unmeasured, Steady_Ms steady = nullptr, Wall wall = nullptr);
  Standby_Status_Cache(const Standby_Status_Cache&) = delete;
  Standby_Status_Cache& operator=(const Standby_Status_Cache&) = delete;

  // The figures with "measured_at" (ISO 8601 UTC, null before the first
  // measurement) and "measured_age_ms". Measures first, on the calling
  // thread, when the last figures are older than FRESH_MS or out of date,
  // may_measure holds and no other reader is measuring. A measurement that
  // answers null (no memory) keeps the last figures.
  nlohmann::json read(bool may_measure, const Measure& measure);
  // The figures no longer hold (an action changed the pair): the next read
  // measures, also one whose measurement began before this call.
  void invalidate();

private:
  Steady_Ms _steady;
  Wall _wall;

  mutable std::mutex _lock;
  nlohmann::json _figures;
  bool _measured;           // _figures come from a measurement
  long long _measured_ms;   // on _steady
  time_t _measured_at;      // on _wall
  bool _measuring;          // a reader is measuring
  bool _out_of_date;
  unsigned long _generation;  // counts invalidate()
};

#endif
