#ifndef HOST_PEER_METHODS_H
#define HOST_PEER_METHODS_H

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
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
// from the operator's methods, which no peer can reach. Filled before the
// listener starts, read-only afterwards (so calls need no lock).
class Peer_Methods {
public:
  // A method's result from the caller and params; throws Peer_Method_Error
  // for an error answer. Runs on a peer worker thread.
  typedef std::function<nlohmann::json(const Peer_Caller&, const nlohmann::json&)> Method;

  void add(const std::string& name, Method method);
  // The reply text to one JSON-RPC call text (batches are not taken: one
  // call, one answer). Never throws.
  std::string answer(const Peer_Caller& caller, const std::string& body) const;

private:
  std::map<std::string, Method> _methods;
};

// "peer.hello": {"host_id": this host, "version", "time": UTC now,
// "caller": the caller's host id}, so that reachability and identity can be
// checked from either side.
void add_hello_method(Peer_Methods& methods);

#endif
