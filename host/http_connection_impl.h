#ifndef HOST_HTTP_CONNECTION_IMPL_H
#define HOST_HTTP_CONNECTION_IMPL_H

// The members of HTTP_Connection, for the two files that instantiate it,
// one stream each (http_connection_plain.cpp, http_connection_tls.cpp):
// together they were the longest file of the build to compile.

#include "host/http_connection.h"

#include "host/access_token.h"
#include "host/reply_channel.h"
#include "jsonrpc/json_rpc_dispatcher.h"
#include "jsonrpc/json_rpc_object.h"
#include "runtime/json_depth.h"

#include <ace/Log_Msg.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <malloc.h>

#include <cctype>
#include <chrono>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

const char JSON_TYPE[] = "application/json";
const char TEXT_TYPE[] = "text/plain";
// The Prometheus text exposition format.
const char METRICS_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";

// GET /metrics is this call of the module's, its result the text served.
const char METRICS_CALL[] = "{\"jsonrpc\": \"2.0\", \"id\": 0, \"method\": \"standby.metrics\"}";

// After a reply that ends the connection, what the client may still send
// is read and dropped for this long (and at most this much), so that a
// client writing its whole body first reads the reply instead of a reset.
// It costs reads into one small buffer, never memory per byte.
const std::chrono::milliseconds LINGER_TIME(2000);
const size_t LINGER_BYTES = 64 * 1024 * 1024;
const size_t DRAIN_BUFFER = 16 * 1024;

// Bodies this large leave freed memory with the allocator; a trim gives it
// back to the system once their text is done.
const size_t TRIM_AFTER_BYTES = 256 * 1024;

// A text of one call to a handler that answers at once is parsed and run
// on the connection's own I/O thread: no hop to a worker and back. Only a
// small text, and only when a look at it tells its method for certain.
const size_t AT_ONCE_MAX_BYTES = 16 * 1024;

// The method of a text that is one call, told without parsing it: the value
// of its one "method" member. Empty when that cannot be told for certain: a
// batch, a large text, a text with any escape (a key could be spelled with
// one), no "method" or more than one.
std::string single_method(const std::string& text)
{
  static const char KEY[] = "\"method\"";
  static const char SPACE[] = " \t\r\n";
  if (text.size() > AT_ONCE_MAX_BYTES || text.find('\\') != std::string::npos)
    return std::string();
  size_t p = text.find_first_not_of(SPACE);
  if (p == std::string::npos || text[p] != '{')
    return std::string();
  const size_t at = text.find(KEY);
  if (at == std::string::npos || text.find(KEY, at + 1) != std::string::npos)
    return std::string();
  p = text.find_first_not_of(SPACE, at + sizeof KEY - 1);
  if (p == std::string::npos || text[p] != ':')
    return std::string();
  p = text.find_first_not_of(SPACE, p + 1);
  if (p == std::string::npos || text[p] != '"')
    return std::string();
  const size_t end = text.find('"', p + 1);
  if (end == std::string::npos)
    return std::string();
  return text.substr(p + 1, end - p - 1);
}

const char* reason(int status)
{
  switch (status)
    {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

std::string lower_trimmed(beast::string_view v)
{
  std::string t(v.data(), v.size());
  size_t b = t.find_first_not_of(" \t");
  size_t e = t.find_last_not_of(" \t");
  if (b == std::string::npos)
    return std::string();
  t = t.substr(b, e - b + 1);
  for (char& c : t)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type(beast::string_view content_type)
{
  return lower_trimmed(content_type.substr(0, content_type.find(';')));
}

bool http_category(const boost::system::error_code& ec)
{
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

std::chrono::milliseconds ms(unsigned n)
{
  return std::chrono::milliseconds(n);
}

}  // namespace

template <class Stream>
HTTP_Connection<Stream>::HTTP_Connection(const std::shared_ptr<HTTP_Front_State>& state, Stream stream)
  : _state(state), _stream(std::move(stream))
{
}

template <class Stream>
HTTP_Connection<Stream>::~HTTP_Connection()
{
  if (!_closed)
    _state->remove(this);
}

template <class Stream>
std::shared_ptr<HTTP_Connection<Stream>> HTTP_Connection<Stream>::self()
{
  return std::static_pointer_cast<HTTP_Connection>(shared_from_this());
}

template <class Stream>
beast::tcp_stream& HTTP_Connection<Stream>::tcp()
{
  return beast::get_lowest_layer(_stream);
}

template <class Stream>
void HTTP_Connection<Stream>::run()
{
  std::shared_ptr<HTTP_Connection> me = self();
  asio::dispatch(_stream.get_executor(), [me] {
    if constexpr (std::is_same<Stream, TLS_Stream>::value)
      me->handshake();
    else
      me->wait_request();
  });
}

template <class Stream>
void HTTP_Connection<Stream>::close()
{
  std::shared_ptr<HTTP_Connection> me = self();
  asio::post(_stream.get_executor(), [me] { me->finish(); });
}

template <class Stream>
void HTTP_Connection<Stream>::handshake()
{
  if constexpr (std::is_same<Stream, TLS_Stream>::value)
    {
      tcp().expires_after(ms(_state->limits.header_timeout_ms));
      std::shared_ptr<HTTP_Connection> me = self();
      _stream.async_handshake(asio::ssl::stream_base::server, [me](boost::system::error_code ec) {
        if (ec)
          return me->finish();
        me->wait_request();
      });
    }
}

// Between requests the connection only waits for the next one's first
// byte, then the header deadline starts.
template <class Stream>
void HTTP_Connection<Stream>::wait_request()
{
  if (_closed || _state->stopping())
    return finish();
  if (_buffer.size() > 0)
    return read_header();
  tcp().expires_after(ms(_state->limits.idle_timeout_ms));
  _state->idle(this, true);
  std::shared_ptr<HTTP_Connection> me = self();
  _stream.async_read_some(_buffer.prepare(4096), [me](boost::system::error_code ec, size_t n) {
    if (ec)
      return me->finish();
    me->_state->idle(me.get(), false);
    me->_buffer.commit(n);
    me->read_header();
  });
}

template <class Stream>
void HTTP_Connection<Stream>::read_header()
{
  _parser.emplace();
  _parser->header_limit(static_cast<std::uint32_t>(_state->limits.max_header_bytes));
  // The body limit is checked once the token has been: a refused request
  // hears 401 whatever length it declares.
  _parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  tcp().expires_after(ms(_state->limits.header_timeout_ms));
  std::shared_ptr<HTTP_Connection> me = self();
  http::async_read_header(_stream, _buffer, *_parser,
                          [me](boost::system::error_code ec, size_t) { me->on_header(ec); });
}

template <class Stream>
void HTTP_Connection<Stream>::on_header(boost::system::error_code ec)
{
  _head = false;
  if (ec)
    {
      if (ec == http::error::header_limit)
        return respond(431, std::string(), TEXT_TYPE, true);
      if (ec == http::error::body_limit)
        return respond(413, std::string(), TEXT_TYPE, true);
      if (ec != http::error::end_of_stream && ec != http::error::partial_message && http_category(ec))
        return respond(400, std::string(), TEXT_TYPE, true);
      return finish();   // gone, timed out or closed
    }
  const http::request<http::string_body>& req = _parser->get();
  _version = req.version();
  _keep_alive = req.keep_alive();
  _head = req.method() == http::verb::head;

  // Framing a proxy might read otherwise than we do is refused outright.
  const bool chunked = _parser->chunked();
  const bool has_body = chunked || _parser->content_length().value_or(0) > 0;
  if (req.count(http::field::content_length) > 1 ||
      req[http::field::content_length].find(',') != beast::string_view::npos ||
      (req.count(http::field::transfer_encoding) > 0 &&
       (req.count(http::field::transfer_encoding) > 1 || lower_trimmed(req[http::field::transfer_encoding]) != "chunked")))
    return respond(400, "400 Bad Request: ambiguous message framing\n", TEXT_TYPE, true);
  if (static_cast<size_t>(std::distance(req.begin(), req.end())) > _state->limits.max_headers)
    return respond(431, std::string(), TEXT_TYPE, true);

  // The liveness probe needs no token and says nothing beyond "ok": a
  // prober without the token learns only that the daemon is serving.
  {
    const beast::string_view probe = req.target().substr(0, req.target().find('?'));
    if (probe == "/healthz")
      {
        _res = Response();
        if (req.method() != http::verb::get && req.method() != http::verb::head)
          {
            _res.set(http::field::allow, "GET, HEAD");
            return respond(405, std::string(), TEXT_TYPE, has_body);
          }
        if (_state->ready.load())
          return respond(200, "ok\n", TEXT_TYPE, has_body);
        return respond(503, std::string(), TEXT_TYPE, has_body);
      }
  }

  // The token first, whatever the path: a refused request costs its header
  // and nothing more (its body is never read).
  if (!_state->token.accepts(std::string(req[http::field::authorization])))
    {
      boost::system::error_code ignored;
      const std::string peer = tcp().socket().remote_endpoint(ignored).address().to_string(ignored);
      ACE_DEBUG((LM_WARNING, ACE_TEXT("Refused %C %C from %C: missing or wrong access token\n"),
                 std::string(req.method_string()).c_str(), std::string(req.target()).c_str(), peer.c_str()));
      _res = Response();
      _res.set(http::field::www_authenticate, "Bearer");
      return respond(401, std::string(), TEXT_TYPE, has_body);
    }

  _state->trusted(this);
  if (_parser->content_length().value_or(0) > _state->limits.max_body)
    return respond(413, std::string(), TEXT_TYPE, true);
  _parser->body_limit(_state->limits.max_body);   // for chunked bodies as they come

  const beast::string_view target = req.target();
  const beast::string_view path = target.substr(0, target.find('?'));
  _res = Response();
  if (path == "/jsonrpc")
    {
      if (req.method() != http::verb::post)
        {
          _res.set(http::field::allow, "POST");
          return respond(405, std::string(), TEXT_TYPE, has_body);
        }
      if (req.count(http::field::content_type) == 0 || media_type(req[http::field::content_type]) != JSON_TYPE)
        {
          _res.set(http::field::accept, JSON_TYPE);
          return respond(415, std::string(), TEXT_TYPE, has_body);
        }
      if (!_state->ready.load())
        return respond(503, std::string(), TEXT_TYPE, has_body);
      if (has_body && _version >= 11 && lower_trimmed(req[http::field::expect]) == "100-continue")
        {
          static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
          tcp().expires_after(ms(_state->limits.write_timeout_ms));
          std::shared_ptr<HTTP_Connection> me = self();
          asio::async_write(_stream, asio::buffer(CONTINUE, sizeof CONTINUE - 1),
                            [me](boost::system::error_code wec, size_t) {
                              if (wec)
                                return me->finish();
                              me->read_body();
                            });
          return;
        }
      return read_body();
    }
  if (path == "/readyz")
    {
      if (req.method() != http::verb::get && req.method() != http::verb::head)
        {
          _res.set(http::field::allow, "GET, HEAD");
          return respond(405, std::string(), TEXT_TYPE, has_body);
        }
      const bool ready = _state->ready.load();
      nlohmann::json body = {{"status", ready ? "ready" : "starting"}, {"agents", _state->agents}};
      return respond(ready ? 200 : 503, body.dump() + "\n", JSON_TYPE, has_body);
    }
  if (path == "/metrics")
    {
      if (req.method() != http::verb::get && req.method() != http::verb::head)
        {
          _res.set(http::field::allow, "GET, HEAD");
          return respond(405, std::string(), TEXT_TYPE, has_body);
        }
      if (!_state->ready.load())
        return respond(503, std::string(), TEXT_TYPE, has_body);
      // A body of a GET is never read: the connection ends after the reply.
      return run_text(true, has_body);
    }
  respond(404, std::string(), TEXT_TYPE, has_body);
}

template <class Stream>
void HTTP_Connection<Stream>::read_body()
{
  tcp().expires_after(ms(_state->limits.body_timeout_ms));
  std::shared_ptr<HTTP_Connection> me = self();
  http::async_read(_stream, _buffer, *_parser, [me](boost::system::error_code ec, size_t) { me->on_body(ec); });
}

template <class Stream>
void HTTP_Connection<Stream>::on_body(boost::system::error_code ec)
{
  if (ec)
    {
      if (ec == http::error::body_limit)
        return respond(413, std::string(), TEXT_TYPE, true);
      if (ec != http::error::end_of_stream && ec != http::error::partial_message && http_category(ec))
        return respond(400, std::string(), TEXT_TYPE, true);
      return finish();
    }
  dispatch();
}

template <class Stream>
void HTTP_Connection<Stream>::dispatch()
{
  // A batch over the cap is refused whole, before any of its calls runs
  // (the dispatcher's own check, as the text streams, would let the first
  // ones run).
  const std::string& text = _parser->get().body();
  const size_t max_batch = _state->dispatcher.max_batch();
  if (json_array_length(text.data(), text.size(), max_batch) > max_batch)
    {
      JSON_RPC_Error refusal(JSON_RPC_E_INVALID_REQUEST, nlohmann::json(),
                             "Invalid Request: batch of more than " + std::to_string(max_batch) + " calls");
      _res = Response();
      return respond(200, refusal.to_string(), JSON_TYPE, false);
    }
  run_text(false, false);
}

template <class Stream>
void HTTP_Connection<Stream>::run_text(bool metrics, bool close_after)
{
  _metrics = metrics;
  _close_after_reply = close_after;
  if (!_state->begin_call())
    return respond(503, std::string(), TEXT_TYPE, true);
  _channel = new (std::nothrow) Reply_Channel;
  if (_channel != nullptr)
    {
      _requester = JSON_RPC_Channel_var(_channel);
      _session.reset(new (std::nothrow) JSON_RPC_Session(_state->dispatcher, _requester));
    }
  if (!_session)
    {
      _requester = JSON_RPC_Channel_var();
      _channel = nullptr;
      _state->end_call();
      return respond(500, std::string(), TEXT_TYPE, true);
    }
  // Two parties end the text: the worker once it has fed and completed it,
  // the dispatcher once every call has replied; the last one answers.
  _pending = 2;
  std::shared_ptr<HTTP_Connection> me = self();
  _session->on_done([me] { me->half_done(); });
  if (!metrics && _state->dispatcher.answers_at_once(single_method(_parser->get().body())))
    {
      // Here, on the connection's strand: the call's handler answers while
      // it is dispatched and waits for nothing.
      const std::string& body = _parser->get().body();
      _session->parse(body.data(), body.size());
      _session->complete();
      return half_done();
    }
  asio::post(_state->workers, [me] {
    if (me->_metrics)
      me->_session->parse(METRICS_CALL, sizeof METRICS_CALL - 1);
    else
      {
        const std::string& body = me->_parser->get().body();
        me->_session->parse(body.data(), body.size());
      }
    me->_session->complete();
    me->half_done();
  });
}

template <class Stream>
void HTTP_Connection<Stream>::half_done()
{
  if (--_pending != 0)
    return;
  int status = 200;
  std::string body;
  try
    {
      JSON_RPC_Object_var reply = _channel->reply();
      if (_metrics)
        status = metrics_reply(reply.get(), body);
      else if (reply.get() == nullptr)
        status = 204;
      else
        body = reply->take_string();   // this connection is its last reader
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("JSON-RPC reply not sent: %C\n"), e.what()));
      status = 500;
      body.clear();
    }
  std::shared_ptr<HTTP_Connection> me = self();
  asio::post(_stream.get_executor(), [me, status, body = std::move(body)]() mutable {
    me->on_reply(status, std::move(body));
  });
}

template <class Stream>
void HTTP_Connection<Stream>::on_reply(int status, std::string body)
{
  _session->wait();   // already done: only orders us after the delivery
  _session.reset();
  _requester = JSON_RPC_Channel_var();
  _channel = nullptr;
  const bool large = _parser && _parser->get().body().size() >= TRIM_AFTER_BYTES;
  if (_parser)
    _parser->get().body() = std::string();
  _state->end_call();
  if (large)
    malloc_trim(0);
  if (_closed)
    return;
  _res = Response();
  const char* type = status != 200 ? TEXT_TYPE : _metrics ? METRICS_TYPE : JSON_TYPE;
  _metrics = false;
  respond(status, std::move(body), type, _close_after_reply);
}

template <class Stream>
int HTTP_Connection<Stream>::metrics_reply(const JSON_RPC_Object* reply, std::string& body)
{
  const JSON_RPC_Response* response = dynamic_cast<const JSON_RPC_Response*>(reply);
  if (response != nullptr && response->result().is_string())
    {
      body = response->result().get_ref<const std::string&>();
      return 200;
    }
  // The routes may lack the method, or the module failed to answer.
  const JSON_RPC_Error* error = dynamic_cast<const JSON_RPC_Error*>(reply);
  body = "500 Internal Server Error: standby.metrics: " +
         (error != nullptr ? std::to_string(error->code()) + " " + error->message() : std::string("no text")) + "\n";
  ACE_ERROR((LM_ERROR, ACE_TEXT("GET /metrics: %C"), body.c_str()));
  return 500;
}

template <class Stream>
void HTTP_Connection<Stream>::respond(int status, std::string body, const char* type, bool close)
{
  if (_closed)
    return;
  if (status >= 400 && status != 401)
    {
      const http::request<http::string_body>* req = _parser ? &_parser->get() : nullptr;
      boost::system::error_code ignored;
      const std::string peer = tcp().socket().remote_endpoint(ignored).address().to_string(ignored);
      ACE_DEBUG((LM_INFO, ACE_TEXT("HTTP %C %C from %C: %d\n"),
                 req != nullptr ? std::string(req->method_string()).c_str() : "-",
                 req != nullptr ? std::string(req->target()).c_str() : "-", peer.c_str(), status));
    }
  _res.version(_version);
  _res.result(static_cast<unsigned>(status));
  if (status != 204)
    {
      if (body.empty())
        body = std::to_string(status) + " " + reason(status) + "\n";
      _res.set(http::field::content_type, type);
      _res.body() = std::move(body);
    }
  _close_after = close || !_keep_alive || _state->stopping();
  _res.keep_alive(!_close_after);
  _res.prepare_payload();
  // A HEAD gets the header its GET would, Content-Length included, and no
  // body: bytes after the header would be read as the next answer's.
  if (_head)
    {
      const size_t length = _res.body().size();
      _res.body().clear();
      _res.content_length(length);
    }
  write();
}

template <class Stream>
void HTTP_Connection<Stream>::write()
{
  tcp().expires_after(ms(_state->limits.write_timeout_ms));
  std::shared_ptr<HTTP_Connection> me = self();
  http::async_write(_stream, _res, [me](boost::system::error_code ec, size_t) {
    me->_res = Response();
    if (ec)
      return me->finish();
    if (me->_close_after)
      return me->linger();
    me->_parser.reset();
    me->wait_request();
  });
}

template <class Stream>
void HTTP_Connection<Stream>::linger()
{
  if (_closed)
    return;
  boost::system::error_code ignored;
  tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  _drained = 0;
  _drain.reset(new (std::nothrow) char[DRAIN_BUFFER]);
  if (!_drain)
    return finish();
  tcp().expires_after(LINGER_TIME);
  struct Drain {
    std::shared_ptr<HTTP_Connection> me;
    void operator()(boost::system::error_code ec, size_t n)
    {
      me->_drained += n;
      if (ec || me->_drained >= LINGER_BYTES || me->_closed)
        return me->finish();
      me->tcp().async_read_some(asio::buffer(me->_drain.get(), DRAIN_BUFFER), std::move(*this));
    }
  };
  tcp().async_read_some(asio::buffer(_drain.get(), DRAIN_BUFFER), Drain{self()});
}

template <class Stream>
void HTTP_Connection<Stream>::finish()
{
  if (_closed)
    return;
  _closed = true;
  boost::system::error_code ignored;
  tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp().close();
  _state->remove(this);
}

#endif
