#include "runtime/rand.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <random>

namespace {

std::mt19937 make_engine() {
  std::seed_seq::result_type seed;
  try {
    std::random_device dev;
    seed = dev();
  } catch (...) {
    // No entropy source: time and pid still differ between processes.
    seed = static_cast<std::seed_seq::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ getpid());
  }
  return std::mt19937(seed);
}

}  // namespace

namespace kort {

int rand() {
  static std::mutex lock;  // guards engine
  static std::mt19937 engine = make_engine();
  std::uniform_int_distribution<int> dist(0, INT_MAX);
  std::lock_guard<std::mutex> guard(lock);
  return dist(engine);
}

}  // namespace kort
