#ifndef HOST_HTTP_FRONT_H
#define HOST_HTTP_FRONT_H

#include "host/host_options.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

class Access_Token;
class JSON_RPC_Dispatcher;

// One HTTP or HTTPS listener of the daemon:
//   POST /jsonrpc   a JSON-RPC 2.0 text (call or batch) as application/json,
//                   at most MAX_BODY bytes; 200 with the reply, 204 when
//                   no call replies (notifies, calls for other hosts)
//   GET  /healthz   200 once the module is serving, 503 before
// With a token, a request without the right "Authorization: Bearer" header
// gets 401 and runs nothing. Other paths get 404, other methods 405,
// another content type 415, a larger body 413.
class HTTP_Front {
public:
  static const size_t MAX_BODY = 1024 * 1024;
  static const size_t WORKERS = 16;

  HTTP_Front(JSON_RPC_Dispatcher& dispatcher, const Access_Token& token, const std::atomic<bool>& ready);
  HTTP_Front(const HTTP_Front&) = delete;
  HTTP_Front& operator=(const HTTP_Front&) = delete;
  ~HTTP_Front();   // stop()

  // Binds the address (with TLS when cert and key are given); the bound
  // port is port() afterwards. false with a message.
  bool bind(const Host_Endpoint& at, const std::string& cert, const std::string& key, std::string& error);
  uint16_t port() const;
  bool tls() const;

  // Serves on a thread of its own until stop().
  void start();
  // Takes no new connection, lets the running requests finish, joins.
  void stop();

  class Server;

private:
  JSON_RPC_Dispatcher& _dispatcher;
  const Access_Token& _token;
  const std::atomic<bool>& _ready;
  std::unique_ptr<Server> _server;   // the cpp-httplib server and its routes
  std::thread _thread;
  uint16_t _port;
  bool _tls;
};

#endif
