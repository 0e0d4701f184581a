#include "host/http_front.h"

#include "host/http_connection.h"

#include <ace/Log_Msg.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/ssl.h>

#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class HTTP_Front::Server {
public:
  Server(JSON_RPC_Dispatcher& dispatcher, const Access_Token& token, const std::atomic<bool>& ready,
         const HTTP_Limits& limits)
    : _ios(make_contexts(limits.io_threads)), _workers(limits.workers), _acceptor(*_ios[0]), _retry(*_ios[0])
  {
    for (const std::unique_ptr<asio::io_context>& io : _ios)
      _keep_running.emplace_back(asio::make_work_guard(*io));
    _state = std::make_shared<HTTP_Front_State>(dispatcher, token, ready, limits, _workers);
  }

  HTTP_Front_State& state() { return *_state; }

  ~Server()
  {
    stop();
    // Handlers still queued hold connections; they go with the context,
    // which needs nothing of ours any more.
  }

  bool use_tls(const std::string& cert, const std::string& key, std::string& error)
  {
    try
      {
        _ssl.reset(new asio::ssl::context(asio::ssl::context::tls_server));
        _ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
        SSL_CTX_set_min_proto_version(_ssl->native_handle(), TLS1_2_VERSION);
        _ssl->use_certificate_chain_file(cert);
        _ssl->use_private_key_file(key, asio::ssl::context::pem);
        if (SSL_CTX_check_private_key(_ssl->native_handle()) != 1)
          throw std::runtime_error("key does not match");
        return true;
      }
    catch (const std::exception& e)
      {
        error = "cannot use TLS certificate " + cert + " with key " + key + ": " + e.what();
        _ssl.reset();
        return false;
      }
  }

  // No SO_REUSEPORT: a second daemon on the same address must fail here.
  int bind(const Host_Endpoint& at, std::string& error)
  {
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(at.address, ec);
    if (ec)
      {
        error = "cannot listen on " + at.text() + ": " + ec.message();
        return -1;
      }
    const tcp::endpoint ep(address, at.port);
    _acceptor.open(ep.protocol(), ec);
    if (!ec)
      _acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
      _acceptor.bind(ep, ec);
    if (!ec)
      _acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      {
        error = "cannot listen on " + at.text() + ": " +
                (ec == asio::error::address_in_use ? std::string("address in use") : ec.message());
        boost::system::error_code ignored;
        _acceptor.close(ignored);
        return -1;
      }
    return _acceptor.local_endpoint().port();
  }

  void start()
  {
    accept();
    for (const std::unique_ptr<asio::io_context>& io : _ios)
      {
        asio::io_context* context = io.get();
        _threads.emplace_back([this, context] { run(*context); });
      }
  }

  void stop()
  {
    if (_stopped)
      return;
    _stopped = true;
    _state->begin_stop();
    asio::post(_acceptor.get_executor(), [this] {
      boost::system::error_code ignored;
      _acceptor.close(ignored);
      _retry.cancel();
    });
    _state->close_all();
    // The texts being dispatched end with their calls; their replies find
    // their connections closed.
    _state->wait_calls();
    _keep_running.clear();
    for (const std::unique_ptr<asio::io_context>& io : _ios)
      io->stop();
    for (std::thread& t : _threads)
      if (t.joinable())
        t.join();
    _threads.clear();
    _workers.join();
    // What the stop left queued (handlers of closed sockets) runs out here,
    // so no connection outlives the listener in a handler.
    for (const std::unique_ptr<asio::io_context>& io : _ios)
      {
        io->restart();
        for (int i = 0; i < 100 && io->poll() > 0; ++i)
          ;
      }
  }

private:
  static std::vector<std::unique_ptr<asio::io_context>> make_contexts(size_t n)
  {
    std::vector<std::unique_ptr<asio::io_context>> ios;
    for (size_t i = 0; i < (n > 0 ? n : 1); ++i)
      ios.emplace_back(new asio::io_context(1));
    return ios;
  }

  void run(asio::io_context& io)
  {
    for (;;)
      {
        try
          {
            io.run();
            return;
          }
        catch (const std::exception& e)
          {
            ACE_ERROR((LM_ERROR, ACE_TEXT("HTTP I/O thread: %C\n"), e.what()));
          }
      }
  }

  void accept()
  {
    // Each connection is served by one I/O thread, the next one in turn:
    // a context per thread shares no queue and no lock with the others.
    asio::io_context& io = *_ios[_next_io];
    _next_io = (_next_io + 1) % _ios.size();
    _acceptor.async_accept(asio::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !_acceptor.is_open())
        return;
      if (!ec)
        {
          if (_state->stopping())
            return;
          std::shared_ptr<HTTP_Connection_Base> evicted;
          if (!_state->admit(evicted))
            {
              // Full of busy connections: the newcomer goes at once, the
              // others keep their service. Said once per burst.
              if (!_full_said)
                ACE_DEBUG((LM_WARNING, ACE_TEXT("HTTP connections at their limit of %B; refusing new ones\n"),
                           _state->limits.max_connections));
              _full_said = true;
              boost::system::error_code ignored;
              socket.close(ignored);
            }
          else
            {
              if (evicted)
                {
                  if (!_full_said)
                    ACE_DEBUG((LM_WARNING,
                               ACE_TEXT("HTTP connections at their limit of %B; closing the one idle longest "
                                        "for each new one\n"),
                               _state->limits.max_connections));
                  _full_said = true;
                  evicted->close();
                }
              else
                _full_said = false;
              start_connection(std::move(socket));
            }
        }
      else if (ec == asio::error::no_descriptors)
        {
          // Out of descriptors: try again a little later rather than spin.
          ACE_ERROR((LM_ERROR, ACE_TEXT("HTTP accept: %C\n"), ec.message().c_str()));
          _retry.expires_after(std::chrono::milliseconds(50));
          _retry.async_wait([this](boost::system::error_code tec) {
            if (!tec)
              accept();
          });
          return;
        }
      accept();
    });
  }

  void start_connection(tcp::socket socket)
  {
    try
      {
        std::shared_ptr<HTTP_Connection_Base> c;
        if (_ssl)
          c = std::make_shared<HTTP_Connection<TLS_Stream>>(_state, TLS_Stream(std::move(socket), *_ssl));
        else
          c = std::make_shared<HTTP_Connection<Plain_Stream>>(_state, Plain_Stream(std::move(socket)));
        _state->add(c);
        c->run();
      }
    catch (const std::exception& e)
      {
        _state->release();
        ACE_ERROR((LM_ERROR, ACE_TEXT("HTTP connection not served: %C\n"), e.what()));
      }
  }

  std::vector<std::unique_ptr<asio::io_context>> _ios;   // one per I/O thread; the first also accepts
  asio::thread_pool _workers;
  // Once every connection is closed a context has no work left, and its
  // thread would return while a call's reply is still to be posted to it:
  // the stop would then wait for that call for ever.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> _keep_running;
  std::unique_ptr<asio::ssl::context> _ssl;
  tcp::acceptor _acceptor;
  asio::steady_timer _retry;   // the next accept after running out of descriptors
  std::shared_ptr<HTTP_Front_State> _state;
  std::vector<std::thread> _threads;
  bool _full_said = false;   // only touched by the acceptor's handler
  size_t _next_io = 0;       // the context of the next connection; the acceptor's handler only
  bool _stopped = false;
};

HTTP_Front::HTTP_Front(JSON_RPC_Dispatcher& dispatcher, const Access_Token& token, const std::atomic<bool>& ready,
                       const HTTP_Limits& limits)
  : _server(new Server(dispatcher, token, ready, limits)), _port(0), _tls(false)
{
}

HTTP_Front::~HTTP_Front()
{
  stop();
}

bool HTTP_Front::bind(const Host_Endpoint& at, const std::string& cert, const std::string& key, std::string& error)
{
  _tls = !cert.empty();
  if (_tls && !_server->use_tls(cert, key, error))
    return false;
  const int port = _server->bind(at, error);
  if (port <= 0)
    return false;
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

void HTTP_Front::agents(const std::vector<std::string>& loaded)
{
  _server->state().agents = loaded;
}

void HTTP_Front::start()
{
  if (_port != 0)
    _server->start();
}

void HTTP_Front::stop()
{
  _server->stop();
}
