// A minimal HTTP server for the daemon benchmarks' limits: Boost.Beast on
// Asio, THREADS I/O threads on one context, every request on a keep-alive
// connection answered 200 with the bytes of one file, whatever it asked.
// What the daemon's HTTP front costs is measured against it.
//
//   constant_server --body FILE --port-file FILE [--threads 2]
// Listens on 127.0.0.1 (a port of the system's choice, written to the port
// file) until SIGTERM or SIGINT.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket s, const std::string& body) : socket(std::move(s)), body(body) {}

  void read()
  {
    req = {};
    auto me = shared_from_this();
    http::async_read(socket, buffer, req, [me](boost::system::error_code ec, size_t) {
      if (!ec)
        me->write();
    });
  }

  void write()
  {
    res = http::response<http::string_body>(http::status::ok, req.version());
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = body;
    res.prepare_payload();
    auto me = shared_from_this();
    http::async_write(socket, res, [me](boost::system::error_code ec, size_t) {
      if (!ec && me->res.keep_alive())
        me->read();
    });
  }

  tcp::socket socket;
  const std::string& body;
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::response<http::string_body> res;
};

void accept(tcp::acceptor& acceptor, const std::string& body)
{
  acceptor.async_accept([&acceptor, &body](boost::system::error_code ec, tcp::socket s) {
    if (ec)
      return;
    std::make_shared<Session>(std::move(s), body)->read();
    accept(acceptor, body);
  });
}

}  // namespace

int main(int argc, char** argv)
{
  std::string body_file, port_file;
  int threads = 2;
  for (int i = 1; i + 1 < argc; i += 2)
    {
      const std::string k = argv[i];
      if (k == "--body")
        body_file = argv[i + 1];
      else if (k == "--port-file")
        port_file = argv[i + 1];
      else if (k == "--threads")
        threads = std::stoi(argv[i + 1]);
    }
  std::ifstream in(body_file, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (body_file.empty() || port_file.empty() || threads < 1 || !in)
    {
      std::fprintf(stderr, "usage: constant_server --body FILE --port-file FILE [--threads N]\n");
      return 2;
    }
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::ofstream(port_file) << acceptor.local_endpoint().port() << "\n";
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](boost::system::error_code, int) { io.stop(); });
  accept(acceptor, body);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i)
    pool.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& t : pool)
    t.join();
  return 0;
}
