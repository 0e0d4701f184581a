/*
 * Serves JSON-RPC calls from other hosts over mutually authenticated TLS. Server accepts sockets
 * on one I/O thread and gives each a Peer_Connection, which goes through handshake, identify,
 * read_header, on_header, call and respond, then back to read_header while the connection is kept.
 * Methods run on a worker pool and their replies are posted back to the connection's strand.
 * Peer_Shared ties the two together: the limits, the stopping flag and the map of open connections
 * that stop() uses to close them. Peer_Listener wraps Server; bind must succeed before start has
 * any effect.
 */
#include "host/peer_listener.h"

#include "host/peer_identity.h"
#include "host/peer_methods.h"
#include "host/peers_file.h"

#include <ace/Log_Msg.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

typedef beast::ssl_stream<beast::tcp_stream> Peer_Stream;

std::chrono::milliseconds ms(unsigned n)
{
  return std::chrono::milliseconds(n);
}

// Drops parameters and surrounding blanks, then lowers the case: "Application/JSON ;
// charset=utf-8" gives "application/json". Text that is blank or starts with ';' gives an empty
// string.
std::string lower_media_type(beast::string_view v)
{
  std::string t(v.data(), v.size());
  t = t.substr(0, t.find(';'));
  const size_t b = t.find_first_not_of(" \t");
  const size_t e = t.find_last_not_of(" \t");
  t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
  for (char& c : t)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

// What a listener's connections share with it; they may outlive it in
// queued handlers until the context goes.
struct Peer_Shared {
  // The limits are copied, but the peers, methods and workers are references and must outlive
  // their use by connections.
  Peer_Shared(const Peers_File& p, const Peer_Methods& m, const Peer_Limits& l, asio::thread_pool& w)
    : peers(p), methods(m), limits(l), workers(w)
  {
  }
  const Peers_File& peers;
  const Peer_Methods& methods;
  const Peer_Limits limits;
  asio::thread_pool& workers;
  // Set by stop() on the caller's thread and read by handlers on the I/O thread, hence atomic.
  std::atomic<bool> stopping{false};

  std::mutex lock;   // a leaf lock: guards conns
  std::map<const void*, std::function<void()>> conns;   // each one's close, posted to its strand
};

// One accepted connection, serving its requests one after another. Its pending handlers each hold
// a shared_ptr to it, so it lives as long as some operation or worker still needs it and goes with
// the last of them. Its steps run on the stream's strand, which is why its fields have no lock.
class Peer_Connection : public std::enable_shared_from_this<Peer_Connection> {
public:
  Peer_Connection(const std::shared_ptr<Peer_Shared>& shared, tcp::socket socket, asio::ssl::context& ssl)
    : _shared(shared), _stream(beast::tcp_stream(std::move(socket)), ssl)
  {
    // The peer may be gone already; the error overloads keep that from throwing out of the
    // constructor.
    boost::system::error_code ignored;
    _address = beast::get_lowest_layer(_stream).socket().remote_endpoint(ignored).address().to_string(ignored);
  }

  ~Peer_Connection()
  {
    // Takes the shared lock, so the last reference to a connection must never be dropped by code
    // that holds it.
    std::lock_guard<std::mutex> guard(_shared->lock);
    _shared->conns.erase(this);
  }

  // Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
  // first.
  void run()
  {
    // Weak, since the map entry would otherwise keep the connection alive and the destructor that
    // removes the entry would never run.
    std::weak_ptr<Peer_Connection> weak = shared_from_this();
    {
      std::lock_guard<std::mutex> guard(_shared->lock);
      _shared->conns[this] = [weak] {
        if (std::shared_ptr<Peer_Connection> me = weak.lock())
          asio::post(me->_stream.get_executor(), [me] { me->finish(); });
      };
    }
    std::shared_ptr<Peer_Connection> me = shared_from_this();
    asio::dispatch(_stream.get_executor(), [me] { me->handshake(); });
  }

private:
  typedef http::request_parser<http::string_body> Parser;
  typedef http::response<http::string_body> Response;

  beast::tcp_stream& tcp_layer() { return beast::get_lowest_layer(_stream); }

  void handshake()
  {
    tcp_layer().expires_after(ms(_shared->limits.header_timeout_ms));
    std::shared_ptr<Peer_Connection> me = shared_from_this();
    _stream.async_handshake(asio::ssl::stream_base::server, [me](boost::system::error_code ec) {
      if (ec)
        {
          // A handshake that broke because this side closed the connection is not worth a log
          // line.
          if (!me->_closed && !me->_shared->stopping.load())
            ACE_DEBUG((LM_INFO, ACE_TEXT("Peer TLS handshake from %C failed: %C\n"), me->_address.c_str(),
                       ec.message().c_str()));
          return me->finish();
        }
      // A refusal found here is only noted; the connection goes on to read a header so that the
      // caller gets an HTTP 403 instead of a bare disconnect.
      me->identify();
      me->read_header();
    });
  }

  // The chain was verified against the peer CA during the handshake; what
  // is left is whom the certificate names, and whether that host is ours.
  void identify()
  {
    // get1 hands over a reference of its own, released by X509_free below. A null certificate is
    // fine for both: peer_host_id reports it and X509_free ignores it.
    X509* cert = SSL_get1_peer_certificate(_stream.native_handle());
    std::string id;
    std::string why;
    if (!peer_host_id(cert, id, why))
      _refusal = why;
    else if (_shared->peers.find(id) == nullptr)
      _refusal = "its certificate names host " + id + ", which is not in the peers file";
    else
      _caller.host_id = id;
    X509_free(cert);
    _caller.address = _address;
  }

  void read_header()
  {
    if (_closed || _shared->stopping.load())
      return finish();
    // A parser takes one message only, so each request gets a new one. _buffer is kept, because it
    // may already hold the first bytes of the next request.
    _parser.emplace();
    _parser->header_limit(static_cast<std::uint32_t>(_shared->limits.max_header_bytes));
    _parser->body_limit(_shared->limits.max_body);
    // The first request's deadline runs on from the handshake's.
    if (_served > 0)
      tcp_layer().expires_after(ms(_shared->limits.idle_timeout_ms));
    std::shared_ptr<Peer_Connection> me = shared_from_this();
    http::async_read_header(_stream, _buffer, *_parser, [me](boost::system::error_code ec, size_t) {
      me->on_header(ec);
    });
  }

  void on_header(boost::system::error_code ec)
  {
    if (ec)
      {
        // No request was parsed, so the reply uses _version as it stands: 11 on a new connection,
        // else that of the previous request.
        if (ec == http::error::header_limit)
          return respond(431, "", true);
        // A Content-Length above max_body shows up here, before any of the body is awaited; a
        // chunked body can pass the limit only later, in the read below.
        if (ec == http::error::body_limit)
          return respond(413, "", true);
        return finish();
      }
    const http::request<http::string_body>& req = _parser->get();
    _version = req.version();
    _keep_alive = req.keep_alive();
    // Comes before the path and method checks, so a refused host gets 403 whatever it asks for.
    // The reply closes the connection, which also keeps this to one log line each.
    if (!_refusal.empty())
      {
        ACE_DEBUG((LM_WARNING, ACE_TEXT("Refused peer %C %C from %C: %C\n"), std::string(req.method_string()).c_str(),
                   std::string(req.target()).c_str(), _address.c_str(), _refusal.c_str()));
        return respond(403, "403 Forbidden: this host does not take calls from that certificate\n", true);
      }
    // This and the next two refusals leave the body unread, so they must close: the next header
    // read would take those bytes for a request.
    if (req.target() != "/peer")
      return respond(404, "", true);
    if (req.method() != http::verb::post)
      return respond(405, "", true);
    if (req.count(http::field::content_type) == 0 || lower_media_type(req[http::field::content_type]) != "application/json")
      return respond(415, "", true);
    // The body gets a fresh time limit instead of what the header left over.
    tcp_layer().expires_after(ms(_shared->limits.body_timeout_ms));
    std::shared_ptr<Peer_Connection> me = shared_from_this();
    http::async_read(_stream, _buffer, *_parser, [me](boost::system::error_code rec, size_t) {
      if (rec == http::error::body_limit)
        return me->respond(413, "", true);
      if (rec)
        return me->finish();
      me->call();
    });
  }

  // The method runs on a worker, not on the I/O thread, so that a slow one
  // holds up only its own caller.
  void call()
  {
    // No socket operation is pending while the method runs, and its duration is not limited here.
    // A caller that hangs up meanwhile is noticed only when the reply is written.
    tcp_layer().expires_never();
    std::shared_ptr<Peer_Connection> me = shared_from_this();
    asio::post(_shared->workers, [me] {
      // The worker reads _caller and _parser off the strand. That works because the next read,
      // which replaces the parser, starts only after this reply has been written.
      std::string reply = me->_shared->methods.answer(me->_caller, me->_parser->get().body());
      asio::post(me->_stream.get_executor(), [me, reply = std::move(reply)]() mutable {
        me->respond(200, std::move(reply), false);
      });
    });
  }

  // Sends one reply and then either ends the connection or waits for the next request. An empty
  // body is filled from the status, so 404 sends "404 Not Found" and a newline.
  void respond(int status, std::string body, bool close)
  {
    // finish() may have run while the method was still working; its reply is then dropped.
    if (_closed)
      return;
    // A member and not a local, because async_write uses the message until its handler runs.
    _res = Response();
    _res.version(_version);
    _res.result(static_cast<unsigned>(status));
    if (body.empty())
      body = std::to_string(status) + " " + std::string(http::obsolete_reason(_res.result())) + "\n";
    _res.set(http::field::content_type, status == 200 ? "application/json" : "text/plain");
    _res.body() = std::move(body);
    // Decided before the write, so that the header sent to the peer agrees with what the handler
    // below does.
    _close_after = close || !_keep_alive || _shared->stopping.load();
    _res.keep_alive(!_close_after);
    _res.prepare_payload();
    tcp_layer().expires_after(ms(_shared->limits.write_timeout_ms));
    std::shared_ptr<Peer_Connection> me = shared_from_this();
    http::async_write(_stream, _res, [me](boost::system::error_code ec, size_t) {
      // From the first reply on, read_header waits with the idle timeout.
      ++me->_served;
      if (ec || me->_close_after)
        return me->finish();
      me->read_header();
    });
  }

  // Closing makes pending operations complete with an error, and their handlers may call finish()
  // again; _closed turns those calls into nothing. The object itself goes once those handlers have
  // released it.
  void finish()
  {
    if (_closed)
      return;
    _closed = true;
    boost::system::error_code ignored;
    tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_layer().close();
  }

  std::shared_ptr<Peer_Shared> _shared;
  Peer_Stream _stream;
  std::string _address;
  Peer_Caller _caller;
  std::string _refusal;   // non-empty: every request gets 403
  beast::flat_buffer _buffer;
  std::optional<Parser> _parser;
  Response _res;
  unsigned _version = 11;
  bool _keep_alive = true;
  bool _close_after = false;
  bool _closed = false;
  size_t _served = 0;
};

// Owns the I/O context, its thread, the worker pool and the acceptor. Expected order: load_tls,
// bind, start, stop.
class Peer_Listener::Server {
public:
  Server(const Peers_File& peers, const Peer_Methods& methods, const Peer_Limits& limits)
    : _workers(limits.workers), _acceptor(_io), _ssl(asio::ssl::context::tls_server),
      _keep_running(asio::make_work_guard(_io))
  {
    _shared = std::make_shared<Peer_Shared>(peers, methods, limits, _workers);
  }

  ~Server() { stop(); }

  bool load_tls(const std::string& ca, const std::string& cert, const std::string& key, std::string& error)
  {
    // Follows the file being loaded, so that the catch below can put the right option in front of
    // the library's message.
    const char* option = "--peer-ca";
    try
      {
        _ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
        SSL_CTX_set_min_proto_version(_ssl.native_handle(), TLS1_2_VERSION);
        _ssl.load_verify_file(ca);
        option = "--peer-cert";
        _ssl.use_certificate_chain_file(cert);
        option = "--peer-key";
        _ssl.use_private_key_file(key, asio::ssl::context::pem);
        if (SSL_CTX_check_private_key(_ssl.native_handle()) != 1)
          throw std::runtime_error("the key does not match --peer-cert");
        // Only certificates of the peer CA are let in: the handshake fails
        // without one.
        _ssl.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        return true;
      }
    catch (const std::exception& e)
      {
        error = std::string(option) + ": " + e.what();
        return false;
      }
  }

  // Returns the bound port, or -1 with error set. Each step runs only if none before it failed, so
  // ec holds the first failure.
  int bind(const Host_Endpoint& at, std::string& error)
  {
    boost::system::error_code ec;
    // Takes a literal IP address; a host name is not resolved and ends up as an error.
    const asio::ip::address address = asio::ip::make_address(at.address, ec);
    const tcp::endpoint ep(address, at.port);
    if (!ec)
      _acceptor.open(ep.protocol(), ec);
    if (!ec)
      _acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
      _acceptor.bind(ep, ec);
    if (!ec)
      _acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      {
        error = "--listen-peer: cannot listen on " + at.text() + ": " +
                (ec == asio::error::address_in_use ? std::string("address in use") : ec.message());
        // Leaves the acceptor closed, since a later open() on an open one would fail.
        boost::system::error_code ignored;
        _acceptor.close(ignored);
        return -1;
      }
    // Asked from the socket because port 0 lets the system choose one.
    return _acceptor.local_endpoint().port();
  }

  void start()
  {
    accept();
    _thread = std::thread([this] { run(); });
  }

  // The order matters: stopping is set first so handlers start nothing new, then the connections
  // are closed, the workers joined while the I/O thread still runs, and only then is the context
  // stopped and its thread joined.
  void stop()
  {
    if (_stopped)
      return;
    _stopped = true;
    _shared->stopping = true;
    // Posted, so that the close does not run alongside the accept handler on the I/O thread.
    asio::post(_acceptor.get_executor(), [this] {
      boost::system::error_code ignored;
      _acceptor.close(ignored);
    });
    std::vector<std::function<void()>> closes;
    {
      std::lock_guard<std::mutex> guard(_shared->lock);
      for (auto& c : _shared->conns)
        closes.push_back(c.second);
    }
    // Called on copies, outside the lock: each briefly holds a reference to its connection, and if
    // that is the last one the destructor takes this same lock.
    for (auto& close : closes)
      close();
    // Running methods end; their replies find their connections closed.
    _workers.join();
    _keep_running.reset();
    _io.stop();
    if (_thread.joinable())
      _thread.join();
    // What the stop left queued runs out here, so that no connection
    // outlives the listener in a handler.
    _io.restart();
    // Handlers may queue further ones, so poll() is repeated until a round runs none, for 100
    // rounds at most. This also runs the posted closes when start() was never called.
    for (int i = 0; i < 100 && _io.poll() > 0; ++i)
      ;
  }

private:
  // An exception from a handler leaves _io.run(); calling it again carries on with the remaining
  // handlers, so one bad connection does not end the service.
  void run()
  {
    for (int i = 0; i < 1000000; ++i)
      {
        try
          {
            _io.run();
            return;
          }
        catch (const std::exception& e)
          {
            ACE_ERROR((LM_ERROR, ACE_TEXT("peer I/O thread: %C\n"), e.what()));
          }
      }
  }

  // Keeps one accept pending and renews it from its own handler; returning without the renewal
  // ends the loop. Each socket gets its own strand.
  void accept()
  {
    _acceptor.async_accept(asio::make_strand(_io), [this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !_acceptor.is_open() || _shared->stopping.load())
        return;
      if (!ec)
        {
          // Only this handler adds connections, so the count can fall but not rise before run()
          // registers the new one. At a limit of 256, the 257th is closed.
          size_t open = 0;
          {
            std::lock_guard<std::mutex> guard(_shared->lock);
            open = _shared->conns.size();
          }
          if (open >= _shared->limits.max_connections)
            {
              // Logs once per spell at the limit; the next connection taken resets it.
              if (!_full_said)
                ACE_DEBUG((LM_WARNING, ACE_TEXT("Peer connections at their limit of %B; refusing new ones\n"),
                           _shared->limits.max_connections));
              _full_said = true;
              boost::system::error_code ignored;
              socket.close(ignored);
            }
          else
            {
              _full_said = false;
              // An exception must not get past this point, or accept() below would not be called
              // and no further connection would be taken.
              try
                {
                  std::make_shared<Peer_Connection>(_shared, std::move(socket), _ssl)->run();
                }
              catch (const std::exception& e)
                {
                  ACE_ERROR((LM_ERROR, ACE_TEXT("peer connection not served: %C\n"), e.what()));
                }
            }
        }
      else if (ec == asio::error::no_descriptors)
        {
          ACE_ERROR((LM_ERROR, ACE_TEXT("peer accept: %C\n"), ec.message().c_str()));
          // Without the pause the accept would fail again at once and spin until a descriptor is
          // freed.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      accept();
    });
  }

  // Declared first, so destroyed last: the acceptor and the work guard refer to it.
  asio::io_context _io;
  asio::thread_pool _workers;
  tcp::acceptor _acceptor;
  asio::ssl::context _ssl;
  // Keeps run() from returning when no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> _keep_running;
  std::shared_ptr<Peer_Shared> _shared;
  std::thread _thread;
  bool _full_said = false;   // the acceptor's handler only
  bool _stopped = false;
};

Peer_Listener::Peer_Listener(const Peers_File& peers, const Peer_Methods& methods, const Peer_Limits& limits)
  : _server(new Server(peers, methods, limits))
{
}

Peer_Listener::~Peer_Listener()
{
  stop();
}

bool Peer_Listener::bind(const Host_Endpoint& at, const std::string& ca, const std::string& cert,
                         const std::string& key, std::string& error)
{
  if (!_server->load_tls(ca, cert, key, error))
    return false;
  const int port = _server->bind(at, error);
  if (port <= 0)
    return false;
  // Set only when both steps succeeded; start() takes 0 as not bound and does nothing.
  _port = static_cast<uint16_t>(port);
  return true;
}

void Peer_Listener::start()
{
  if (_port != 0)
    _server->start();
}

void Peer_Listener::stop()
{
  _server->stop();
}
