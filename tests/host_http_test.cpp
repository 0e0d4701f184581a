// The real standby-host daemon over HTTP(S): what it serves, what it
// refuses, its access token and how it stops.

#include "tests/support/host_client.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Tests can reuse this one id because gtest builds a new fixture, with its own directory and host
// objects, for each of them.
const char ID_A[] = "0a000000-0000-4000-8000-00000000000a";
// TheTokenGuardsEveryRequest searches the log and stderr for this text at its end, so it must stay
// distinctive enough not to turn up there by chance.
const char TOKEN[] = "t0ken-for-host-http-test";

// Fixture that owns one daemon and the directory it works in. Starting the daemon is left to the
// test instead of SetUp(), because some tests must first write the files their options name, and
// two of them run the program directly and never call start().
class Host_Http_Test : public ::testing::Test {
protected:
  // Runs the daemon with the extra command-line options. The ASSERT macros need a void function
  // and leave only this helper, so after a failed start the test body carries on and its own
  // requests fail as well.
  void start(const std::vector<std::string>& extra = {})
  {
    ASSERT_TRUE(_dir.ok());
    ASSERT_TRUE(_host.start(extra)) << _host.stderr_text() << _host.log();
  }

  // Returns a new client by value, so two requests made through separate client() calls do not
  // share a connection. A test about connection reuse must keep one client in a variable.
  httplib::Client client() const { return host_client(_host); }

  httplib::Result post(const std::string& body, const std::string& type = "application/json",
                       const httplib::Headers& headers = {})
  {
    return client().Post("/jsonrpc", headers, body, type.c_str());
  }

  // The reply of one call, parsed; null when there was none.
  nlohmann::json call(const std::string& method, const nlohmann::json& params, const httplib::Headers& headers = {})
  {
    // The id is raised before use, so the first call() of a test sends 1. Requests made through
    // post() or client() directly leave the counter alone.
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", ++_id}, {"method", method}, {"params", params}};
    httplib::Result res = post(req.dump(), "application/json", headers);
    // EXPECT and not ASSERT, since a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(res) << "no HTTP exchange";
    // A 204 ends here too, so a call answered without a body also comes back as JSON null.
    if (!res || res->status != 200)
      return nullptr;
    // With exceptions switched off, a body that is not JSON gives a discarded value, which fails
    // is_object() in the caller instead of throwing.
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // The "result" of standby.list for one id, which is passed as a bare string parameter. A failed
  // exchange or an error reply gives null, while an unknown id gives an empty array. A comparison
  // with an empty array therefore also proves that the host answered.
  nlohmann::json list(const std::string& id, const httplib::Headers& headers = {})
  {
    nlohmann::json reply = call("standby.list", id, headers);
    return reply.is_object() ? reply.value("result", nlohmann::json()) : nlohmann::json();
  }

  // Gives an empty string unless exactly one standby is listed, so it can be polled inside
  // eventually() while the state is still missing or changing.
  std::string state_of(const std::string& id)
  {
    nlohmann::json l = list(id);
    return l.is_array() && l.size() == 1 ? l[0].value("state", std::string()) : std::string();
  }

  // Must be declared before _host, whose initializer takes its path. Members are destroyed in
  // reverse order, so the host object also goes before the directory it works in.
  Temp_Dir _dir{"host_http_test"};
  Host_Process _host{_dir.path()};
  int _id = 0;
};

TEST_F(Host_Http_Test, ServesTheModuleMethodsOncePostedAsJson)
{
  start();
  httplib::Result health = client().Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(200, health->status);

  nlohmann::json reply = call("standby.submit", host_def(ID_A));
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(ID_A, reply.value("result", std::string()));
  // This is the first call() of the fixture, so the id echoed back is 1. The health request before
  // it did not touch the counter.
  EXPECT_EQ(1, reply.value("id", 0));
  // The submit reply carries the id only, so the state is polled until it settles. This also makes
  // sure there is an element to index below.
  ASSERT_TRUE(eventually([&] { return state_of(ID_A) == "idle"; }));

  nlohmann::json status = list(ID_A)[0];
  EXPECT_EQ("Primary", status["source"]["role"]);
  EXPECT_EQ("src-" + std::string(ID_A), status["source"]["id"]);
  // Asking for an unknown id is not an error: the answer is an array with nothing in it.
  EXPECT_EQ(nlohmann::json::array(), list("no-such-standby"));
}

TEST_F(Host_Http_Test, BatchesGiveArraysAndCallsWithoutReplyGive204)
{
  start();
  ASSERT_EQ(ID_A, call("standby.submit", host_def(ID_A)).value("result", std::string()));
  ASSERT_TRUE(eventually([&] { return state_of(ID_A) == "idle"; }));

  // Two entries, of which only the first has an id. The standby.enable entry is a notification in
  // JSON-RPC terms and must add nothing to the reply, so two requests give an array of one.
  nlohmann::json batch = nlohmann::json::array(
    {{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "standby.list"}, {"params", ID_A}},
     {{"jsonrpc", "2.0"}, {"method", "standby.enable"}, {"params", ID_A}}});
  httplib::Result res = post(batch.dump());
  ASSERT_TRUE(res);
  ASSERT_EQ(200, res->status);
  nlohmann::json replies = nlohmann::json::parse(res->body);
  ASSERT_TRUE(replies.is_array());
  // The reply to a batch stays an array even when it holds a single element.
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(7, replies[0]["id"]);

  struct Case {
    const char* what;
    nlohmann::json text;
  };
  // The first two cases carry no id anywhere. The third does have one and would normally be
  // answered, but its options name only host-2 and host-3, so this host has to stay silent. An
  // empty array or a null result in place of the 204 would fail here.
  const Case no_reply[] = {
    {"a notify", {{"jsonrpc", "2.0"}, {"method", "standby.enable"}, {"params", ID_A}}},
    {"a batch of notifies", nlohmann::json::array({{{"jsonrpc", "2.0"}, {"method", "standby.enable"}, {"params", ID_A}},
                                                   {{"jsonrpc", "2.0"}, {"method", "standby.disable"}, {"params", ID_A}}})},
    {"a call meant for other hosts",
     {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "standby.sync"},
      {"params", {{"id", ID_A}, {"options", {{"host_id", {"host-2", "host-3"}}}}}}}},
  };
  for (const Case& c : no_reply)
    {
      httplib::Result r = post(c.text.dump());
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(204, r->status) << c.what;
      EXPECT_TRUE(r->body.empty()) << c.what;
    }
}

TEST_F(Host_Http_Test, BadRequestsGetTheirErrorsAndRegisterNothing)
{
  start();
  nlohmann::json submit = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.submit"}, {"params", host_def(ID_A)}};
  nlohmann::json oversized = submit;
  // The name alone is 1048577 characters, one over 1 MiB, so the body is over that size before the
  // rest of the JSON is counted. It is otherwise a well-formed submit, which leaves size as the
  // reason for the 413.
  oversized["params"]["name"] = std::string(1024 * 1024 + 1, 'x');

  struct Case {
    const char* what;
    const char* method;
    const char* path;
    const char* type;
    std::string body;
    int status;
    int rpc_code;   // 0: no JSON-RPC error expected
  };
  // Faults of the HTTP request get a 4xx status, while faults in the JSON-RPC content come back as
  // 200 with an error code in the body. The HTTP cases mostly carry a valid submit, so a request
  // that was refused but still carried out would show up in the list at the end. The charset case
  // expects -32600 and not 415, which shows that a parameter after application/json is accepted.
  const Case cases[] = {
    {"unknown path", "POST", "/rpc", "application/json", submit.dump(), 404, 0},
    {"GET on the endpoint", "GET", "/jsonrpc", "", "", 405, 0},
    {"POST on the health check", "POST", "/healthz", "application/json", "{}", 405, 0},
    {"wrong content type", "POST", "/jsonrpc", "text/plain", submit.dump(), 415, 0},
    {"form content type", "POST", "/jsonrpc", "application/x-www-form-urlencoded", submit.dump(), 415, 0},
    {"oversized body", "POST", "/jsonrpc", "application/json", oversized.dump(), 413, 0},
    {"malformed JSON", "POST", "/jsonrpc", "application/json", "{\"jsonrpc\": \"2.0\", \"method\": ", 200, -32700},
    {"empty body", "POST", "/jsonrpc", "application/json", "", 200, -32700},
    {"not a JSON-RPC call", "POST", "/jsonrpc", "application/json; charset=utf-8", "{\"a\": 1}", 200, -32600},
    {"unknown method", "POST", "/jsonrpc", "application/json",
     "{\"jsonrpc\": \"2.0\", \"id\": 3, \"method\": \"standby.frobnicate\", \"params\": \"x\"}", 200, -32601},
    {"control call without an id", "POST", "/jsonrpc", "application/json",
     "{\"jsonrpc\": \"2.0\", \"id\": 4, \"method\": \"standby.sync\", \"params\": {\"options\": {}}}", 200, -32602},
  };
  for (const Case& c : cases)
    {
      httplib::Client cli = client();
      // The GET case sends neither body nor type, so its empty strings are just fillers.
      httplib::Result r = std::string(c.method) == "GET" ? cli.Get(c.path) : cli.Post(c.path, c.body, c.type);
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(c.status, r->status) << c.what;
      if (c.rpc_code != 0)
        {
          nlohmann::json reply = nlohmann::json::parse(r->body, nullptr, false);
          ASSERT_TRUE(reply.is_object()) << c.what << ": " << r->body;
          EXPECT_EQ(c.rpc_code, reply["error"].value("code", 0)) << c.what << ": " << r->body;
        }
    }

  // A body without any content type at all is refused as well.
  {
    // Built by hand because post() always passes a content type, whereas here the headers are left
    // unset.
    httplib::Request req;
    req.method = "POST";
    req.path = "/jsonrpc";
    req.body = submit.dump();
    httplib::Client cli = client();
    httplib::Result r = cli.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(415, r->status);
  }

  // None of the submits above may have left a standby behind. The list and health requests also
  // show that the host still serves after this run of bad input.
  EXPECT_EQ(nlohmann::json::array(), list(ID_A));
  httplib::Result health = client().Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(200, health->status);
}

TEST_F(Host_Http_Test, TheTokenGuardsEveryRequest)
{
  const std::string token_file = _host.path("token");
  // The file ends in a newline, but the header below sends the token without one, so the host has
  // to leave the line end out of its comparison.
  ASSERT_TRUE(write_secret_file(token_file, std::string(TOKEN) + "\n"));
  start({"--token-file", token_file});
  const httplib::Headers right = {{"Authorization", std::string("Bearer ") + TOKEN}};

  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  // The tail and cut-short cases catch a comparison that covers only part of the token: one adds a
  // character at the end, the other drops the first. The Basic case has the right token under the
  // wrong scheme. With Expect: 100-continue a client may hold back its body until told to go on,
  // and the answer must still be a plain 401.
  const Case refused[] = {
    {"no token", {}},
    {"wrong token", {{"Authorization", "Bearer not-the-token"}}},
    {"token with a tail", {{"Authorization", std::string("Bearer ") + TOKEN + "x"}}},
    {"token cut short", {{"Authorization", std::string("Bearer ") + std::string(TOKEN).substr(1)}}},
    {"other scheme", {{"Authorization", std::string("Basic ") + TOKEN}}},
    {"wrong token, waiting to send the body", {{"Authorization", "Bearer not-the-token"}, {"Expect", "100-continue"}}},
  };
  nlohmann::json submit = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.submit"}, {"params", host_def(ID_A)}};
  for (const Case& c : refused)
    {
      httplib::Result r = post(submit.dump(), "application/json", c.headers);
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(401, r->status) << c.what;
      // HTTP requires a 401 to name the scheme the client should use.
      EXPECT_EQ("Bearer", r->get_header_value("WWW-Authenticate")) << c.what;
      // Readiness names what is loaded: behind the token. Liveness says
      // "ok" and nothing more, to anyone.
      httplib::Result ready = client().Get("/readyz", c.headers);
      ASSERT_TRUE(ready) << c.what;
      EXPECT_EQ(401, ready->status) << c.what;
      httplib::Result h = client().Get("/healthz", c.headers);
      ASSERT_TRUE(h) << c.what;
      EXPECT_EQ(200, h->status) << c.what;
      EXPECT_EQ("ok\n", h->body) << c.what;
    }
  httplib::Result ready = client().Get("/readyz", right);
  ASSERT_TRUE(ready);
  EXPECT_EQ(200, ready->status);
  nlohmann::json readiness = nlohmann::json::parse(ready->body, nullptr, false);
  EXPECT_EQ("ready", readiness.value("status", std::string())) << ready->body;
  ASSERT_TRUE(readiness["agents"].is_array()) << ready->body;
  EXPECT_FALSE(readiness["agents"].empty()) << ready->body;
  // Sent with the right token, so that the answer is about the method and not about access.
  httplib::Result post_ready = client().Post("/readyz", right, "{}", "application/json");
  ASSERT_TRUE(post_ready);
  EXPECT_EQ(405, post_ready->status);
  // None of them was submitted.
  EXPECT_EQ(nlohmann::json::array(), list(ID_A, right));

  // A refused call leaves its connection fit for the next request.
  {
    // One client with keep-alive is used for both requests. The refused POST carries a body, and
    // bytes of it left unread on the connection would be taken for the start of the next request.
    httplib::Client same = client();
    same.set_keep_alive(true);
    httplib::Result r = same.Post("/jsonrpc", {{"Authorization", "Bearer wrong"}}, submit.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(401, r->status);
    httplib::Result next = same.Get("/healthz", right);
    ASSERT_TRUE(next);
    EXPECT_EQ(200, next->status);
  }

  httplib::Result h = client().Get("/healthz", right);
  ASSERT_TRUE(h);
  EXPECT_EQ(200, h->status);
  // The same definition that was refused above is accepted once the token is right, so the 401s
  // were due to the token alone.
  EXPECT_EQ(ID_A, call("standby.submit", host_def(ID_A), right).value("result", std::string()));

  // The client: without the token it cannot get in, with it it can.
  const std::string wrong_file = _host.path("wrong-token");
  ASSERT_TRUE(write_file(wrong_file, "nope\n"));
  // Exit status 3 stands for not getting through to the host. The HTTPS test expects the same
  // status for a certificate that is not trusted.
  Program_Result no = _host.ctl({"status", ID_A});
  EXPECT_EQ(3, no.status) << no.err;
  Program_Result wrong = _host.ctl({"--token-file", wrong_file, "status", ID_A});
  EXPECT_EQ(3, wrong.status) << wrong.err;
  Program_Result ok = _host.ctl({"--token-file", token_file, "status", ID_A});
  EXPECT_EQ(0, ok.status) << ok.err;

  // The daemon is stopped before its output is searched, so that what it writes while shutting
  // down is covered too.
  EXPECT_EQ(0, _host.stop(SIGTERM));
  EXPECT_EQ(std::string::npos, _host.log().find(TOKEN));
  EXPECT_EQ(std::string::npos, _host.stderr_text().find(TOKEN));
}

// Runs the program directly instead of through start(), because here the daemon is expected to end
// by itself with an exit status and a message.
TEST_F(Host_Http_Test, StartsThatCannotBeServedSafelyAreRefused)
{
  ASSERT_TRUE(_dir.ok());
  const std::string program = std::string(TEST_BIN_DIR) + "/standby-host";
  const std::string root = _host.path("root");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Status 2 marks a command line that is wrong in itself, and status 1 a file or directory that
  // fails when it is used. The certificate without a key names a path that does not exist, yet the
  // expected message is about the missing partner, so the pairing has to be reported first.
  const Case cases[] = {
    {"any address without a token", {"--listen", "0.0.0.0:0"}, 2, "non-loopback"},
    {"a LAN address without a token", {"--listen", "192.0.2.1:50309"}, 2, "non-loopback"},
    {"TLS listener without a certificate", {"--listen-tls", "127.0.0.1:0"}, 2, "--tls-cert"},
    {"certificate without a key", {"--tls-cert", "/nonexistent"}, 2, "go together"},
    {"listen address that is none", {"--listen", "somewhere"}, 2, "ADDR:PORT"},
    {"unknown option", {"--frobnicate"}, 2, "unknown option"},
    {"both resource modes", {"--resources", "/x", "--authorize-all-resources"}, 2, "exclude"},
    {"unreadable token file", {"--listen", "127.0.0.1:0", "--token-file", "/nonexistent/token"}, 1, "token file"},
    {"missing routes file", {"--listen", "127.0.0.1:0", "--routes", "/nonexistent/routes.json"}, 1, "routes"},
    {"a root that does not exist", {"--listen", "127.0.0.1:0", "--root", _host.path("missing")}, 1, "--create-root"},
    {"a root that is a file", {"--listen", "127.0.0.1:0", "--root", _host.path("refused.log")}, 1, "not a directory"},
    {"a limit that is none", {"--limit", "max-frobs=3"}, 2, "unknown limit"},
    {"a limit out of range", {"--limit", "max-connections=0"}, 2, "between"},
  };
  // A valid root is made first, so that a case fails for its own arguments and not for want of a
  // root.
  ASSERT_TRUE(std::filesystem::create_directories(root));
  // Has to exist before the loop, because one case passes this log file as its root to get "not a
  // directory".
  ASSERT_TRUE(write_file(_host.path("refused.log"), ""));
  for (const Case& c : cases)
    {
      std::vector<std::string> args = {"--root", root, "--log", _host.path("refused.log")};
      // The arguments of the case come after the defaults, so in the two root cases the later
      // --root has to win over the valid one.
      args.insert(args.end(), c.args.begin(), c.args.end());
      Program_Result r = run_program(program, args);
      EXPECT_EQ(c.status, r.status) << c.what << ": " << r.err;
      // The reason may be on stderr or in the log, so both are searched as one text.
      std::string said = r.err + read_file(_host.path("refused.log"));
      EXPECT_NE(std::string::npos, said.find(c.message)) << c.what << ": " << said;
    }
}

TEST_F(Host_Http_Test, HelpListsEveryOption)
{
  Program_Result r = run_program(std::string(TEST_BIN_DIR) + "/standby-host", {"--help"});
  EXPECT_EQ(0, r.status);
  // "--listen " ends in a space on purpose: without it the text would also be found inside
  // "--listen-tls", and a missing --listen would go unnoticed.
  for (const char* option :
       {"--root", "--component", "--host-id", "--listen ", "--listen-tls", "--tls-cert", "--tls-key", "--creators",
        "--resources", "--authorize-all-resources", "--journal", "--alerts", "--log", "--token-file", "--routes",
        "--port-file", "--create-root", "--limit", "max-connections=", "max-body=", "header-timeout-ms=",
        "--help"})
    EXPECT_NE(std::string::npos, r.out.find(option)) << option;
}

// Stopping by either signal ends the service cleanly: exit 0, and the job
// events of the actions are all in the journal.
TEST_F(Host_Http_Test, TermAndIntStopCleanly)
{
  // Both rounds use the same host object and directory, so the second start finds what the first
  // one left. Submitting the same id again must still return that id and reach "idle".
  for (int sig : {SIGTERM, SIGINT})
    {
      start();
      ASSERT_EQ(ID_A, call("standby.submit", host_def(ID_A)).value("result", std::string()));
      ASSERT_TRUE(eventually([&] { return state_of(ID_A) == "idle"; }));
      EXPECT_EQ(0, _host.stop(sig)) << strsignal(sig) << "\n" << _host.stderr_text();
      EXPECT_NE(std::string::npos, _host.log().find("standby-host stopped")) << _host.log();
    }
  // Read after both rounds, so the count below spans the two runs.
  std::vector<nlohmann::json> journal = _host.journal();
  ASSERT_FALSE(journal.empty());
  int standby_events = 0;
  for (const nlohmann::json& line : journal)
    {
      ASSERT_TRUE(line.is_object());
      EXPECT_TRUE(line["event"].is_string());
      EXPECT_EQ(ID_A, line.value("id", std::string()));
      EXPECT_TRUE(line["state"].is_number_integer());
      if (line["event"] == "standby")
        {
          ++standby_events;
          EXPECT_TRUE(line["flag"].is_boolean());
          EXPECT_EQ(7, line["state"]);   // JOB_STATE_COMPLETED
        }
    }
  EXPECT_EQ(1, standby_events);   // the create; the second run found the standby made
}

// Component, resource states and alert spool reach the module: the
// definition lands under the component's directory, an unauthorised
// resource fails its action and the failure is raised in the spool.
TEST_F(Host_Http_Test, PlatformOptionsReachTheModule)
{
  const char ID_B[] = "0b000000-0000-4000-8000-00000000000b";
  ASSERT_TRUE(_dir.ok());
  const std::string resources = _host.path("resources.json");
  // The keys follow the source ids that host_def() gives, "src-" and the standby id, as the first
  // test checks. The two standbys thus differ in whether their source is authorised.
  nlohmann::json states = {{"src-" + std::string(ID_A), "authorized"}, {"src-" + std::string(ID_B), "unauthorized"}};
  ASSERT_TRUE(write_file(resources, states.dump()));
  start({"--component", "pairs", "--resources", resources});

  ASSERT_EQ(ID_A, call("standby.submit", host_def(ID_A)).value("result", std::string()));
  ASSERT_EQ(ID_B, call("standby.submit", host_def(ID_B)).value("result", std::string()));
  // Both states are awaited in one condition, so one standby failing must not keep the other from
  // becoming idle.
  ASSERT_TRUE(eventually([&] { return state_of(ID_A) == "idle" && state_of(ID_B) == "error"; }));
  EXPECT_TRUE(std::filesystem::exists(_host.path("root/var/opt/marvane/orvest/pairs/standby")))
    << "definitions under the component's directory";

  bool failure_alert = false;
  // The spool holds one JSON object per line and is read once, without polling. The alert must
  // therefore be written by the time the state shows "error".
  std::istringstream spool(read_file(_host.path("alerts.jsonl")));
  std::string line;
  while (std::getline(spool, line))
    {
      nlohmann::json alert = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(alert.is_object()) << line;
      EXPECT_TRUE(alert["code"].is_number_unsigned()) << line;
      EXPECT_TRUE(alert.contains("detail")) << line;
      EXPECT_EQ(Host_Process::HOST_ID, alert.value("host_id", std::string())) << line;
      // Alerts for other standbys may be in the spool as well, and they only have to pass the
      // general checks above.
      if (alert.value("standby_id", std::string()) == ID_B)
        {
          EXPECT_EQ("src-" + std::string(ID_B), alert.value("resource_id", std::string())) << line;
          // Only the low 20 bits of the code are compared, and what stands above them is ignored:
          // 0x1200013 would match, since its low five hex digits are 00013, which is 19. One
          // matching line is enough, whatever follows it.
          failure_alert = failure_alert || (alert["code"].get<uint64_t>() & 0xFFFFF) == 19;
        }
    }
  EXPECT_TRUE(failure_alert) << read_file(_host.path("alerts.jsonl"));
}

// A self-signed certificate for 127.0.0.1 (its own authority).
bool make_certificate(const std::string& cert_path, const std::string& key_path)
{
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // From here on ok collects the outcome. There is no early return, so the frees at the end are
  // reached on failure as well; both accept null.
  bool ok = key != nullptr && x != nullptr;
  if (ok)
    {
      // X.509 versions count from zero, so 2 means version 3, which is the one that allows the
      // extensions added below.
      X509_set_version(x, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
      // Valid from an hour ago until a day from now, in seconds, so the certificate is already in
      // force when the client checks it.
      X509_gmtime_adj(X509_getm_notBefore(x), -3600);
      X509_gmtime_adj(X509_getm_notAfter(x), 86400);
      X509_set_pubkey(x, key);
      // This points into the certificate and is not a copy, so adding the CN changes the subject
      // in place, and it must not be freed here.
      X509_NAME* name = X509_get_subject_name(x);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                 -1, 0);
      // Issuer and subject are the same name, which makes the certificate its own authority. It
      // has to follow the CN entry, because the name is copied as it stands.
      X509_set_issuer_name(x, name);
      X509V3_CTX ctx;
      X509V3_set_ctx_nodb(&ctx);
      X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
      // The clients connect by address, and that is matched against an IP entry in the subject
      // alternative name. CA:TRUE lets the same file serve as the authority the client trusts.
      for (std::pair<int, const char*> e : {std::make_pair(NID_subject_alt_name, "IP:127.0.0.1"),
                                            std::make_pair(NID_basic_constraints, "critical,CA:TRUE")})
        {
          X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.first, e.second);
          ok = ok && ext != nullptr && X509_add_ext(x, ext, -1) == 1;
          // X509_add_ext() stores a copy, so the extension made in this round is still owned here.
          // Freeing null after a failed creation does nothing.
          X509_EXTENSION_free(ext);
        }
      // Signing comes last because the signature covers the fields and extensions set above. It
      // returns the signature length, hence the test for more than zero.
      ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
    }
  if (ok)
    {
      FILE* c = std::fopen(cert_path.c_str(), "w");
      FILE* k = std::fopen(key_path.c_str(), "w");
      // The key is written without a passphrase. If either file failed to open, nothing is
      // written, and the one that did open is closed below.
      ok = c != nullptr && k != nullptr && PEM_write_X509(c, x) == 1 &&
           PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
      if (c != nullptr)
        std::fclose(c);
      if (k != nullptr)
        std::fclose(k);
    }
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(Host_Http_Test, ServesHttpsWithCertificateAndKey)
{
  ASSERT_TRUE(_dir.ok());
  const std::string cert = _host.path("cert.pem");
  const std::string key = _host.path("key.pem");
  ASSERT_TRUE(make_certificate(cert, key));
  // fopen() leaves the file mode to the umask, so the key is narrowed to its owner before the
  // daemon is pointed at it.
  ASSERT_EQ(0, ::chmod(key.c_str(), 0600));
  start({"--listen-tls", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key});
  // Port 0 asks the system for any free port, so the clients below depend on the real number being
  // known.
  ASSERT_GT(_host.tls_port(), 0);

  httplib::SSLClient tls("127.0.0.1", _host.tls_port());
  // The server's own certificate is the trusted authority, so verification can stay on and a
  // self-signed certificate still passes.
  tls.set_ca_cert_path(cert.c_str());
  tls.enable_server_certificate_verification(true);
  httplib::Result h = tls.Get("/healthz");
  ASSERT_TRUE(h) << httplib::to_string(h.error());
  EXPECT_EQ(200, h->status);
  nlohmann::json submit = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.submit"}, {"params", host_def(ID_A)}};
  httplib::Result s = tls.Post("/jsonrpc", submit.dump(), "application/json");
  ASSERT_TRUE(s);
  EXPECT_EQ(ID_A, nlohmann::json::parse(s->body).value("result", std::string()));

  const std::string url = "https://127.0.0.1:" + std::to_string(_host.tls_port());
  const std::string ctl = std::string(TEST_BIN_DIR) + "/standbyctl";
  // The same command runs twice and only --ca-file differs, so the failure of the second run comes
  // down to trust in the certificate.
  Program_Result trusted = run_program(ctl, {"--url", url, "--ca-file", cert, "status", ID_A});
  EXPECT_EQ(0, trusted.status) << trusted.err;
  // A certificate the client does not trust is a connection failure.
  Program_Result untrusted = run_program(ctl, {"--url", url, "status", ID_A});
  EXPECT_EQ(3, untrusted.status) << untrusted.err;
}

} // namespace
