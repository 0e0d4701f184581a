#ifndef HOST_PEERS_HANDLER_H
#define HOST_PEERS_HANDLER_H

#include "jsonrpc/json_rpc_handler.h"

// "standby.peers", for the operator: says "peer.hello" to each peer of the
// peers file (or only {"host_id": ID}) and reports what came back, so that
// reachability and both identities can be checked from this host. Params:
// nothing, or {"host_id", "deadline_ms": 1 to 60000 (default 5000)}.
// Result {"host_id": this host, "peers": [{"host_id", "outcome":
// "answered" | "error" | "unreachable" | "in doubt" | "unknown peer",
// "elapsed_ms", "hello": the peer's answer | "reason"}]}; the peers are
// called one after the other. Without a peers file, "peers" is empty (or
// the one asked for is an "unknown peer").
class Standby_Peers_Handler : public JSON_RPC_Thread_Handler {
public:
  static const size_t THREADS = 4;
  static const long MAX_DEADLINE_MS = 60000;

  Standby_Peers_Handler();
  Standby_Peers_Handler(const Standby_Peers_Handler&) = delete;
  Standby_Peers_Handler& operator=(const Standby_Peers_Handler&) = delete;
  ~Standby_Peers_Handler() override;

protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override;
};

#endif
