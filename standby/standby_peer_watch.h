#ifndef STANDBY_STANDBY_PEER_WATCH_H
#define STANDBY_STANDBY_PEER_WATCH_H

#include "standby/standby_export.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

// Between actions nothing else calls the other host of a pair: without
// this, whether a peer is reachable would be only as fresh as the last
// action's call, and a host cut off during an activation would hear of the
// newer epoch (and fence its old primary) only when something happened to
// call. Every period, a round asks "peer.standby_state" of the pairs'
// other hosts, a bounded number of standbys in turn: each answer (a
// refusal included) says the host runs, each carries its epoch, and the
// call carries this host's, so news flows both ways (Standby_Peer's
// check there, heard_epoch here).
class STANDBY_EXPORT Standby_Peer_Watch {
public:
  static constexpr int PERIOD_SECONDS = 5;
  static constexpr size_t PER_ROUND = 32;    // standbys asked per round
  static constexpr int CALL_MS = 2000;       // each call's deadline

  static Standby_Peer_Watch* instance();

  // At the module's start, when the host makes peer calls: a thread that
  // runs a round every period (none when the period is 0). Idempotent.
  void start();
  // Returns once no round runs; before the manager closes.
  void stop();
  // Tests: 0 runs no thread (rounds only when the test calls round()).
  void period(std::chrono::seconds p);

  // One round now, on the calling thread: the number of calls made. A
  // host that did not answer is not asked again in the same round.
  size_t round();

private:
  Standby_Peer_Watch() = default;
  void loop();

  // Lock order: _lock is a leaf for start/stop; round() takes the
  // manager's lock for reading (never while holding _lock) and no lock
  // while a call is out.
  std::mutex _lock;
  std::condition_variable _wake;
  bool _stopping = false;
  std::thread _thread;
  std::chrono::seconds _period{PERIOD_SECONDS};
  std::mutex _round_lock;   // one round at a time; guards _next
  size_t _next = 0;         // where the next round starts among the pairs
};

#endif
