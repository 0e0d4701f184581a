#ifndef HOST_HTTP_CONNECTION_H
#define HOST_HTTP_CONNECTION_H

// One client connection of the HTTP front, plain or TLS.
// Included by http_front.cpp and http_connection_impl.h only: Beast is heavy.

#include "host/http_front_state.h"
#include "jsonrpc/json_rpc_channel.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class JSON_RPC_Object;
class JSON_RPC_Session;
class Reply_Channel;

typedef boost::beast::tcp_stream Plain_Stream;
typedef boost::beast::ssl_stream<boost::beast::tcp_stream> TLS_Stream;

// One connection, plain or TLS. Everything but the dispatch of a body runs
// on the connection's strand; one request at a time.
template <class Stream>
class HTTP_Connection : public HTTP_Connection_Base {
public:
  HTTP_Connection(const std::shared_ptr<HTTP_Front_State>& state, Stream stream);
  ~HTTP_Connection() override;

  void run() override;
  void close() override;

private:
  typedef boost::beast::http::request_parser<boost::beast::http::string_body> Parser;
  typedef boost::beast::http::response<boost::beast::http::string_body> Response;

  std::shared_ptr<HTTP_Connection> self();
  boost::beast::tcp_stream& tcp();

  void handshake();
  void wait_request();
  void read_header();
  void on_header(boost::system::error_code ec);
  void read_body();
  void on_body(boost::system::error_code ec);
  void dispatch();
  // Dispatches the request's body, or (metrics) the module's metrics call;
  // close_after: the connection ends after the reply.
  void run_text(bool metrics, bool close_after);
  // The text of the metrics call's reply; the HTTP status.
  int metrics_reply(const JSON_RPC_Object* reply, std::string& body);
  void half_done();
  void on_reply(int status, std::string body);
  // Writes the reply; close: the connection ends after it (lingering a
  // little so that the client reads the reply, not a reset).
  void respond(int status, std::string body, const char* type, bool close);
  void write();
  void linger();
  void finish();

  std::shared_ptr<HTTP_Front_State> _state;
  Stream _stream;
  boost::beast::flat_buffer _buffer;
  std::optional<Parser> _parser;
  Response _res;
  unsigned _version = 11;
  bool _keep_alive = true;
  bool _head = false;         // the request being answered is a HEAD
  bool _close_after = false;
  bool _closed = false;
  std::unique_ptr<char[]> _drain;   // only while lingering
  size_t _drained = 0;

  // The text being dispatched: made on the strand, fed on a worker, ended
  // on the strand once both the worker and the dispatcher are done.
  std::unique_ptr<JSON_RPC_Session> _session;
  JSON_RPC_Channel_var _requester;
  Reply_Channel* _channel = nullptr;
  std::atomic<int> _pending{0};
  bool _metrics = false;             // the text is the metrics call (GET /metrics)
  bool _close_after_reply = false;
};

extern template class HTTP_Connection<Plain_Stream>;
extern template class HTTP_Connection<TLS_Stream>;

#endif
