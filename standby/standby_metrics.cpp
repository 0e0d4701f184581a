#include "standby/standby_metrics.h"

#include "standby/standby_outcome.h"

#include <cstring>
#include <mutex>

const char* const Standby_Metrics::RESULT_WORDS[RESULTS] = {"succeeded", "failed", "cancelled", "skipped"};

const double Standby_Metrics::BUCKET_BOUNDS[BUCKETS] = {0.1, 0.25, 0.5, 1,   2.5,  5,    10,  30,
                                                        60,  120,  300, 600, 1200, 1800, 3600};

namespace {

// One lock for all of it, so that a reader sees each histogram whole
// (+Inf equal to the count, the sum of the same observations). Outcomes
// are rare (one per action): the lock is never contended for long.
std::mutex metrics_lock;
Standby_Metrics::Snapshot metrics;   // zero at load, guarded by metrics_lock

}  // namespace

uint64_t Standby_Metrics::Snapshot::count(size_t type) const
{
  uint64_t n = 0;
  if (type < TYPES)
    for (size_t b = 0; b <= BUCKETS; ++b)
      n += buckets[type][b];
  return n;
}

void Standby_Metrics::record(const Standby_Outcome& o) noexcept
{
  if (o.type <= 0 || static_cast<size_t>(o.type) >= TYPES)
    return;
  const size_t type = static_cast<size_t>(o.type);
  size_t result = RESULTS;
  for (size_t r = 0; r < RESULTS; ++r)
    if (o.result == RESULT_WORDS[r])
      result = r;
  if (result == RESULTS)
    return;
  const uint64_t ms = o.duration_ms > 0 ? static_cast<uint64_t>(o.duration_ms) : 0;
  // Compared in milliseconds: the bounds are whole milliseconds, and an
  // action of exactly 100 ms falls into le="0.1" as it should.
  size_t bucket = BUCKETS;
  for (size_t b = 0; b < BUCKETS; ++b)
    if (ms <= static_cast<uint64_t>(BUCKET_BOUNDS[b] * 1000 + 0.5))
      {
        bucket = b;
        break;
      }
  try
    {
      std::lock_guard<std::mutex> guard(metrics_lock);
      ++metrics.outcomes[type][result];
      ++metrics.buckets[type][bucket];
      metrics.duration_ms_sum[type] += ms;
    }
  catch (...)
    {
      // The lock could not be taken: this outcome goes uncounted.
    }
}

Standby_Metrics::Snapshot Standby_Metrics::snapshot() noexcept
{
  Snapshot copy;
  try
    {
      std::lock_guard<std::mutex> guard(metrics_lock);
      copy = metrics;
    }
  catch (...)
    {
      std::memset(&copy, 0, sizeof copy);
    }
  return copy;
}
