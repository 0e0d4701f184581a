// The real standby-host daemon against hostile and heavy traffic on
// loopback: deep JSON, slow and idle connections, oversized and ambiguous
// requests, pipelining, a second daemon, and starts it cannot serve well.

#include "tests/support/host_client.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const char ID_A[] = "0a000000-0000-4000-8000-00000000000a";
const char ID_B[] = "0b000000-0000-4000-8000-00000000000b";
const char TOKEN[] = "t0ken-for-host-hostile-test";

// A plain TCP client that says exactly what a test wants, however wrong.
class Raw_Client {
public:
  explicit Raw_Client(int port)
  {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (_fd >= 0 && ::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      {
        ::close(_fd);
        _fd = -1;
      }
  }
  Raw_Client(const Raw_Client&) = delete;
  Raw_Client& operator=(const Raw_Client&) = delete;
  ~Raw_Client()
  {
    if (_fd >= 0)
      ::close(_fd);
  }

  bool ok() const { return _fd >= 0; }

  // false once the peer no longer takes data.
  bool send(const std::string& data)
  {
    size_t at = 0;
    while (at < data.size())
      {
        ssize_t n = ::send(_fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
          return false;
        at += static_cast<size_t>(n);
      }
    return true;
  }

  // The next response: status (0 when the connection ended first), its
  // header block and body (by Content-Length). Waits at most 30 s.
  struct Response {
    int status = 0;
    std::string head;
    std::string body;
  };
  Response read_response()
  {
    Response r;
    size_t end;
    while ((end = _in.find("\r\n\r\n")) == std::string::npos)
      if (!fill())
        return r;
    r.head = _in.substr(0, end + 2);
    _in.erase(0, end + 4);
    if (r.head.compare(0, 5, "HTTP/") != 0 || r.head.size() < 12)
      return r;
    r.status = std::atoi(r.head.c_str() + 9);
    size_t length = 0;
    const size_t cl = lower(r.head).find("\r\ncontent-length:");
    if (cl != std::string::npos)
      length = std::strtoul(r.head.c_str() + cl + 17, nullptr, 10);
    while (_in.size() < length)
      if (!fill())
        {
          r.status = 0;
          return r;
        }
    r.body = _in.substr(0, length);
    _in.erase(0, length);
    return r;
  }

  // Whether the server has ended the connection (reads and drops what it
  // still sends); waits at most 30 s.
  bool closed_by_peer()
  {
    for (;;)
      {
        if (!fill())
          return true;
        _in.clear();
      }
  }

  // Whether the connection is still open right now (nothing waits).
  bool open_now()
  {
    char c;
    ssize_t n = ::recv(_fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

private:
  static std::string lower(std::string s)
  {
    for (char& c : s)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  bool fill()
  {
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0)
      return false;
    char buf[65536];
    ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    _in.append(buf, static_cast<size_t>(n));
    return true;
  }

  int _fd = -1;
  std::string _in;
};

std::string post_text(const std::string& body, const std::string& extra_headers = std::string())
{
  return "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string call_text(const std::string& method, const std::string& params_text, int id = 1)
{
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
         "\",\"params\":" + params_text + "}";
}

std::string nested(size_t depth)
{
  return std::string(depth, '[') + std::string(depth, ']');
}

class Host_Hostile_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The daemon may stop reading and close while a test still writes.
    ::signal(SIGPIPE, SIG_IGN);
    // A thousand client sockets of our own.
    struct rlimit nofile;
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max)
      {
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
      }
  }

  void start(const std::vector<std::string>& extra = {})
  {
    ASSERT_TRUE(_dir.ok());
    ASSERT_TRUE(_host.start(extra)) << _host.stderr_text() << _host.log();
  }

  httplib::Client client() const { return host_client(_host); }

  // A well-behaved client's call; the reply object, null when none came.
  nlohmann::json call(const std::string& method, const nlohmann::json& params, const httplib::Headers& headers = {})
  {
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    httplib::Result res = client().Post("/jsonrpc", headers, req.dump(), "application/json");
    if (!res || res->status != 200)
      return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  bool healthy()
  {
    httplib::Result h = client().Get("/healthz");
    return h && h->status == 200;
  }

  Temp_Dir _dir{"host_hostile_test"};
  Host_Process _host{_dir.path()};
};

// Params nested 100,000 deep (about 200 KB) for every kind of method: a
// clear -32600 for each, and the daemon lives on.
TEST_F(Host_Hostile_Test, DeepNestingIsRefusedWithAClearMessage)
{
  start();
  struct Case {
    const char* what;
    std::string text;
  };
  const std::string deep = nested(100000);
  const Case cases[] = {
    {"list", call_text("standby.list", deep)},
    {"control", call_text("standby.sync", deep)},
    {"submit", call_text("standby.submit", "{\"id\":" + deep + "}")},
    {"unknown method", call_text("standby.frobnicate", deep)},
    {"notify", "{\"jsonrpc\":\"2.0\",\"method\":\"standby.enable\",\"params\":" + deep + "}"},
    {"params before method", "{\"jsonrpc\":\"2.0\",\"id\":1,\"params\":" + deep + ",\"method\":\"standby.list\"}"},
    {"in a batch", "[" + call_text("standby.list", deep) + "]"},
    {"just past the limit", call_text("standby.list", nested(64))},
  };
  for (const Case& c : cases)
    {
      Raw_Client raw(_host.port());
      ASSERT_TRUE(raw.ok());
      ASSERT_TRUE(raw.send(post_text(c.text))) << c.what;
      Raw_Client::Response r = raw.read_response();
      ASSERT_EQ(200, r.status) << c.what << "\n" << _host.log();
      nlohmann::json reply = nlohmann::json::parse(r.body, nullptr, false);
      // A params handler already given the call answers for it too; the
      // text's own error comes last.
      if (reply.is_array() && !reply.empty())
        reply = reply.back();
      ASSERT_TRUE(reply.is_object()) << c.what << ": " << r.body;
      EXPECT_EQ(-32600, reply["error"].value("code", 0)) << c.what << ": " << r.body;
      EXPECT_NE(std::string::npos, reply["error"].value("message", std::string()).find("nested deeper than 64"))
        << c.what << ": " << r.body;
      ASSERT_TRUE(healthy()) << c.what;
    }
  // Nesting within the limit still reaches the handler.
  nlohmann::json ok = call("standby.list", nlohmann::json::parse(nested(60)));
  ASSERT_TRUE(ok.is_object());
  EXPECT_EQ(-32602, ok["error"].value("code", 0)) << ok.dump();
  EXPECT_EQ(0, _host.stop(SIGTERM));
}

// Deep routes and creator files stop the start with their reason.
TEST_F(Host_Hostile_Test, DeepConfigurationFilesAreRefused)
{
  ASSERT_TRUE(_dir.ok());
  const std::string deep_routes = _host.path("deep-routes.json");
  ASSERT_TRUE(write_file(deep_routes, "[" + nested(100000) + "]"));
  EXPECT_FALSE(_host.start({"--routes", deep_routes}));
  EXPECT_NE(std::string::npos, _host.log().find("nests deeper than 64")) << _host.log();

  const std::string deep_creators = _host.path("deep-creators.json");
  ASSERT_TRUE(write_file(deep_creators, "[" + nested(100000) + "]"));
  EXPECT_FALSE(_host.start({"--creators", deep_creators}));
  EXPECT_NE(std::string::npos, _host.log().find("deep-creators.json")) << _host.log();
}

// 1,000 idle and slow connections: a normal client is served while they
// are all still open, and none of them holds a thread.
TEST_F(Host_Hostile_Test, IdleAndSlowConnectionsDoNotStallOthers)
{
  start({"--limit", "idle-timeout-ms=600000", "--limit", "header-timeout-ms=600000"});
  ASSERT_EQ(ID_A, call("standby.submit", host_def(ID_A)).value("result", std::string()));

  std::vector<std::unique_ptr<Raw_Client>> idle, slow;
  for (int i = 0; i < 900; ++i)
    {
      idle.emplace_back(new Raw_Client(_host.port()));
      ASSERT_TRUE(idle.back()->ok()) << i;
    }
  for (int i = 0; i < 100; ++i)
    {
      slow.emplace_back(new Raw_Client(_host.port()));
      ASSERT_TRUE(slow.back()->ok()) << i;
      ASSERT_TRUE(slow.back()->send("POST /jsonrpc HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    }
  for (int round = 0; round < 3; ++round)
    {
      for (auto& s : slow)
        ASSERT_TRUE(s->send("a"));
      nlohmann::json l = call("standby.list", ID_A);
      ASSERT_TRUE(l.is_object()) << round;
      ASSERT_TRUE(l["result"].is_array());
      EXPECT_EQ(1u, l["result"].size());
    }
  // Answered while every other connection was still open.
  for (auto& c : idle)
    EXPECT_TRUE(c->open_now());
  for (auto& c : slow)
    EXPECT_TRUE(c->open_now());
  EXPECT_EQ(0, _host.stop(SIGTERM));
}

// Every phase has its deadline, and connections past the cap are closed
// at once while those inside it are served.
TEST_F(Host_Hostile_Test, DeadlinesAndTheConnectionCapEndWhatHangsOn)
{
  start({"--limit", "idle-timeout-ms=200", "--limit", "header-timeout-ms=300", "--limit", "body-timeout-ms=300",
         "--limit", "max-connections=50"});
  struct Case {
    const char* what;
    std::string sent;
  };
  const Case cases[] = {
    {"idle", ""},
    {"header trickling", "POST /jsonrpc HTTP/1.1\r\nHost: x\r\n"},
    {"body never finished", "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Length: 100\r\n\r\n{\"jsonrpc\""},
    {"keep-alive after a reply", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : cases)
    {
      Raw_Client raw(_host.port());
      ASSERT_TRUE(raw.ok());
      ASSERT_TRUE(raw.send(c.sent));
      // Trickle a byte now and then: the header deadline holds all the same.
      bool ended = false;
      for (int i = 0; i < 300 && !ended; ++i)
        {
          if (std::string(c.what) == "header trickling" && !raw.send("X"))
            ended = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ended = ended || !raw.open_now();
        }
      EXPECT_TRUE(ended || raw.closed_by_peer()) << c.what;
    }

  std::vector<std::unique_ptr<Raw_Client>> held;
  for (int i = 0; i < 50; ++i)
    held.emplace_back(new Raw_Client(_host.port()));
  // Past the cap: closed without a word.
  Raw_Client over(_host.port());
  ASSERT_TRUE(over.ok());
  EXPECT_TRUE(over.closed_by_peer());
  // Held ones time out and free their places.
  EXPECT_TRUE(eventually([&] { return healthy(); }));
  EXPECT_EQ(0, _host.stop(SIGTERM));
}

// SIGTERM ends the daemon whatever its clients are doing.
TEST_F(Host_Hostile_Test, TermStopsWhileClientsHangOn)
{
  start({"--limit", "idle-timeout-ms=600000", "--limit", "header-timeout-ms=600000", "--limit",
         "body-timeout-ms=600000"});
  std::vector<std::unique_ptr<Raw_Client>> clients;
  for (int i = 0; i < 200; ++i)
    {
      clients.emplace_back(new Raw_Client(_host.port()));
      ASSERT_TRUE(clients.back()->ok());
      if (i % 3 == 1)
        {
          ASSERT_TRUE(clients.back()->send("POST /jsonrpc HTTP/1.1\r\nHost: x\r\nX-Slow: a"));
        }
      else if (i % 3 == 2)
        {
          ASSERT_TRUE(clients.back()->send(
            "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n["));
        }
    }
  ASSERT_TRUE(healthy());
  EXPECT_EQ(0, _host.stop(SIGTERM)) << _host.log();
  for (auto& c : clients)
    EXPECT_TRUE(c->closed_by_peer());
}

// The body limit holds for every framing, and a request without the token
// costs its header: its body is never read.
TEST_F(Host_Hostile_Test, BodiesAreBoundedAndUnauthenticatedOnesNeverRead)
{
  const std::string token_file = _host.path("token");
  ASSERT_TRUE(write_file(token_file, std::string(TOKEN) + "\n"));
  start({"--token-file", token_file});
  const std::string right = std::string("Authorization: Bearer ") + TOKEN + "\r\n";
  const std::string chunked_head = "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                   "Transfer-Encoding: chunked\r\n";
  const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";   // 1 MiB

  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const Case cases[] = {
    {"chunked without the token", chunked_head + "\r\n", 401},
    {"chunked with a wrong token", chunked_head + "Authorization: Bearer nope\r\n\r\n", 401},
    {"chunked past the limit", chunked_head + right + "\r\n", 413},
    {"declared past the limit", "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + right +
                                  "Content-Length: 314572800\r\n\r\n", 413},
    {"declared without the token", "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 314572800\r\n\r\n", 401},
  };
  for (const Case& c : cases)
    {
      Raw_Client raw(_host.port());
      ASSERT_TRUE(raw.ok());
      ASSERT_TRUE(raw.send(c.head)) << c.what;
      // Up to 300 MiB offered, one MiB at a time; the daemon answers and
      // stops reading long before.
      int sent = 0;
      if (c.status == 413 && c.head.find("chunked") != std::string::npos)
        while (sent < 300 && raw.send(chunk))
          ++sent;
      Raw_Client::Response r = raw.read_response();
      if (r.status != 0)
        EXPECT_EQ(c.status, r.status) << c.what << "\n" << r.head;
      else
        EXPECT_LT(sent, 300) << c.what << ": neither an answer nor a refusal to read";
      EXPECT_LT(sent, 300) << c.what;
      EXPECT_TRUE(raw.closed_by_peer()) << c.what;
    }
  // Nothing of it was run, and the daemon serves on.
  nlohmann::json l = call("standby.list", ID_A, {{"Authorization", std::string("Bearer ") + TOKEN}});
  ASSERT_TRUE(l.is_object());
  EXPECT_EQ(nlohmann::json::array(), l["result"]);
  EXPECT_EQ(0, _host.stop(SIGTERM));
}

// Header count and size are capped (431), however many lines come.
TEST_F(Host_Hostile_Test, HeadersAreCapped)
{
  start();
  std::string many = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 100; ++i)
    many += "X-H" + std::to_string(i) + ": 1\r\n";
  many += "\r\n";
  std::string big = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n";
  for (const std::string& text : {many, big})
    {
      Raw_Client raw(_host.port());
      ASSERT_TRUE(raw.send(text));
      EXPECT_EQ(431, raw.read_response().status);
    }

  // 40,000 lines of 8 KB offered: the daemon stops reading long before.
  Raw_Client flood(_host.port());
  ASSERT_TRUE(flood.send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  const std::string line = "X-Flood: " + std::string(8192, 'f') + "\r\n";
  int lines = 0;
  while (lines < 40000 && flood.send(line))
    ++lines;
  EXPECT_LT(lines, 40000);
  EXPECT_TRUE(healthy());
  EXPECT_EQ(0, _host.stop(SIGTERM));
}

// Batches are capped in calls; within the cap each call has its reply.
TEST_F(Host_Hostile_Test, BatchesAreCapped)
{
  start();
  auto batch = [](int n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i)
      text += (i ? "," : "") + call_text("standby.list", "\"x\"", i);
    return text + "]";
  };
  httplib::Result over = client().Post("/jsonrpc", batch(1001), "application/json");
  ASSERT_TRUE(over);
  ASSERT_EQ(200, over->status);
  // Refused whole: one error, none of the calls run.
  nlohmann::json refusal = nlohmann::json::parse(over->body, nullptr, false);
  ASSERT_TRUE(refusal.is_object()) << over->body.substr(0, 200);
  EXPECT_EQ(-32600, refusal["error"].value("code", 0));
  EXPECT_NE(std::string::npos, refusal["error"].value("message", std::string()).find("more than 1000 calls"));
  EXPECT_TRUE(refusal["id"].is_null());

  httplib::Result full = client().Post("/jsonrpc", batch(1000), "application/json");
  ASSERT_TRUE(full);
  nlohmann::json all = nlohmann::json::parse(full->body, nullptr, false);
  ASSERT_TRUE(all.is_array());
  EXPECT_EQ(1000u, all.size());

  // 300,000 calls (19 MB) do not get read at all.
  httplib::Result huge = client().Post("/jsonrpc", batch(300000), "application/json");
  ASSERT_TRUE(huge);
  EXPECT_EQ(413, huge->status);
  EXPECT_TRUE(healthy());
  EXPECT_EQ(0, _host.stop(SIGTERM));
}

// Requests pipelined on one connection are each answered, in order.
TEST_F(Host_Hostile_Test, PipelinedRequestsAreAnsweredInOrder)
{
  start();
  ASSERT_EQ(ID_A, call("standby.submit", host_def(ID_A)).value("result", std::string()));
  Raw_Client raw(_host.port());
  std::string all;
  for (int i = 1; i <= 5; ++i)
    all += post_text(call_text("standby.list", i % 2 ? "\"" + std::string(ID_A) + "\"" : "\"nothing\"", i));
  all += "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  all += post_text("{\"jsonrpc\":\"2.0\",\"method\":\"standby.enable\",\"params\":\"nothing\"}");
  ASSERT_TRUE(raw.send(all));
  for (int i = 1; i <= 5; ++i)
    {
      Raw_Client::Response r = raw.read_response();
      ASSERT_EQ(200, r.status) << i;
      nlohmann::json reply = nlohmann::json::parse(r.body, nullptr, false);
      EXPECT_EQ(i, reply.value("id", 0)) << r.body;
      EXPECT_EQ(i % 2 ? 1u : 0u, reply["result"].size()) << r.body;
    }
  Raw_Client::Response health = raw.read_response();
  EXPECT_EQ(200, health.status);
  EXPECT_NE(std::string::npos, health.body.find("ok"));
  EXPECT_EQ(204, raw.read_response().status);
  EXPECT_EQ(0, _host.stop(SIGTERM));
}

// Framing a proxy could read otherwise is refused: 400 and the connection
// ends.
TEST_F(Host_Hostile_Test, AmbiguousFramingIsRefused)
{
  start();
  const std::string head = "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string body = call_text("standby.list", "\"x\"");
  const std::string len = std::to_string(body.size());
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
    {"two Content-Length", head + "Content-Length: " + len + "\r\nContent-Length: " + len + "\r\n\r\n" + body},
    {"two different Content-Length", head + "Content-Length: " + len + "\r\nContent-Length: 3\r\n\r\n" + body},
    {"a Content-Length list", head + "Content-Length: " + len + ", " + len + "\r\n\r\n" + body},
    {"Content-Length and chunked", head + "Content-Length: " + len + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"chunked and Content-Length", head + "Transfer-Encoding: chunked\r\nContent-Length: " + len + "\r\n\r\n0\r\n\r\n"},
    {"Content-Length: abc", head + "Content-Length: abc\r\n\r\n" + body},
    {"Content-Length: -1", head + "Content-Length: -1\r\n\r\n" + body},
    {"another transfer coding", head + "Transfer-Encoding: gzip\r\n\r\n" + body},
    {"chunked twice", head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"a bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + body + "\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases)
    {
      Raw_Client raw(_host.port());
      ASSERT_TRUE(raw.send(c.text)) << c.what;
      EXPECT_EQ(400, raw.read_response().status) << c.what;
      EXPECT_TRUE(raw.closed_by_peer()) << c.what;
    }
  // A chunked body said once and plainly is served.
  Raw_Client raw(_host.port());
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  ASSERT_TRUE(raw.send(head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n"));
  Raw_Client::Response r = raw.read_response();
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(nlohmann::json::array(), nlohmann::json::parse(r.body, nullptr, false)["result"]);
  EXPECT_EQ(0, _host.stop(SIGTERM));
}

// A second daemon on the same address or the same root exits 1 saying why.
TEST_F(Host_Hostile_Test, ASecondDaemonIsRefused)
{
  start();
  Temp_Dir other_dir("host_hostile_test_second");
  ASSERT_TRUE(other_dir.ok());
  const std::string program = std::string(TEST_BIN_DIR) + "/standby-host";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
    {"same address", {"--root", other_dir.path(), "--listen", "127.0.0.1:" + std::to_string(_host.port())},
     "address in use"},
    {"same root", {"--root", _host.path("root"), "--listen", "127.0.0.1:0"},
     "in use by pid " + std::to_string(_host.pid())},
  };
  for (const Case& c : cases)
    {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--host-id", "host-2", "--authorize-all-resources"});
      Program_Result r = run_program(program, args);
      EXPECT_EQ(1, r.status) << c.what << ": " << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.what << ": " << r.err;
    }
  EXPECT_TRUE(healthy());
  EXPECT_EQ(0, _host.stop(SIGTERM));
  // Once the first has gone, the root is free again.
  start();
  EXPECT_TRUE(healthy());
}

// A root is made only when asked for; a creator that cannot be loaded
// stops the start, naming it.
TEST_F(Host_Hostile_Test, StartsThatWouldServeWronglyAreRefused)
{
  ASSERT_TRUE(_dir.ok());
  const std::string program = std::string(TEST_BIN_DIR) + "/standby-host";
  const std::string missing = _host.path("no-such-root");
  Program_Result r = run_program(program, {"--root", missing, "--listen", "127.0.0.1:0", "--host-id", "h"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("--create-root")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::string bad_lib = _host.path("bad-lib.json");
  ASSERT_TRUE(write_file(bad_lib, "[{\"agent\": \"standby.mssql.gone\", \"dll\": \"/nonexistent/libgone.so\", "
                                  "\"init\": \"make_gone\", \"params\": \"\"}]"));
  EXPECT_FALSE(_host.start({"--creators", bad_lib}));
  EXPECT_NE(std::string::npos, _host.log().find("standby.mssql.gone")) << _host.log();
  EXPECT_NE(std::string::npos, _host.log().find("libgone.so")) << _host.log();

  // The library is there but has no such maker.
  const std::string creators = read_file(_host.path("creators.json"));
  nlohmann::json doc = nlohmann::json::parse(creators);
  ASSERT_TRUE(doc.is_array() && !doc.empty()) << creators;
  doc[0]["init"] = "no_such_maker";
  doc[0]["agent"] = "standby.mssql.nomaker";
  const std::string bad_maker = _host.path("bad-maker.json");
  ASSERT_TRUE(write_file(bad_maker, doc.dump()));
  EXPECT_FALSE(_host.start({"--creators", bad_maker}));
  EXPECT_NE(std::string::npos, _host.log().find("no_such_maker")) << _host.log();

  // With --create-root a new root is made and served.
  start();
  EXPECT_TRUE(std::filesystem::is_directory(_host.path("root")));
}

// Calls waiting for a busy standby hold no HTTP capacity: the health check,
// other methods and other connections are served meanwhile.
TEST_F(Host_Hostile_Test, WaitingCallsKeepHttpCapacityForOthers)
{
  start();
  ASSERT_EQ(ID_A, call("standby.submit", host_def(ID_A)).value("result", std::string()));
  ASSERT_TRUE(eventually([&] { return _host.state_of(ID_A) == "idle"; }));
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  nlohmann::json first = call("standby.sync", ID_A);
  ASSERT_TRUE(first.is_object());
  ASSERT_TRUE(eventually([&] { return _host.state_of(ID_A) == "syncing"; }));

  // More waiting calls than the front has workers.
  std::vector<std::unique_ptr<Raw_Client>> waiting;
  for (int i = 0; i < 24; ++i)
    {
      waiting.emplace_back(new Raw_Client(_host.port()));
      ASSERT_TRUE(waiting.back()->send(post_text(call_text("standby.sync", "\"" + std::string(ID_A) + "\"", i))));
    }
  for (int i = 0; i < 5; ++i)
    {
      EXPECT_TRUE(healthy()) << i;
      nlohmann::json unknown = call("standby.frobnicate", ID_B);
      ASSERT_TRUE(unknown.is_object()) << i;
      EXPECT_EQ(-32601, unknown["error"].value("code", 0));
    }
  ::unlink(_host.hold_file().c_str());
  for (auto& w : waiting)
    EXPECT_EQ(200, w->read_response().status);
  EXPECT_EQ(0, _host.stop(SIGTERM));
}

}  // namespace
