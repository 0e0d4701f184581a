#ifndef HOST_PEER_METHODS_H
#define HOST_PEER_METHODS_H

#include "contracts/peer_method_registry.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

// Who called, as the peer listener established it: the host id its
// certificate names (listed in the peers file) and its address.
struct Peer_Caller {
  std::string host_id;
  std::string address;
};

// An error answer of a peer method (a JSON-RPC error object).
struct Peer_Method_Error {
  int code;
  std::string message;
  nlohmann::json data;
};

// The JSON-RPC methods of the peer listener: a surface of its own, apart
// from the operator's methods, which no peer can reach. The host's own
// (add) are filled before the listener starts and read-only afterwards; the
// module's come and go through Peer_Method_Registry while it serves.
class Peer_Methods : public Peer_Method_Registry {
public:
  // A method's result from the caller and params; throws Peer_Method_Error
  // for an error answer. Runs on a peer worker thread.
  typedef std::function<nlohmann::json(const Peer_Caller&, const nlohmann::json&)> Method;

  void add(const std::string& name, Method method);
  // The reply text to one JSON-RPC call text (batches are not taken: one
  // call, one answer). Never throws.
  std::string answer(const Peer_Caller& caller, const std::string& body) const;

  // Peer_Method_Registry: the module's methods.
  bool add(const std::string& name, Handler handler, std::string& why) override;
  void remove(const std::string& name) override;

private:
  std::string answer_module(const Peer_Caller& caller, const nlohmann::json& id, const std::string& method,
                            const nlohmann::json& params) const;

  // The host's own: written before the listener starts only.
  std::map<std::string, Method> _methods;

  // Held shared while a module method runs, so that remove() (exclusive)
  // returns only once no call of the withdrawn handler runs. A leaf lock.
  mutable std::shared_mutex _module_lock;
  std::map<std::string, Handler> _module_methods;
};

// "peer.hello": {"host_id": this host, "version", "time": UTC now,
// "caller": the caller's host id}, so that reachability and identity can be
// checked from either side.
void add_hello_method(Peer_Methods& methods);

#endif
