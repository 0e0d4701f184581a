// The real standby-host daemon against heavy and stubborn connections on
// loopback: idle and slow ones, deadlines and the connection cap, SIGTERM
// while clients hang on, pipelining, and calls waiting for a busy standby.

#include "tests/support/host_hostile_fixture.h"
#include "tests/support/raw_client.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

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
  // Held ones time out and free their places.
  EXPECT_TRUE(eventually([&] { return healthy(); }));
  for (auto& c : held)
    EXPECT_TRUE(c->closed_by_peer());
  EXPECT_EQ(0, _host.stop(SIGTERM));
}

// At the cap a newcomer takes the place of the connection idle longest,
// not the other way round; and connections that never showed the token
// cannot take the room kept for those that do.
TEST_F(Host_Hostile_Test, AtTheCapTheOldestIdleConnectionMakesRoom)
{
  ASSERT_TRUE(_dir.ok());
  const std::string token_file = _host.path("token");
  ASSERT_TRUE(write_secret_file(token_file, "t0ken-for-the-connection-cap\n"));
  start({"--token-file", token_file, "--limit", "max-connections=32", "--limit", "idle-timeout-ms=600000",
         "--limit", "header-timeout-ms=600000"});
  const httplib::Headers auth = {{"Authorization", "Bearer t0ken-for-the-connection-cap"}};

  // Idle ones fill the table: the oldest goes for each newcomer.
  std::vector<std::unique_ptr<Raw_Client>> idle;
  for (int i = 0; i < 31; ++i)
    idle.emplace_back(new Raw_Client(_host.port()));
  // The last place: answered, so every earlier one is idle by now.
  idle.emplace_back(new Raw_Client(_host.port()));
  ASSERT_TRUE(idle.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(200, idle.back()->read_response().status);
  std::vector<std::unique_ptr<Raw_Client>> newcomers;
  for (size_t i = 0; i < 3; ++i)
    {
      newcomers.emplace_back(new Raw_Client(_host.port()));
      ASSERT_TRUE(newcomers.back()->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(200, newcomers.back()->read_response().status) << i;
      EXPECT_TRUE(idle[i]->closed_by_peer()) << i;
    }
  for (size_t i = 3; i < idle.size(); ++i)
    EXPECT_TRUE(idle[i]->open_now()) << i;
  EXPECT_EQ(0, _host.stop(SIGTERM));

  // Slow headers without the token hold every place: a caller with the
  // token is still served, one of them going for it.
  start({"--token-file", token_file, "--limit", "max-connections=32", "--limit", "idle-timeout-ms=600000",
         "--limit", "header-timeout-ms=600000"});
  std::vector<std::unique_ptr<Raw_Client>> slow;
  for (int i = 0; i < 32; ++i)
    {
      slow.emplace_back(new Raw_Client(_host.port()));
      ASSERT_TRUE(slow.back()->send("POST /jsonrpc HTTP/1.1\r\nHost: x\r\nX-Slow: a"));
    }
  nlohmann::json l = call("standby.list", ID_A, auth);
  ASSERT_TRUE(l.is_object()) << _host.log();
  EXPECT_TRUE(l["result"].is_array()) << l.dump();
  EXPECT_TRUE(eventually([&] {
    for (auto& c : slow)
      if (!c->open_now())
        return true;
    return false;
  }));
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

// The answer to a HEAD is its GET's header alone: a body after it would be
// read as the start of the next answer on the connection.
TEST_F(Host_Hostile_Test, HeadIsAnsweredWithoutABody)
{
  start();
  Raw_Client raw(_host.port());
  const char* const paths[] = {"/healthz", "/readyz", "/metrics"};
  std::string all;
  for (const char* path : paths)
    all += std::string("HEAD ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  all += "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(raw.send(all));
  for (const char* path : paths)
    {
      Raw_Client::Response head = raw.read_response(true);
      EXPECT_EQ(200, head.status) << path << "\n" << head.head;
      if (std::string(path) == "/healthz")
        {
          EXPECT_NE(std::string::npos, head.head.find("Content-Length: 3\r\n")) << head.head;
        }
    }
  Raw_Client::Response get = raw.read_response();
  EXPECT_EQ(200, get.status) << get.head;
  EXPECT_EQ("ok\n", get.body);
  EXPECT_EQ(0, _host.stop(SIGTERM));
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
