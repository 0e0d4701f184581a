/*
 * Sends JSON-RPC 2.0 requests over HTTP or HTTPS through cpp-httplib and sorts what comes back
 * into the kinds of Rpc_Outcome. open() has to succeed before call(), since it splits the URL and
 * creates the client that call() posts through. When httplib has no response to give, call() gets
 * its wording from connection_cause(), which for a failed connect runs probe_connect() on the host
 * and port that open() saved. open() also keeps the URL, token and CA file, from which another()
 * builds a second client with its own connection and request ids.
 */
#include "tools/rpc_client.h"

#include <httplib.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const int CONNECT_TIMEOUT_S = 5;

// "scheme://host:port" and the path after it; host and port on their own
// (the port defaults to the scheme's).
bool split_url(const std::string& url, std::string& base, std::string& path, std::string& host, std::string& port)
{
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    return false;
  const std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https")
    return false;
  size_t slash = url.find('/', scheme_end + 3);
  base = url.substr(0, slash);
  path = slash == std::string::npos ? std::string() : url.substr(slash);
  if (base.size() <= scheme_end + 3)
    return false;
  if (path.empty() || path == "/")
    path = "/jsonrpc";
  const std::string authority = base.substr(scheme_end + 3);
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon counts as the port's only after the closing bracket of an IPv6 address. "[::1]:8080"
  // has its last colon at 5 and the bracket at 4, so the port is 8080; in "[::1]" the last colon
  // is at 2 and the scheme's port is used.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
    {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  else
    {
      host = authority;
      port = scheme == "https" ? "443" : "80";
    }
  // getaddrinfo() wants an IPv6 address without brackets; base keeps them for the HTTP client.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return true;
}

// Connects once more by hand to learn what the HTTP library does not say:
// the resolver's or the kernel's own words.
std::string probe_connect(const std::string& host, const std::string& port)
{
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0)
    return "cannot resolve '" + host + "': " + ::gai_strerror(rc);
  // Each address that fails overwrites this, so the caller reads the cause of the last one tried.
  std::string cause = "connection failed";
  for (struct addrinfo* a = found; a != nullptr; a = a->ai_next)
    {
      // Non-blocking, so that connect() returns at once and poll() bounds the wait: up to 5 s for
      // each address, not for the whole list.
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0)
        {
          cause = std::strerror(errno);
          continue;
        }
      int err = 0;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0)
        {
          err = errno;
          if (err == EINPROGRESS)
            {
              // poll() reports the socket ready when the connect failed as well as when it
              // succeeded; SO_ERROR then tells which, with 0 for success.
              struct pollfd p = {fd, POLLOUT, 0};
              int n = ::poll(&p, 1, CONNECT_TIMEOUT_S * 1000);
              socklen_t len = sizeof err;
              if (n == 0)
                err = ETIMEDOUT;
              else if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
            }
        }
      ::close(fd);
      if (err == 0)
        {
          // It connects now: the daemon went away and came back, or closed
          // the connection at once.
          ::freeaddrinfo(found);
          return "the connection was closed";
        }
      cause = std::strerror(err);
    }
  ::freeaddrinfo(found);
  return cause;
}

}  // namespace

Rpc_Client::Rpc_Client() : _reply_timeout(3600), _next_id(1) {}

Rpc_Client::~Rpc_Client() = default;

bool Rpc_Client::open(const std::string& url, const std::string& token, const std::string& ca_file,
                      std::string& error)
{
  std::string base;
  if (!split_url(url, base, _path, _host, _port))
    {
      error = "bad --url '" + url + "' (want http://HOST:PORT or https://HOST:PORT)";
      return false;
    }
  _url = url;
  // From here on the old client, if there was one, is gone; the settings below apply to the new
  // one.
  _client.reset(new httplib::Client(base));
  if (!_client->is_valid())
    {
      error = "bad --url '" + url + "'";
      return false;
    }
  if (!ca_file.empty())
    _client->set_ca_cert_path(ca_file.c_str());
  _client->set_connection_timeout(CONNECT_TIMEOUT_S, 0);
  // Takes a value given to reply_timeout() before open(), or else the constructor's 3600 s.
  _client->set_read_timeout(_reply_timeout, 0);
  _client->set_write_timeout(30, 0);
  _client->set_keep_alive(true);
  // A request goes out as a header write and a body write: with Nagle the
  // body of every call after the first on the connection waited for the
  // daemon's delayed ACK (40 ms).
  _client->set_tcp_nodelay(true);
  _token = token;
  _ca_file = ca_file;
  return true;
}

// Null when open() fails. The reply timeout is copied separately because open() takes no such
// parameter.
std::unique_ptr<Rpc_Client> Rpc_Client::another() const
{
  std::unique_ptr<Rpc_Client> c(new Rpc_Client);
  std::string error;
  if (!c->open(_url, _token, _ca_file, error))
    return nullptr;
  c->reply_timeout(_reply_timeout);
  return c;
}

// Works before and after open(): the value is stored for a later open() and passed on to a client
// that exists already. Zero and negative values become 1 s.
void Rpc_Client::reply_timeout(int seconds)
{
  _reply_timeout = seconds > 0 ? seconds : 1;
  if (_client)
    _client->set_read_timeout(_reply_timeout, 0);
}

// error is an httplib::Error passed as int. Only the Connection case touches the network again, so
// its text describes the probe made after the failure and can take several seconds to come.
std::string Rpc_Client::connection_cause(int error) const
{
  switch (static_cast<httplib::Error>(error))
    {
    case httplib::Error::Connection:
      return probe_connect(_host, _port);
    case httplib::Error::ConnectionTimeout:
      return "no connection within " + std::to_string(CONNECT_TIMEOUT_S) + " s";
    // httplib reports an expired read timeout and a dropped connection under this same value,
    // hence both in the text.
    case httplib::Error::Read:
      return "no reply within " + std::to_string(_reply_timeout) + " s, or the connection was closed";
    case httplib::Error::Write:
      return "the request could not be sent";
    case httplib::Error::SSLConnection:
      return "the TLS handshake failed (is it an https:// server?)";
    case httplib::Error::SSLServerVerification:
      return "the server's certificate is not trusted (--ca-file names the certificate to trust)";
    case httplib::Error::SSLLoadingCerts:
      return "the trusted certificates cannot be loaded (check --ca-file)";
    default:
      return httplib::to_string(static_cast<httplib::Error>(error));
    }
}

Rpc_Outcome Rpc_Client::call(const std::string& method, const nlohmann::json& params)
{
  Rpc_Outcome out;
  const long id = _next_id++;
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  httplib::Headers headers;
  if (!_token.empty())
    headers.emplace("Authorization", "Bearer " + _token);
  httplib::Result res = _client->Post(_path.c_str(), headers, request.dump(), "application/json");
  // Res is empty only when no HTTP response came; an error status still gives a response and is
  // handled further down.
  if (!res)
    {
      out.kind = Rpc_Outcome::KIND_CONNECTION;
      out.timed_out = res.error() == httplib::Error::Read;
      out.message = "cannot reach the daemon at " + _url + ": " + connection_cause(static_cast<int>(res.error()));
      return out;
    }
  out.code = res->status;
  if (res->status == 401 || res->status == 403)
    {
      out.kind = Rpc_Outcome::KIND_AUTH;
      out.message = "access refused by the daemon at " + _url + " (HTTP " + std::to_string(res->status) +
                    "): check the token (--token-file or STANDBY_TOKEN_FILE)";
      return out;
    }
  if (res->status == 204)
    {
      out.kind = Rpc_Outcome::KIND_NO_REPLY;
      return out;
    }
  // Set ahead for the three returns below that leave it so: a status other than 200, a body that
  // is no JSON object, and a reply without "result".
  out.kind = Rpc_Outcome::KIND_HTTP;
  if (res->status != 200)
    {
      out.message = "the daemon at " + _url + " answered HTTP " + std::to_string(res->status);
      return out;
    }
  // With exceptions off, a malformed body gives a discarded value, which fails is_object() like an
  // array or a number does.
  nlohmann::json reply = nlohmann::json::parse(res->body, nullptr, false);
  if (!reply.is_object())
    {
      out.message = "the reply of " + _url + " is no JSON-RPC reply";
      return out;
    }
  auto error = reply.find("error");
  // An "error" of null is passed over, so a reply that carries it beside a "result" still counts
  // as a result.
  if (error != reply.end() && error->is_object())
    {
      out.kind = Rpc_Outcome::KIND_ERROR;
      auto code = error->find("code");
      auto message = error->find("message");
      auto data = error->find("data");
      // Replaces the HTTP status stored above with the JSON-RPC code, or 0 when that is missing or
      // no integer.
      out.code = code != error->end() && code->is_number_integer() ? code->get<int>() : 0;
      out.message = message != error->end() && message->is_string() ? message->get<std::string>() : "error";
      if (data != error->end() && !data->is_null())
        {
          out.has_data = true;
          out.data = *data;
          // The reason is either data itself, when that is a string, or its "reason" member; other
          // shapes leave out.reason untouched but stay readable in out.data.
          auto reason = data->is_object() ? data->find("reason") : data->end();
          if (data->is_string())
            out.reason = data->get<std::string>();
          else if (reason != data->end() && reason->is_string())
            out.reason = reason->get<std::string>();
        }
      return out;
    }
  auto result = reply.find("result");
  // Only a missing key is a failure: "result": null goes on as KIND_RESULT with a null result.
  if (result == reply.end())
    {
      out.message = "the daemon's reply has no result";
      return out;
    }
  out.kind = Rpc_Outcome::KIND_RESULT;
  out.result = *result;
  // Why a result says no, beside it.
  auto reason = reply.find("reason");
  if (reason != reply.end() && reason->is_string())
    out.reason = reason->get<std::string>();
  auto seq = reply.find("seq");
  // The parser stores non-negative integers as unsigned, so 7 is taken while -1, 1.5 and "7" are
  // ignored.
  if (seq != reply.end() && seq->is_number_unsigned())
    out.seq = seq->get<unsigned long long>();
  out.reply = reply;
  return out;
}
