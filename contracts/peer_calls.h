#ifndef CONTRACTS_PEER_CALLS_H
#define CONTRACTS_PEER_CALLS_H

#include "contracts/contracts_export.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

// What became of one call to a peer host. The outcome says what is known
// of the far side, never more: only "answered" and "error" are answers.
struct CONTRACTS_EXPORT Peer_Call_Result {
  enum Outcome {
    PEER_ANSWERED,       // the peer ran the method; result holds its answer
    PEER_ERROR,          // the peer answered with an error (code, reason): a definite answer
    PEER_UNREACHABLE,    // nothing was sent: connect or TLS handshake failed or ran out of
                    // time, or the server is not the peer named
    PEER_IN_DOUBT,       // the call was sent and no whole answer came back in time: the
                    // peer may or may not have run it
    PEER_UNKNOWN    // the host id is not in the peers file: nothing was tried
  };

  Outcome outcome = PEER_UNREACHABLE;
  nlohmann::json result;   // PEER_ANSWERED only
  int code = 0;            // PEER_ERROR: the JSON-RPC error code, or the HTTP status
  std::string reason;      // every outcome but PEER_ANSWERED: why, for a log line

  bool answered() const { return outcome == PEER_ANSWERED; }
  // "answered", "error", "unreachable", "in doubt", "unknown peer"
  static const char* outcome_name(Outcome outcome);
};

// Calls to the daemons of other hosts, authenticated both ways, set by the
// host at start from its peers file. The module and plug-ins reach other
// hosts only through this: none opens sockets to peers itself.
class CONTRACTS_EXPORT Peer_Calls {
public:
  virtual ~Peer_Calls();

  // Calls method with params on the peer host_id and waits at most
  // deadline for the whole answer (connecting included). Thread-safe; never
  // throws. A call that was sent but not answered in time is PEER_IN_DOUBT: the
  // caller must find out what happened before acting on it.
  virtual Peer_Call_Result call(const std::string& host_id, const std::string& method,
                                const nlohmann::json& params, std::chrono::milliseconds deadline) = 0;
  // The host ids of the peers file, in its order.
  virtual std::vector<std::string> peers() const = 0;

  // The host's peer client; null when no peers are configured. Valid from
  // the host's start until its module is unloaded.
  static Peer_Calls* instance();
  // By the host (or a test): set before the module loads, null after it
  // is unloaded.
  static void instance(Peer_Calls* calls);
};

#endif
