// Lets `perf record --control` see only the timed part of a benchmark: with
// BENCH_PERF_CTL naming perf's control FIFO, profile(true) and
// profile(false) switch its recording on and off; without it they do
// nothing. The set-up (10,000 files written, records made) would otherwise
// drown the start-up in the profile.
//
//   mkfifo /tmp/ctl /tmp/ack
//   BENCH_PERF_CTL=/tmp/ctl perf record -D -1 --control=fifo:/tmp/ctl,/tmp/ack -g -- BENCH ...

#ifndef BENCH_BENCH_PROFILE_H
#define BENCH_BENCH_PROFILE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

inline void bench_profile(bool on)
{
  static int fd = [] {
    const char* path = std::getenv("BENCH_PERF_CTL");
    return path != nullptr ? ::open(path, O_WRONLY | O_CLOEXEC) : -1;
  }();
  if (fd < 0)
    return;
  const char* cmd = on ? "enable\n" : "disable\n";
  if (::write(fd, cmd, std::strlen(cmd)) < 0)
    return;
}

#endif
