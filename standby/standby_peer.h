#ifndef STANDBY_STANDBY_PEER_H
#define STANDBY_STANDBY_PEER_H

#include "contracts/peer_method_registry.h"
#include "standby/standby_activity.h"
#include "standby/standby_def.h"
#include "standby/standby_export.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class Standby;

// The module's peer methods, served through the host's
// Peer_Method_Registry when the host takes peer calls. Every method that
// names a standby first checks the call's authority (check()): the standby
// is registered here, the caller is the host of its source or of its
// target, the caller's definition digest is this host's, and the caller's
// epoch is not older than this host's. A refusal is logged and its reason
// names what was wrong.
//
// "peer.standby_state" {"id", "digest", "epoch"}: {"id", "host_id",
//   "digest", "epoch", "state", "source": {"id", "host_id", "role"},
//   "target": {...}}, this host's view of the standby. Changes nothing but
//   what a newer epoch sets off (Standby::newer_epoch).
//
// The operations of the far steps ("peer.standby_query", "peer.op_start",
// "peer.op_wait", "peer.op_cancel") are Standby_Peer_Ops', offered and
// withdrawn with these.
//
// A caller's epoch newer than this host's is news: while a side of this
// host is Primary, Standby::newer_epoch (this host's primary may be one of
// two); otherwise this host adopts it (Standby_Epochs::adopt), as it
// missed a role change made while it could not be told.
class STANDBY_EXPORT Standby_Peer {
public:
  // At the service's init, after the manager opened: registers the methods
  // when there is a registry. Idempotent.
  static void offer();
  // At the service's fini, before the manager closes: returns once no call
  // of them runs.
  static void withdraw();

  // The checks every standby method makes, and the answer to a call that
  // passes them, under the manager's lock for reading. Public for tests.
  static Peer_Method_Answer standby_state(const std::string& caller, const nlohmann::json& params);

  // A peer host (peer_host) knows the standby at epoch theirs, this host at
  // ours: when newer, news as said above. Returns this host's epoch after
  // it (adopted or not). No lock of the standby is taken.
  static uint64_t heard_epoch(Standby& standby, const Standby_Def& def, uint64_t theirs, uint64_t ours,
                              const std::string& peer_host);

private:
  friend class Standby_Peer_Ops;
  // What check() found, for the method that passed it.
  struct Checked {
    Standby* standby = nullptr;
    Standby_Def_var def;
    std::string digest;
    uint64_t epoch = 0;
    Role source = Role_None;
    Role target = Role_None;
    bool stale = false;   // passed only as allow_stale lets it
    std::string stale_reason;
  };
  // allow_stale: a stale epoch passes, marked in out (a question about an
  // operation the caller started, which that operation's own role change
  // may have made stale; the method refuses whatever else it would do).
  static bool check(const std::string& caller, const std::string& method, const nlohmann::json& params,
                    Checked& out, Peer_Method_Answer& refusal, bool allow_stale = false);
  // Once per standby and newer epoch: a caller that asks again with the
  // same epoch does not raise the alert again.
  static bool first_news(const std::string& id, uint64_t theirs);
  // A resource of this host is recorded Primary.
  static bool primary_here(const Standby& standby, const Standby_Def& def);

  static std::mutex _news_lock;   // a leaf
  static std::map<std::string, uint64_t> _news;
  static bool _offered;           // init and fini only (the service's thread)
};

#endif
