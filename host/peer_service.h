#ifndef HOST_PEER_SERVICE_H
#define HOST_PEER_SERVICE_H

#include "host/host_options.h"
#include "host/peer_methods.h"
#include "host/peers_file.h"

#include <cstdint>
#include <memory>
#include <string>

class Peer_Client;
class Peer_Listener;

// The daemon's peer side, as Standby_Host drives it: the peers file, the
// outgoing client (Peer_Calls::instance() while the module runs) and the
// peer listener with its methods. Nothing of it exists without --peers.
class Peer_Service {
public:
  Peer_Service();
  ~Peer_Service();   // stop_listener(), withdraw()

  // Checks the TLS files, reads the peers file, makes the client and binds
  // the listener (when --listen-peer); false with a message naming the
  // option at fault. self_id: this host's id (no peer may carry it).
  bool prepare(const Host_Options& opts, const std::string& self_id, std::string& error);
  bool configured() const { return _client != nullptr; }
  uint16_t port() const;   // 0 without a listener

  // The client becomes Peer_Calls::instance(); before the module loads.
  void offer();
  void serve();           // starts the listener
  void stop_listener();   // before the module is unloaded: no peer call runs after it
  // After the module is unloaded: no more Peer_Calls, the client goes.
  void withdraw();

private:
  Peers_File _peers;
  Peer_Methods _methods;
  std::unique_ptr<Peer_Client> _client;
  std::unique_ptr<Peer_Listener> _listener;
  bool _offered = false;
};

#endif
