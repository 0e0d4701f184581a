// The real standby-host daemon against hostile requests on loopback: deep
// JSON, oversized bodies and headers, large batches and ambiguous framing.

#include "tests/support/host_hostile_fixture.h"
#include "tests/support/raw_client.h"

#include <signal.h>

#include <string>
#include <vector>

namespace {

const char TOKEN[] = "t0ken-for-host-hostile-test";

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

// The body limit holds for every framing, and a request without the token
// costs its header: its body is never read.
TEST_F(Host_Hostile_Test, BodiesAreBoundedAndUnauthenticatedOnesNeverRead)
{
  const std::string token_file = _host.path("token");
  ASSERT_TRUE(write_secret_file(token_file, std::string(TOKEN) + "\n"));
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

}  // namespace
