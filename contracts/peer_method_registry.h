#ifndef CONTRACTS_PEER_METHOD_REGISTRY_H
#define CONTRACTS_PEER_METHOD_REGISTRY_H

#include "contracts/contracts_export.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

// The answer of a peer method the module serves: a result, or a refusal
// with its JSON-RPC code and a reason that names what was wrong (the caller
// reads it as Peer_Call_Result::reason).
struct CONTRACTS_EXPORT Peer_Method_Answer {
  bool ok = true;
  nlohmann::json result;
  int code = 0;
  std::string reason;

  static Peer_Method_Answer answer(nlohmann::json result);
  static Peer_Method_Answer refuse(int code, std::string reason);

  // A refusal of the call for what it asks (wrong host, unknown standby,
  // another definition, a stale epoch): the peer's answer, definite.
  static const int REFUSED = -32010;
  static const int INVALID_PARAMS = -32602;
};

// Where the module serves methods to other hosts' daemons: the host's peer
// listener answers a call of a registered name with its handler, given the
// caller's host id as the listener authenticated it (certificate of the
// peer CA, listed in the peers file). The host knows the module only
// through this.
class CONTRACTS_EXPORT Peer_Method_Registry {
public:
  // Runs on a peer worker thread, several at a time; must not throw
  // (an exception is answered as an internal error).
  typedef std::function<Peer_Method_Answer(const std::string& caller_host_id, const nlohmann::json& params)>
    Handler;

  virtual ~Peer_Method_Registry();

  // False with why for a name that is not "peer.<something>" or that is
  // served already (the host's own methods included).
  virtual bool add(const std::string& name, Handler handler, std::string& why) = 0;
  // Withdraws the method and returns once no call of it runs any more;
  // unknown names are ignored.
  virtual void remove(const std::string& name) = 0;

  // The host's registry: set before the module loads when the host takes
  // peer calls (--listen-peer), null otherwise and after the module is
  // unloaded.
  static Peer_Method_Registry* instance();
  static void instance(Peer_Method_Registry* registry);
};

#endif
