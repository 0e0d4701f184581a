// Figures the HTTP load clients report from their measured latencies.

#ifndef BENCH_BENCH_STATS_H
#define BENCH_BENCH_STATS_H

#include <algorithm>
#include <cstddef>
#include <vector>

// The p-quantile (0..1) of v, nearest rank; 0 for no samples.
inline double percentile(std::vector<double> v, double p)
{
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

#endif
