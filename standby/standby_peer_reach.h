#ifndef STANDBY_STANDBY_PEER_REACH_H
#define STANDBY_STANDBY_PEER_REACH_H

#include "standby/standby_export.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

class Standby_Def;

// Whether each peer host answered this host's last call to it, and since
// when that is so: what Standby_Far's calls learnt, for the status. An
// error answer is an answer (the peer runs); a call not sent or not
// answered in time is not. Times from the clock in use.
class STANDBY_EXPORT Standby_Peer_Reach {
public:
  struct View {
    bool called = false;      // a call to it ended since this process started
    bool reachable = false;   // the last one was answered
    time_t since = 0;         // when `reachable` last changed (the first call's end)
    time_t last_answer = 0;   // 0: never answered
  };

  static Standby_Peer_Reach* instance();

  void answered(const std::string& host_id);
  void not_answered(const std::string& host_id);
  View view(const std::string& host_id) const;

  // What the status member "peer" of a standby whose definition has a
  // side on another host shows: {"host_id", "reachable" (null before any
  // call), "since" (null before any call), "epoch" (this host's; null when
  // unknown)}. false for a pair of this host.
  struct Status {
    std::string host_id;
    View view;
    bool epoch_known = false;
    uint64_t epoch = 0;
  };
  static bool status(const Standby_Def& def, Status& out);
  // The host of def's side that is not this one; false for a pair of this
  // host (empty host ids are this host's).
  static bool other_host(const Standby_Def& def, std::string& other);
  static nlohmann::json status_json(const Status& s);

  // Tests: as a restart.
  void forget();

private:
  void note(const std::string& host_id, bool answered);

  mutable std::mutex _lock;   // a leaf
  std::map<std::string, View> _hosts;
};

#endif
