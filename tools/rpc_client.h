#ifndef TOOLS_RPC_CLIENT_H
#define TOOLS_RPC_CLIENT_H

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace httplib {
class Client;
}

// What came back from one JSON-RPC call over HTTP.
struct Rpc_Outcome {
  enum Kind {
    KIND_RESULT,      // result holds the call's result
    KIND_NO_REPLY,    // HTTP 204: the daemon had nothing to answer
    KIND_ERROR,       // a JSON-RPC error reply: code, message
    KIND_CONNECTION,  // no HTTP exchange (refused, timed out, TLS failure)
    KIND_AUTH,        // HTTP 401 or 403
    KIND_HTTP         // another HTTP status or a reply that is no JSON-RPC reply
  };
  Kind kind = KIND_CONNECTION;
  nlohmann::json result;
  int code = 0;          // JSON-RPC error code or HTTP status
  std::string message;   // one line, for the operator
  bool timed_out = false; // KIND_CONNECTION: the reply did not come in time
  std::string reason;    // an error's "data"/"reason": why the call was refused
  bool has_data = false; // the error reply carried a "data" member
  nlohmann::json data;   // that member, as sent
  // A control call's "seq" beside its result: the history number of the
  // outcome of the action it started, joined or stopped (0: none).
  unsigned long long seq = 0;
  // KIND_RESULT: the whole reply, for the members some methods add beside
  // the result (a removal's "deleted" and "kept").
  nlohmann::json reply;
};

// JSON-RPC 2.0 calls to standby-host's POST /jsonrpc.
class Rpc_Client {
public:
  Rpc_Client();
  Rpc_Client(const Rpc_Client&) = delete;
  Rpc_Client& operator=(const Rpc_Client&) = delete;
  ~Rpc_Client();

  // url: "http://HOST:PORT" or "https://HOST:PORT", optionally with the
  // endpoint's path (default /jsonrpc). ca_file verifies an HTTPS server
  // against that certificate instead of the system's. false with a message.
  bool open(const std::string& url, const std::string& token, const std::string& ca_file, std::string& error);
  // How long one call may wait for its reply (default an hour: a call on a
  // busy standby waits for its action to end).
  void reply_timeout(int seconds);

  const std::string& url() const { return _url; }

  // A client of its own (its own connection) to the same daemon, with the
  // same token, certificate and reply timeout; null when it cannot be made.
  std::unique_ptr<Rpc_Client> another() const;

  Rpc_Outcome call(const std::string& method, const nlohmann::json& params);

private:
  // Why no HTTP exchange took place, in words.
  std::string connection_cause(int error) const;

  std::unique_ptr<httplib::Client> _client;
  std::string _url;
  std::string _host;
  std::string _port;
  int _reply_timeout;
  std::string _path;
  std::string _token;
  std::string _ca_file;
  long _next_id;
};

#endif
