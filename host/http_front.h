#ifndef HOST_HTTP_FRONT_H
#define HOST_HTTP_FRONT_H

#include "host/host_options.h"
#include "host/http_limits.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class Access_Token;
class JSON_RPC_Dispatcher;

// One HTTP or HTTPS listener of the daemon:
//   POST /jsonrpc   a JSON-RPC 2.0 text (call or batch) as application/json,
//                   at most limits.max_body bytes; 200 with the reply, 204
//                   when no call replies (notifies, calls for other hosts)
//   GET  /healthz   no token needed: 200 "ok" once the module is serving,
//                   503 before; nothing else is said
//   GET  /readyz    {"status": "ready" | "starting", "agents": [...]}, 200
//                   once serving, 503 before
//   GET  /metrics   the module's "standby.metrics" text, served in the
//                   Prometheus text format (version 0.0.4); 503 before
//                   serving, 500 when the module gives no text
// With a token, a request (other than /healthz) without the right "Authorization: Bearer" header
// gets 401 and runs nothing; its body is never read. Other paths get 404,
// other methods 405, another content type 415, a larger body 413, a header
// over its limits 431, a malformed or ambiguous framing 400 (two
// Content-Length fields, Content-Length with Transfer-Encoding, a transfer
// coding other than chunked).
//
// Connections are served asynchronously by a few I/O threads: an idle or
// slow connection costs a socket and a buffer, never a thread. Bodies are
// parsed and dispatched on a pool of workers (a small text of one call whose
// handler answers at once, such as standby.list, on the connection's own I/O
// thread), and a call waiting for its handler holds none of them: its reply is written when the dispatcher says
// the text is done. Requests pipelined on one connection are answered one
// after the other, in order.
class HTTP_Front {
public:
  HTTP_Front(JSON_RPC_Dispatcher& dispatcher, const Access_Token& token, const std::atomic<bool>& ready,
             const HTTP_Limits& limits);
  HTTP_Front(const HTTP_Front&) = delete;
  HTTP_Front& operator=(const HTTP_Front&) = delete;
  ~HTTP_Front();   // stop()

  // Binds the address (with TLS when cert and key are given); the bound
  // port is port() afterwards. false with a message ("address in use"...).
  bool bind(const Host_Endpoint& at, const std::string& cert, const std::string& key, std::string& error);
  uint16_t port() const;
  bool tls() const;

  // The agents /readyz names; before start().
  void agents(const std::vector<std::string>& loaded);
  // Serves on threads of its own until stop().
  void start();
  // Takes no new connection, closes every open one, lets the texts being
  // dispatched finish (their replies go nowhere), joins the threads.
  void stop();

  class Server;

private:
  std::unique_ptr<Server> _server;   // Asio context, acceptor, threads, connections
  uint16_t _port;
  bool _tls;
};

#endif
