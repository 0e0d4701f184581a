#include "host/http_front.h"

#include "contracts/json_rpc_dispatcher.h"
#include "host/access_token.h"
#include "host/reply_channel.h"

#include <ace/Log_Msg.h>
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace {

const char JSON_TYPE[] = "application/json";

const char* reason(int status)
{
  switch (status)
    {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type(const std::string& content_type)
{
  std::string t = content_type.substr(0, content_type.find(';'));
  size_t b = t.find_first_not_of(" \t");
  size_t e = t.find_last_not_of(" \t");
  if (b == std::string::npos)
    return std::string();
  t = t.substr(b, e - b + 1);
  for (char& c : t)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// Whether the pre-routing check refused the request this worker thread
// serves (cpp-httplib runs a request's whole handling on one thread).
thread_local bool refused_request = false;

void method_not_allowed(httplib::Response& res, const char* allow)
{
  res.status = 405;
  res.set_header("Allow", allow);
}

}  // namespace

class HTTP_Front::Server {
public:
  Server(JSON_RPC_Dispatcher& dispatcher, const Access_Token& token, const std::atomic<bool>& ready,
         std::unique_ptr<httplib::Server> svr)
    : _dispatcher(dispatcher), _token(token), _ready(ready), _svr(std::move(svr))
  {
    setup();
  }

  httplib::Server& svr() { return *_svr; }

private:
  void setup()
  {
    httplib::Server& s = *_svr;
    s.new_task_queue = [] { return new httplib::ThreadPool(HTTP_Front::WORKERS); };
    s.set_tcp_nodelay(true);   // replies wait for delayed ACKs otherwise
    s.set_payload_max_length(HTTP_Front::MAX_BODY);
    s.set_keep_alive_max_count(100);
    s.set_keep_alive_timeout(2);
    s.set_read_timeout(10, 0);
    s.set_write_timeout(10, 0);

    // Runs before the body is read. A request without the right token is
    // refused at once when it has no body; one with a body is refused by
    // its route (or the error handler) once the body has been read, since
    // unread body bytes would be taken for the connection's next request.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      refused_request = !_token.accepts(req.get_header_value("Authorization"));
      if (refused_request && !has_body(req))
        {
          refuse(req, res);
          return httplib::Server::HandlerResponse::Handled;
        }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    s.Post("/jsonrpc", guarded([this](const httplib::Request& req, httplib::Response& res) { jsonrpc(req, res); }));
    auto post_only = guarded([](const httplib::Request&, httplib::Response& res) { method_not_allowed(res, "POST"); });
    s.Get("/jsonrpc", post_only);
    s.Put("/jsonrpc", post_only);
    s.Delete("/jsonrpc", post_only);
    s.Patch("/jsonrpc", post_only);

    s.Get("/healthz", guarded([this](const httplib::Request&, httplib::Response& res) {
      if (_ready.load())
        res.set_content("{\"status\":\"ok\"}\n", JSON_TYPE);
      else
        {
          res.status = 503;
          res.set_content("{\"status\":\"starting\"}\n", JSON_TYPE);
        }
    }));
    auto get_only = guarded([](const httplib::Request&, httplib::Response& res) { method_not_allowed(res, "GET"); });
    s.Post("/healthz", get_only);
    s.Put("/healthz", get_only);
    s.Delete("/healthz", get_only);
    s.Patch("/healthz", get_only);

    // Refused requests are worth a line (401 has its own above); served
    // ones are not, clients poll.
    s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      if (res.status >= 400 && res.status != 401)
        ACE_DEBUG((LM_INFO, ACE_TEXT("HTTP %C %C from %C: %d\n"), req.method.c_str(), req.path.c_str(),
                   req.remote_addr.c_str(), res.status));
    });
    // Also reached by a refused request with a body on a path without a
    // route, or too large to read.
    s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      if (refused_request && res.status != 401)
        {
          refuse(req, res);
          res.body.clear();
        }
      if (res.body.empty())
        res.set_content(std::to_string(res.status) + " " + reason(res.status) + "\n", "text/plain");
    });
    s.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
      try
        {
          if (ep)
            std::rethrow_exception(ep);
        }
      catch (const std::exception& e)
        {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Request %C %C failed: %C\n"), req.method.c_str(), req.path.c_str(), e.what()));
        }
      catch (...)
        {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Request %C %C failed\n"), req.method.c_str(), req.path.c_str()));
        }
      res.status = 500;
    });
  }

  static void refuse(const httplib::Request& req, httplib::Response& res)
  {
    ACE_DEBUG((LM_WARNING, ACE_TEXT("Refused %C %C from %C: missing or wrong access token\n"), req.method.c_str(),
               req.path.c_str(), req.remote_addr.c_str()));
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
  }

  // A route handler that refuses the request the pre-routing check refused.
  template <class Handler>
  static httplib::Server::Handler guarded(Handler handler)
  {
    return [handler](const httplib::Request& req, httplib::Response& res) {
      if (refused_request)
        refuse(req, res);
      else
        handler(req, res);
    };
  }

  static bool has_body(const httplib::Request& req)
  {
    if (req.has_header("Transfer-Encoding"))
      return true;
    const std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
  }

  void jsonrpc(const httplib::Request& req, httplib::Response& res)
  {
    if (!req.has_header("Content-Type") || media_type(req.get_header_value("Content-Type")) != JSON_TYPE)
      {
        res.status = 415;
        res.set_header("Accept", JSON_TYPE);
        return;
      }
    if (!_ready.load())
      {
        res.status = 503;
        return;
      }
    Reply_Channel* channel = new (std::nothrow) Reply_Channel;
    if (channel == nullptr)
      {
        res.status = 500;
        return;
      }
    JSON_RPC_Channel_var requester(channel);
    {
      // The session ends (and with it every call of the text) before the
      // reply is read.
      JSON_RPC_Session session(_dispatcher, requester);
      session.parse(req.body.data(), req.body.size());
      session.complete();
      session.wait();
    }
    JSON_RPC_Object_var reply = channel->reply();
    if (reply.get() == nullptr)
      {
        res.status = 204;
        return;
      }
    res.status = 200;
    res.set_content(reply->to_string(), JSON_TYPE);
  }

  JSON_RPC_Dispatcher& _dispatcher;
  const Access_Token& _token;
  const std::atomic<bool>& _ready;
  std::unique_ptr<httplib::Server> _svr;
};

HTTP_Front::HTTP_Front(JSON_RPC_Dispatcher& dispatcher, const Access_Token& token, const std::atomic<bool>& ready)
  : _dispatcher(dispatcher), _token(token), _ready(ready), _port(0), _tls(false)
{
}

HTTP_Front::~HTTP_Front()
{
  stop();
}

bool HTTP_Front::bind(const Host_Endpoint& at, const std::string& cert, const std::string& key, std::string& error)
{
  std::unique_ptr<httplib::Server> svr;
  _tls = !cert.empty();
  if (_tls)
    {
      std::unique_ptr<httplib::SSLServer> ssl(new httplib::SSLServer(cert.c_str(), key.c_str()));
      if (!ssl->is_valid())
        {
          error = "cannot use TLS certificate " + cert + " with key " + key;
          return false;
        }
      svr = std::move(ssl);
    }
  else
    svr.reset(new httplib::Server);
  _server.reset(new Server(_dispatcher, _token, _ready, std::move(svr)));

  int port = at.port;
  if (port == 0)
    port = _server->svr().bind_to_any_port(at.address.c_str());
  else if (!_server->svr().bind_to_port(at.address.c_str(), port))
    port = -1;
  if (port <= 0)
    {
      error = "cannot listen on " + at.text() + ": " + std::strerror(errno);
      _server.reset();
      return false;
    }
  _port = static_cast<uint16_t>(port);
  return true;
}

uint16_t HTTP_Front::port() const
{
  return _port;
}

bool HTTP_Front::tls() const
{
  return _tls;
}

void HTTP_Front::start()
{
  if (!_server || _thread.joinable())
    return;
  httplib::Server* svr = &_server->svr();
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  _thread = std::thread([svr, ended] {
    svr->listen_after_bind();
    *ended = true;
  });
  // stop() only reaches a server that runs: wait until it does (or gave up).
  while (!svr->is_running() && !ended->load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HTTP_Front::stop()
{
  if (!_server)
    return;
  _server->svr().stop();
  if (_thread.joinable())
    _thread.join();
}
