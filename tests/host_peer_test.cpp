// Peer calls of the real standby-host on loopback: the start refusals of
// the peer options, who the peer listener lets in, and what the peer
// client reports for each way a call can go, including the calls whose
// fate it cannot know (in doubt). Certificates come from
// tests/netns/peer_certs.sh, made once for the suite.

#include "contracts/peer_calls.h"
#include "host/peer_client.h"
#include "host/peers_file.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The suite's certificates: CA "ca" with host-1 (the daemon), host-a
// (listed), host-x (not listed), host-q; CA "other" with another host-a.
class Certs {
public:
  // The function-local static is built on the first call, so the script runs once per test process
  // however many tests ask, and the private constructor keeps this the only instance. A failure is
  // kept too: later calls see the same ok() value.
  static Certs& get()
  {
    static Certs certs;
    return certs;
  }
  bool ok() const { return _ok; }
  // Only joins the path; whether the file was made is what ok() tells.
  std::string file(const std::string& name) const { return _dir.path() + "/" + name; }

private:
  // Runs the script once per argument list. The two CAs come before the host entries that name
  // them. The last entry carries an extra name, and the tests load that certificate as "other-a",
  // apart from the host-a of the CA "ca".
  Certs() : _dir("host_peer_test_certs")
  {
    const std::string script = std::string(TEST_SOURCE_DIR) + "/netns/peer_certs.sh";
    // Starts from the state of the directory, so without one no script runs; after the first
    // failing run the rest are skipped and _ok stays false.
    _ok = _dir.ok();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ca", _dir.path(), "ca"}, {"ca", _dir.path(), "other"},
          {"host", _dir.path(), "ca", "host-1", "127.0.0.1"}, {"host", _dir.path(), "ca", "host-a", "127.0.0.1"},
          {"host", _dir.path(), "ca", "host-x", "127.0.0.1"},
          {"host", _dir.path(), "other", "host-a", "127.0.0.1", "other-a"}})
      if (_ok)
        _ok = run_program(script, args).status == 0;
  }
  Temp_Dir _dir;
  bool _ok = false;
};

// A free loopback port nothing listens on (bound, then let go).
int unused_port()
{
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0 and bind() lets the kernel pick the port; getsockname()
  // then reads back which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is in network byte order. Port 8080 is held as bytes 1F 90, which a little-endian
  // machine would read as 36895 without ntohs().
  return ntohs(a.sin_port);
}

// GoogleTest builds a new fixture for each test, so the directory, the daemon and the peers files
// are never shared between tests; only the certificates are.
class Host_Peer_Test : public ::testing::Test {
protected:
  // SIGPIPE is ignored because a write to a connection the other side has closed would otherwise
  // end the whole test process; with it ignored the write just fails with an error. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override
  {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(Certs::get().ok());
    ASSERT_TRUE(_dir.ok());
  }

  const Certs& certs() const { return Certs::get(); }

  // Writes into the daemon's directory and returns the path. A second call with the same name
  // replaces the file, so tests that need several at once give each its own name.
  std::string write_peers(const std::string& name, const std::vector<nlohmann::json>& peers)
  {
    const std::string path = _host.path(name);
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void.
    EXPECT_TRUE(write_file(path, nlohmann::json{{"peers", peers}}.dump()));
    return path;
  }

  // The daemon's peer options with this peers file, as host-1.
  std::vector<std::string> peer_args(const std::string& peers)
  {
    // Port 0 lets the system choose, so runs side by side do not collide; the port in use is read
    // from ports.json after the start.
    return {"--listen-peer", "127.0.0.1:0", "--peer-ca", certs().file("ca.pem"), "--peer-cert",
            certs().file("host-1.pem"), "--peer-key", certs().file("host-1.key"), "--peers", peers};
  }

  // Starts the daemon listing host-a; its peer port.
  int start_listing_a()
  {
    // The tests that start the daemon this way only call into it and never have it call host-a, so
    // the URL need only be well formed. What counts is that host-a is listed.
    const std::string peers = write_peers("peers.json", {{{"host_id", "host-a"}, {"url", "https://127.0.0.1:1"}}});
    EXPECT_TRUE(_host.start(peer_args(peers))) << _host.log() << _host.stderr_text();
    // With exceptions off, an empty or broken file gives a discarded value, which is no object,
    // and the method returns 0. Callers therefore assert that the port is above 0.
    const nlohmann::json ports = nlohmann::json::parse(read_file(_host.path("ports.json")), nullptr, false);
    return ports.is_object() && ports["peer"].is_number() ? ports["peer"].get<int>() : 0;
  }

  // A peer client of host-a (or the certificate given) whose peers file
  // names host-1 at port and whatever else is given.
  std::unique_ptr<Peer_Client> client(const std::vector<nlohmann::json>& peers, const std::string& cert = "host-a")
  {
    const std::string path = write_peers("client-peers.json", peers);
    std::string error;
    // Replaces the Peers_File handed to the client made before, and the file on disk with it.
    // Finish with one client before asking for the next.
    _client_peers.reset(new Peers_File);
    // The certificate's name doubles as the caller's own host id, so the peers given must not
    // include it: a file that lists its own host is refused.
    EXPECT_TRUE(_client_peers->load(path, cert, error)) << error;
    Peer_Client::Settings s;
    s.ca = certs().file("ca.pem");
    s.cert = certs().file(cert + ".pem");
    s.key = certs().file(cert + ".key");
    s.connect_timeout = std::chrono::milliseconds(1000);
    return std::unique_ptr<Peer_Client>(new Peer_Client(*_client_peers, s));
  }

  static nlohmann::json peer(const std::string& id, int port)
  {
    return {{"host_id", id}, {"url", "https://127.0.0.1:" + std::to_string(port)}};
  }

  // Declaration order matters: _host is built from the path of _dir, and being destroyed in
  // reverse order it goes before the directory object does.
  Temp_Dir _dir{"host_peer_test"};
  Host_Process _host{_dir.path()};
  // Held by the fixture so that it outlives the Peer_Client, which is a local of the test body and
  // is given a reference to it.
  std::unique_ptr<Peers_File> _client_peers;
};

// Each peer option that cannot serve stops the start, naming the option.
TEST_F(Host_Peer_Test, StartRefusesPeerOptionsThatCannotServe)
{
  const std::string ca = certs().file("ca.pem");
  const std::string cert = certs().file("host-1.pem");
  const std::string key = certs().file("host-1.key");
  // A copy of the good key, so that its mode is the only thing wrong with it. The chmod() sets the
  // mode exactly, which the umask does not affect.
  const std::string open_key = _host.path("open.key");
  ASSERT_TRUE(write_file(open_key, read_file(key)));
  ASSERT_EQ(0, ::chmod(open_key.c_str(), 0640));
  // Used by the cases where some other option is at fault, so that the peers file cannot be the
  // reason for the refusal.
  const std::string good = write_peers("good.json", {peer("host-b", 9)});
  // Entries are counted from 0 in the messages: the second host-b is peers[1].
  const std::string twice = write_peers("twice.json", {peer("host-b", 9), peer("host-b", 10)});
  const std::string self = write_peers("self.json", {peer("host-1", 9)});
  const std::string plain = write_peers("plain.json", {{{"host_id", "host-b"}, {"url", "http://127.0.0.1:9"}}});
  const std::string extra = write_peers("extra.json", {{{"host_id", "host-b"}, {"url", "https://h:9"}, {"role", "x"}}});
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
    {"listener without a CA", {"--listen-peer", "127.0.0.1:0", "--peer-cert", cert, "--peer-key", key, "--peers", good},
     "--listen-peer needs --peer-ca"},
    {"listener without a key", {"--listen-peer", "127.0.0.1:0", "--peer-ca", ca, "--peer-cert", cert, "--peers", good},
     "--listen-peer needs --peer-key"},
    {"listener without peers", {"--listen-peer", "127.0.0.1:0", "--peer-ca", ca, "--peer-cert", cert, "--peer-key", key},
     "--listen-peer needs --peers"},
    {"a CA alone", {"--peer-ca", ca}, "--peer-ca needs --peers"},
    {"an unreadable key", {"--peer-ca", ca, "--peer-cert", cert, "--peer-key", _host.path("none.key"), "--peers", good},
     "--peer-key " + _host.path("none.key") + ": No such file or directory"},
    {"a key the group may read", {"--peer-ca", ca, "--peer-cert", cert, "--peer-key", open_key, "--peers", good},
     "open to its group or others (mode 0640)"},
    {"a host listed twice", peer_args(twice), "peers[1]: names host host-b a second time"},
    {"this host listed", peer_args(self), "peers[0]: names this host (host-1) itself"},
    {"a plain URL", peer_args(plain), "peers[0]: url http://127.0.0.1:9: the URL must start with https://"},
    {"an unknown member", peer_args(extra), "peers[0]: unknown member \"role\""},
    {"a certificate that is no certificate", {"--listen-peer", "127.0.0.1:0", "--peer-ca", ca, "--peer-cert", ca + "x",
                                              "--peer-key", key, "--peers", good}, "--peer-cert"},
  };
  // One daemon object serves all cases, hence the stop() at the end of each round. The checks are
  // EXPECTs, so one wrong message does not hide the cases after it.
  for (const Case& c : cases)
    {
      EXPECT_FALSE(_host.start(c.args)) << c.what;
      // Both outputs are searched, so a case does not depend on whether the refusal went to stderr
      // or to the log.
      const std::string said = _host.stderr_text() + _host.log();
      EXPECT_NE(std::string::npos, said.find(c.message)) << c.what << ": " << said;
      _host.stop();
    }
}

// The URLs a peers file takes, and those it refuses with the reason.
TEST_F(Host_Peer_Test, PeerURLsAreHttpsWithHostAndPort)
{
  // An IPv6 address needs brackets, as its own colons would blur where the port begins:
  // "[fd00::3]:50310" gives host fd00::3 without them, and the same address unbracketed is
  // refused.
  struct Case {
    const char* url;
    const char* host;   // null: refused
    int port;
    const char* why;
  } cases[] = {
    {"https://10.77.0.2:50310", "10.77.0.2", 50310, ""},
    {"https://db-b.example:443", "db-b.example", 443, ""},
    {"https://[fd00::3]:50310", "fd00::3", 50310, ""},
    {"https://10.77.0.2", nullptr, 0, "must name its port"},
    {"https://10.77.0.2:50310/peer", nullptr, 0, "port must be a number, with no path"},
    {"https://fd00::3:50310", nullptr, 0, "host is empty or holds"},
    {"https://user@h:1", nullptr, 0, "host is empty or holds"},
    {"https://:1", nullptr, 0, "host is empty or holds"},
    {"https://h:0", nullptr, 0, "1 to 65535"},
    {"https://h:70000", nullptr, 0, "1 to 65535"},
    {"ftp://h:1", nullptr, 0, "must start with https://"},
  };
  for (const Case& c : cases)
    {
      std::string host;
      // The port is 16 bits wide, so the range has to be checked before the value is narrowed:
      // 70000 cut to 16 bits would pass as 4464.
      uint16_t port = 0;
      std::string why;
      const bool ok = parse_peer_url(c.url, host, port, why);
      EXPECT_EQ(c.host != nullptr, ok) << c.url << ": " << why;
      // Both conditions are needed: a URL accepted against expectation has a null host in its row,
      // which must not be compared with a string.
      if (ok && c.host != nullptr)
        {
          EXPECT_EQ(c.host, host) << c.url;
          EXPECT_EQ(c.port, port) << c.url;
        }
      else
        EXPECT_NE(std::string::npos, why.find(c.why)) << c.url << ": " << why;
    }
}

// Only a listed host with a certificate of the peer CA is served, and only
// peer methods; the refusals are logged.
TEST_F(Host_Peer_Test, ListenerLetsInOnlyListedHostsOfItsCA)
{
  const int port = start_listing_a();
  ASSERT_GT(port, 0);
  const std::string hello = R"({"jsonrpc": "2.0", "id": 7, "method": "peer.hello"})";
  struct Case {
    const char* what;
    std::string cert;   // empty: none
    std::string body;
    // Errors of the JSON-RPC layer, such as -32700 for a body that does not parse, still come with
    // status 200 and are looked for in the body. The unlisted host is turned away in HTTP itself,
    // with 403.
    int status;         // 0: no answer at all (the handshake fails)
    std::string answer;
  } cases[] = {
    {"listed host", "host-a", hello, 200, "\"caller\":\"host-a\""},
    {"operator method", "host-a", R"({"jsonrpc": "2.0", "id": 1, "method": "standby.list"})", 200,
     "no peer method standby.list"},
    {"no JSON", "host-a", "{", 200, "-32700"},
    {"a batch", "host-a", "[" + hello + "]", 200, "-32600"},
    {"too deep", "host-a", R"({"jsonrpc": "2.0", "id": 1, "method": "peer.hello", "params": )" + std::string(100, '[') +
                                std::string(100, ']') + "}", 200, "nested too deep"},
    {"unlisted host of the CA", "host-x", hello, 403, ""},
    {"certificate of another CA", "other-a", hello, 0, ""},
    {"no certificate", "", hello, 0, ""},
  };
  for (const Case& c : cases)
    {
      // A new client for each case, because the certificate is shown in the handshake: a
      // connection kept from the case before would still speak for that case's host.
      std::unique_ptr<httplib::SSLClient> cli;
      if (c.cert.empty())
        cli.reset(new httplib::SSLClient("127.0.0.1", port));
      else
        cli.reset(new httplib::SSLClient("127.0.0.1", port, certs().file(c.cert + ".pem"), certs().file(c.cert + ".key")));
      cli->set_ca_cert_path(certs().file("ca.pem"));
      cli->enable_server_certificate_verification(true);
      cli->set_read_timeout(std::chrono::seconds(10));
      httplib::Result res = cli->Post("/peer", c.body, "application/json");
      if (c.status == 0)
        {
          // Under TLS 1.3 a client can finish its side of the handshake before the server rejects
          // its certificate, so the failure may only show when the answer is read. No result, or
          // one without a status, both count.
          EXPECT_FALSE(res && res->status > 0) << c.what << ": " << (res ? res->status : 0);
          continue;
        }
      // ASSERT, as the lines below dereference res.
      ASSERT_TRUE(res) << c.what << ": " << httplib::to_string(res.error());
      EXPECT_EQ(c.status, res->status) << c.what;
      EXPECT_NE(std::string::npos, res->body.find(c.answer)) << c.what << ": " << res->body;
    }
  // Peer methods only, at /peer only.
  httplib::SSLClient listed("127.0.0.1", port, certs().file("host-a.pem"), certs().file("host-a.key"));
  // One client with the listed certificate makes all the requests below, so each refusal is about
  // the verb, path, content type or size and not about the caller.
  listed.set_ca_cert_path(certs().file("ca.pem"));
  listed.enable_server_certificate_verification(true);
  httplib::Result res = listed.Get("/peer");
  ASSERT_TRUE(res);
  EXPECT_EQ(405, res->status);
  res = listed.Post("/jsonrpc", hello, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(404, res->status);
  res = listed.Post("/peer", hello, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(415, res->status);
  // 2097152 bytes. The server may answer 413 or close while the client is still sending, so a
  // missing result passes too. The message is evaluated only on failure, when res is known to be
  // set.
  res = listed.Post("/peer", std::string(2 * 1024 * 1024, ' '), "application/json");
  EXPECT_TRUE(!res || res->status == 413) << res->status;

  // Polled, because the daemon is another process and its log line may land after the client has
  // its result. The host-x case causes this line; the other-a case and the one without a
  // certificate cause handshake failures.
  EXPECT_TRUE(eventually([&] {
    return _host.log().find("its certificate names host host-x, which is not in the peers file") != std::string::npos;
  })) << _host.log();
  EXPECT_TRUE(eventually([&] { return _host.log().find("Peer TLS handshake from 127.0.0.1 failed") != std::string::npos; }))
      << _host.log();
  EXPECT_EQ(0, _host.stop()) << _host.stderr_text();
}

// A TLS server whose /peer answers when the test lets it (or after 10 s):
// a peer that took the call and went silent.
class Silent_Peer {
public:
  // The port is bound before the thread starts, so it can be read as soon as the constructor
  // returns.
  Silent_Peer(const std::string& cert, const std::string& key) : _server(cert.c_str(), key.c_str())
  {
    _server.Post("/peer", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock<std::mutex> guard(_lock);
      // The predicate covers a release that comes before the wait begins, as well as spurious
      // wake-ups. The 10 s are well over the 2000 ms deadline of the calling test, so the client
      // gives up first.
      _released.wait_for(guard, std::chrono::seconds(10), [this] { return _release; });
      res.set_content(R"({"jsonrpc": "2.0", "id": 1, "result": "late"})", "application/json");
    });
    port = _server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server.listen_after_bind(); });
  }
  // The order counts: a handler still waiting would hold up the server's end, and join() with it,
  // for up to 10 s, so it is released first. The join must come before the members go, since
  // handlers use the lock and the condition.
  ~Silent_Peer()
  {
    {
      std::lock_guard<std::mutex> guard(_lock);
      _release = true;
    }
    _released.notify_all();
    _server.stop();
    _thread.join();
  }
  int port = 0;

private:
  httplib::SSLServer _server;
  std::mutex _lock;
  std::condition_variable _released;
  // Read and written under _lock only.
  bool _release = false;
  std::thread _thread;
};

// What the client reports, for each way a call can go. Nothing it cannot
// know is guessed: a call sent and not answered is in doubt.
TEST_F(Host_Peer_Test, ClientSaysWhatIsKnownOfEachCall)
{
  const int port = start_listing_a();
  ASSERT_GT(port, 0);
  // Serves two cases on one port. Called as host-x the name matches, the call is sent and stays in
  // doubt; called as host-q the certificate names the wrong host, so the client stops before
  // sending and can say unreachable.
  Silent_Peer silent(certs().file("host-x.pem"), certs().file("host-x.key"));
  ASSERT_GT(silent.port, 0);
  // Takes the TCP connection (the kernel does) and never a TLS handshake.
  const int mute = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, ::bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(mute, 8));
  ::getsockname(mute, reinterpret_cast<sockaddr*>(&a), &len);

  // host-z is left out on purpose, for the case of a host that is not a peer.
  std::unique_ptr<Peer_Client> c =
      client({peer("host-1", port), peer("host-x", silent.port), peer("host-q", silent.port),
              peer("host-n", unused_port()), peer("host-m", ntohs(a.sin_port))});
  const std::chrono::milliseconds deadline(2000);
  // The order of the first two rows matters: the second hello can only find a kept connection
  // because the first one went to the same host through the same client.
  struct Case {
    const char* what;
    std::string host;
    std::string method;
    Peer_Call_Result::Outcome outcome;
    std::string said;
  } cases[] = {
    {"hello", "host-1", "peer.hello", Peer_Call_Result::PEER_ANSWERED, ""},
    {"hello again, on the kept connection", "host-1", "peer.hello", Peer_Call_Result::PEER_ANSWERED, ""},
    {"no such method", "host-1", "peer.nothing", Peer_Call_Result::PEER_ERROR, "-32601"},
    {"not a peer", "host-z", "peer.hello", Peer_Call_Result::PEER_UNKNOWN, "host host-z is not in the peers file"},
    {"nothing listens", "host-n", "peer.hello", Peer_Call_Result::PEER_UNREACHABLE, "cannot connect to host-n"},
    {"no handshake", "host-m", "peer.hello", Peer_Call_Result::PEER_UNREACHABLE, "TLS handshake with host-m"},
    {"another host's certificate", "host-q", "peer.hello", Peer_Call_Result::PEER_UNREACHABLE,
     "the server's certificate names host host-x, not host-q"},
    {"taken and never answered", "host-x", "peer.hello", Peer_Call_Result::PEER_IN_DOUBT, "within its deadline"},
  };
  for (const Case& k : cases)
    {
      const Peer_Call_Result r = c->call(k.host, k.method, nlohmann::json(), deadline);
      // Names are compared so that a failure prints words, not numbers. The std::string makes it a
      // comparison of text, where two char pointers would be compared by address.
      EXPECT_EQ(Peer_Call_Result::outcome_name(k.outcome), std::string(Peer_Call_Result::outcome_name(r.outcome)))
          << k.what << ": " << r.reason;
      EXPECT_NE(std::string::npos, r.reason.find(k.said)) << k.what << ": " << r.reason;
      // Only an answered call has a result to look into; value() throws on JSON that is not an
      // object.
      if (k.outcome == Peer_Call_Result::PEER_ANSWERED)
        {
          EXPECT_EQ("host-1", r.result.value("host_id", "")) << r.result.dump();
          // The answer names both ends: host_id is the daemon that answered, caller the host whose
          // certificate this client showed.
          EXPECT_EQ("host-a", r.result.value("caller", "")) << r.result.dump();
          // A fixed text, to be changed together with the version the daemon reports.
          EXPECT_EQ("0.1.0", r.result.value("version", "")) << r.result.dump();
        }
    }
  ::close(mute);

  // A host of the CA that the daemon does not list is refused there.
  std::unique_ptr<Peer_Client> stranger = client({peer("host-1", port)}, "host-x");
  const Peer_Call_Result r = stranger->call("host-1", "peer.hello", nlohmann::json(), deadline);
  EXPECT_EQ(Peer_Call_Result::PEER_ERROR, r.outcome) << r.reason;
  // The handshake succeeds, as host-x has a certificate of the right CA, and the refusal comes as
  // an HTTP answer. So the outcome is an error and not a doubt, and code holds the HTTP status.
  EXPECT_EQ(403, r.code) << r.reason;
}

// The operator's standby.peers says hello to each peer through the
// daemon's own client and reports each outcome.
TEST_F(Host_Peer_Test, OperatorSeesEachPeersAnswer)
{
  // host-a's daemon first, then host-1 listing it.
  Temp_Dir other_dir("host_peer_test_a");
  ASSERT_TRUE(other_dir.ok());
  // This daemon must be up before the peers file of host-1 can be written, because its port is
  // known only once it has started.
  Host_Process a(other_dir.path());
  const std::string a_peers = a.path("peers.json");
  // host-1 has to be listed or its hello would be refused with 403. Nothing here makes this daemon
  // call back, so port 1 is never contacted.
  ASSERT_TRUE(write_file(a_peers, nlohmann::json{{"peers", {peer("host-1", 1)}}}.dump()));
  ASSERT_TRUE(a.start({"--host-id", "host-a", "--listen-peer", "127.0.0.1:0", "--peer-ca", certs().file("ca.pem"),
                       "--peer-cert", certs().file("host-a.pem"), "--peer-key", certs().file("host-a.key"), "--peers",
                       a_peers}))
      << a.log() << a.stderr_text();
  const int a_port = nlohmann::json::parse(read_file(a.path("ports.json")))["peer"].get<int>();
  const std::string peers = write_peers("peers.json", {peer("host-a", a_port), peer("host-n", unused_port())});
  ASSERT_TRUE(_host.start(peer_args(peers))) << _host.log();

  httplib::Client ctl("127.0.0.1", _host.port());
  // Far above the 3000 ms deadline in the request, even if the two peers were asked one after the
  // other (6 s).
  ctl.set_read_timeout(std::chrono::seconds(30));
  httplib::Result res = ctl.Post("/jsonrpc", R"({"jsonrpc": "2.0", "id": 1, "method": "standby.peers",
                                                 "params": {"deadline_ms": 3000}})",
                                 "application/json");
  ASSERT_TRUE(res);
  const nlohmann::json reply = nlohmann::json::parse(res->body, nullptr, false);
  // Must hold before the lookup below: reply is const, and operator[] on a const object requires
  // the key to exist.
  ASSERT_TRUE(reply.contains("result")) << res->body;
  const nlohmann::json& r = reply["result"];
  EXPECT_EQ("host-1", r.value("host_id", ""));
  // ASSERT, since the checks below index entries 0 and 1, which are expected in the order of the
  // peers file.
  ASSERT_EQ(2u, r["peers"].size()) << r.dump();
  EXPECT_EQ("answered", r["peers"][0].value("outcome", "")) << r.dump();
  EXPECT_EQ("host-a", r["peers"][0]["hello"].value("host_id", "")) << r.dump();
  EXPECT_EQ("host-1", r["peers"][0]["hello"].value("caller", "")) << r.dump();
  EXPECT_EQ("unreachable", r["peers"][1].value("outcome", "")) << r.dump();

  // 0 is the value just below the accepted range of 1 to 60000. The refusal is still an HTTP
  // answer, with the reason in its body.
  res = ctl.Post("/jsonrpc", R"({"jsonrpc": "2.0", "id": 1, "method": "standby.peers", "params": {"deadline_ms": 0}})",
                 "application/json");
  ASSERT_TRUE(res);
  EXPECT_NE(std::string::npos, res->body.find("deadline_ms: expected an integer from 1 to 60000")) << res->body;
  // Both daemons are stopped by hand so that their exit statuses are checked.
  EXPECT_EQ(0, _host.stop()) << _host.stderr_text();
  EXPECT_EQ(0, a.stop()) << a.stderr_text();
}

}  // namespace
