#ifndef HOST_PEER_LISTENER_H
#define HOST_PEER_LISTENER_H

#include "host/host_options.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class Peer_Methods;
class Peers_File;

// What the peer listener grants a connection.
struct Peer_Limits {
  size_t max_connections = 256;
  size_t max_header_bytes = 16384;
  size_t max_body = 1024 * 1024;
  unsigned header_timeout_ms = 10000;   // the TLS handshake included
  unsigned body_timeout_ms = 10000;
  unsigned write_timeout_ms = 10000;
  // Longer than the peer client keeps an idle connection, so that a
  // call on a kept connection never meets a close at the same moment.
  unsigned idle_timeout_ms = 30000;
  // The module lets at most 8 of them wait in long-polls of operations
  // (Standby_Far_Ops::MAX_WAITERS): the rest serve other calls at once.
  size_t workers = 16;
};


// The peer listener (--listen-peer): HTTPS that requires a client
// certificate of the peer CA, for the calls of other hosts' daemons only.
//   POST /peer   one JSON-RPC 2.0 call as application/json, answered from
//                Peer_Methods (never the operator's methods)
// A handshake without a client certificate, or with one of another CA,
// fails. A certificate of the CA whose host (its subjectAltName URI
// standby-host:<id>) is not in the peers file gets 403 and is logged; the
// connection ends after it. Other paths 404, other methods 405, another
// content type 415, a header over 16 KiB 431, a body over 1 MiB 413.
//
// One I/O thread serves every connection (at most 256; a handshake and a
// header have 10 s, a body and a reply 10 s, an idle connection 30 s);
// methods run on 16 workers of its own.
class Peer_Listener {
public:
  Peer_Listener(const Peers_File& peers, const Peer_Methods& methods, const Peer_Limits& limits = Peer_Limits());
  Peer_Listener(const Peer_Listener&) = delete;
  Peer_Listener& operator=(const Peer_Listener&) = delete;
  ~Peer_Listener();   // stop()

  // Loads the TLS files and binds; port() is the bound port afterwards.
  // false with a message naming the option at fault.
  bool bind(const Host_Endpoint& at, const std::string& ca, const std::string& cert, const std::string& key,
            std::string& error);
  uint16_t port() const { return _port; }

  void start();
  // Takes no new connection, closes the open ones, lets running methods
  // end, joins its threads. Idempotent.
  void stop();

  class Server;

private:
  std::unique_ptr<Server> _server;
  uint16_t _port = 0;
};

#endif
