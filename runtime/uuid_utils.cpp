#include "runtime/uuid_utils.h"

#include <uuid/uuid.h>

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Random version-4 UUIDs from kernel randomness drawn a page at a time: one
// getrandom() per 256 UUIDs, where libuuid makes a getrandom() and five more
// system calls for each (a start-up makes one per standby record).
//
// A forked child must not hand out the bytes its parent will hand out too:
// the child starts with an empty pool. The lock is held across fork so the
// child never inherits it locked.
struct Random_Pool {
  std::mutex lock;
  unsigned char bytes[4096];
  size_t used = sizeof bytes;   // everything used: refill before the next
};

Random_Pool pool;
std::once_flag fork_handlers;

void before_fork() { pool.lock.lock(); }
void after_fork_parent() { pool.lock.unlock(); }
void after_fork_child()
{
  std::memset(pool.bytes, 0, sizeof pool.bytes);
  pool.used = sizeof pool.bytes;
  pool.lock.unlock();
}

// 16 random bytes from the pool; false when the kernel gave none (its pool
// not yet initialised early at boot, or no getrandom).
bool take_random(unsigned char out[16])
{
  std::call_once(fork_handlers, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
  std::lock_guard<std::mutex> guard(pool.lock);
  if (pool.used + 16 > sizeof pool.bytes)
    {
      size_t got = 0;
      while (got < sizeof pool.bytes)
        {
          const ssize_t n = ::getrandom(pool.bytes + got, sizeof pool.bytes - got, GRND_NONBLOCK);
          if (n < 0 && errno == EINTR)
            continue;
          if (n <= 0)
            return false;
          got += static_cast<size_t>(n);
        }
      pool.used = 0;
    }
  std::memcpy(out, pool.bytes + pool.used, 16);
  // Bytes handed out are not kept for anyone to find later.
  std::memset(pool.bytes + pool.used, 0, 16);
  pool.used += 16;
  return true;
}

}  // namespace

int uuid_binary(unsigned char out[16]) {
  if (out == nullptr) return -1;
  if (!take_random(out)) {
    // libuuid has fallbacks of its own (/dev/urandom, its own generator).
    uuid_generate(out);
    return 0;
  }
  out[6] = static_cast<unsigned char>((out[6] & 0x0f) | 0x40);  // version 4: random
  out[8] = static_cast<unsigned char>((out[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return 0;
}

int uuid_string_to_binary(const char* text, unsigned char out[16]) {
  if (out == nullptr) return -1;
  // libuuid reads a NUL-terminated text; insist on exactly the 36 characters
  // so no prefix of a longer string passes for a UUID.
  if (text == nullptr || strnlen(text, 37) != 36 || uuid_parse(text, out) != 0) {
    std::memset(out, 0, 16);
    return -1;
  }
  return 0;
}
