#ifndef STANDBY_STANDBY_METRICS_H
#define STANDBY_STANDBY_METRICS_H

#include "standby/standby_export.h"

#include <cstddef>
#include <cstdint>

struct Standby_Outcome;

// How the actions of every standby ended since the module was loaded: a
// count per action type and result, and a histogram of their durations per
// type. Fed by each standby as it records an outcome; read by the metrics
// method. Process-wide, fixed in size: recording allocates nothing and
// never throws.
class STANDBY_EXPORT Standby_Metrics {
public:
  // Indexed by Standby::Action_Type (0, none, stays empty).
  static const size_t TYPES = 9;
  // "succeeded", "failed", "cancelled", "skipped", by index.
  static const size_t RESULTS = 4;
  static const char* const RESULT_WORDS[RESULTS];
  // Upper bounds (seconds) of the duration buckets, ascending; the last
  // bucket, +Inf, is implied. From a tenth of a second to an hour.
  static const size_t BUCKETS = 15;
  static const double BUCKET_BOUNDS[BUCKETS];

  // A consistent copy of everything: taken under one lock.
  struct Snapshot {
    uint64_t outcomes[TYPES][RESULTS];
    // Observations per bucket, not cumulative; [BUCKETS] is +Inf's own.
    uint64_t buckets[TYPES][BUCKETS + 1];
    uint64_t duration_ms_sum[TYPES];
    uint64_t count(size_t type) const;
  };

  // Counts o (a result outside RESULT_WORDS, or no type, is not counted).
  static void record(const Standby_Outcome& o) noexcept;
  static Snapshot snapshot() noexcept;
};

#endif
