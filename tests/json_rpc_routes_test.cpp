// Method routes read from a routes file: the module's generated file served
// through a dispatcher, and files that must leave nothing routed.

#include "jsonrpc/json_rpc_routes.h"
#include "tests/support/websvcs_fixture.h"

#include <fstream>

namespace {

// Checks how JSON_RPC_Routes loads a set of routes, serves calls through a dispatcher and
// withdraws the set again. A load is all or nothing: open and open_text either route the whole
// list and return 0, or log the cause, return -1 and leave the dispatcher as it was. The fixture
// test sends calls for the standby module's own routes through the fixture's dispatcher. The plain
// tests build small lists around the echo plug-in, each on a dispatcher of its own, and use
// remove_route to find out whether a method is still routed.
const std::string ROUTES_FILE = std::string(TEST_LIB_DIR) + "/../etc/standby-routes.json";

class Routes_Test : public Websvcs_Fixture {
protected:
  void TearDown() override
  {
    // Withdraws the routes while the fixture's dispatcher is still set up. TearDown also runs when
    // a failed ASSERT ends the test early, so the close does not depend on the test body.
    _routes.close();
    Websvcs_Fixture::TearDown();
  }

  JSON_RPC_Routes _routes;
};

TEST_F(Routes_Test, GeneratedFileServesTheModulesMethods)
{
  ASSERT_EQ(0, _routes.open(ROUTES_FILE.c_str(), _dispatcher));
  EXPECT_TRUE(_routes.is_open());
  // The vectors are compared element by element, so the order counts as well as the names. Of
  // these 18 methods the four handlers named below serve 13; the other five need one module each,
  // which makes nine.
  const std::vector<std::string> methods = {"standby.create",  "standby.sync",          "standby.switch",
                                            "standby.activate", "standby.open_readonly", "standby.cancel",
                                            "standby.enable",  "standby.disable",       "standby.remove",
                                            "standby.submit",  "standby.validate",      "standby.list",
                                            "standby.status",  "standby.history",       "standby.metrics",
                                            "standby.version", "standby.definition", "standby.removal_plan"};
  EXPECT_EQ(methods, _routes.methods());
  // The control handler serves eight methods, the cancel handler one, the
  // submit creator two, the definition handler two (the definition and the
  // removal plan).
  EXPECT_EQ(9u, _routes.module_count());

  // The reply to the submit carries just the id. The state is looked at after the awaited event,
  // because "idle" is expected once the create is through.
  EXPECT_EQ(result("sb-1"), send(call_text("standby.submit", def_doc("sb-1"))));
  ASSERT_TRUE(await_standby_event());
  nlohmann::json listed = send(call_text("standby.list", "sb-1"));
  ASSERT_EQ(1u, listed["result"].size()) << listed.dump();
  EXPECT_EQ("idle", listed["result"][0]["state"]);
  EXPECT_EQ(result(true), without_seq(send(call_text("standby.disable", "sb-1"))));
  EXPECT_EQ(false, send(call_text("standby.list", "sb-1"))["result"][0]["enabled"]);

  // A second file while open is refused; closing removes every route.
  EXPECT_EQ(-1, _routes.open(ROUTES_FILE.c_str(), _dispatcher));
  // The refused open must not have harmed the first set: it is still there to be closed.
  EXPECT_EQ(0, _routes.close());
  EXPECT_FALSE(_routes.is_open());
  EXPECT_EQ(0u, _routes.module_count());
  // Uses the saved list of names, since the closed routes no longer supply one.
  for (const std::string& m : methods)
    EXPECT_EQ(error(JSON_RPC_E_METHOD_NOT_FOUND, "Method not found"), send(call_text(m, "sb-1"))) << m;
  // And the same routes load again.
  EXPECT_EQ(0, _routes.open(ROUTES_FILE.c_str(), _dispatcher));
  // sb-1 was submitted and disabled before the close, so enabling it here shows that the standby
  // outlives the routes that reached it.
  EXPECT_EQ(result(true), without_seq(send(call_text("standby.enable", "sb-1"))));
}

// Builds the JSON text of one route. Empty strings are passed through as they are, which the case
// with an empty member relies on.
std::string route(const std::string& method, const std::string& dll, const std::string& factory,
                  const std::string& kind)
{
  return nlohmann::json{{"method", method}, {"dll", dll}, {"factory", factory}, {"kind", kind}}.dump();
}

TEST(JSON_RPC_Routes, BadFilesRouteNothing)
{
  const std::string echo = plugin_path("rpc_echo_handler");
  // Cases that begin with this valid route fail at a later entry or on the text as a whole, so
  // they show that a good first route is not left behind.
  const std::string good = route("echo", echo, "Echo_Handler", "thread");
  struct Case {
    const char* name;
    std::string text;
    // A part of the message expected at LM_ERROR, not the whole of it.
    const char* log;
  };
  // Routes are counted from 1 in the messages: in "[good, 7]" the 7 is route 2. An empty string is
  // reported like a missing member. The last case nests 100000 arrays against a limit of 64.
  const Case cases[] = {
    {"not JSON", "[{", "is not a JSON array of routes"},
    {"not an array", "{}", "is not a JSON array of routes"},
    {"a route that is no object", "[" + good + ", 7]", "route 2 is not an object"},
    {"a member missing", "[" + good + ", {\"method\": \"m\", \"dll\": \"" + echo + "\", \"kind\": \"thread\"}]",
     "route 2 has no string member \"factory\""},
    {"an empty member", "[" + route("", echo, "Echo_Handler", "thread") + "]",
     "route 1 has no string member \"method\""},
    {"an unknown kind", "[" + route("m", echo, "Echo_Handler", "worker") + "]", "has kind \"worker\""},
    {"a method twice", "[" + good + "," + route("echo", echo, "Echo_Handler", "thread") + "]",
     "method \"echo\" routed twice"},
    {"one factory of two kinds", "[" + good + "," + route("m", echo, "Echo_Handler", "params") + "]",
     "named with two kinds"},
    {"a missing library", "[" + good + "," + route("m", "/nonexistent/libx.so", "X", "thread") + "]",
     "handler \"X\" of '/nonexistent/libx.so' not loaded"},
    {"a missing factory", "[" + good + "," + route("m", echo, "No_Such_Handler", "thread") + "]",
     "handler \"No_Such_Handler\""},
    {"a method the dispatcher routes already", "[" + good + "," + route("taken", echo, "Echo_Handler", "thread") + "]",
     "method \"taken\" not routed"},
    {"nested past the limit", "[" + good + "," + std::string(100000, '[') + std::string(100000, ']') + "]",
     "nests deeper than 64 levels"},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      // Declared before both route sets and so destroyed after them, as they were opened on it.
      JSON_RPC_Dispatcher dispatcher;
      JSON_RPC_Routes other;
      // A second set owns "taken". It provides the clash for one case, and in all cases a route
      // that the failed load must not touch.
      ASSERT_EQ(0, other.open_text("[" + route("taken", echo, "Echo_Handler", "thread") + "]", dispatcher));
      Log_Capture log;
      JSON_RPC_Routes routes;
      // The last argument is the name that the error messages must give for the text, as there is
      // no file here.
      EXPECT_EQ(-1, routes.open_text(c.text, dispatcher, "test.json"));
      EXPECT_FALSE(routes.is_open());
      EXPECT_EQ(0u, routes.module_count());
      EXPECT_TRUE(routes.methods().empty());
      EXPECT_TRUE(log.contains(LM_ERROR, c.log));
      EXPECT_TRUE(log.contains(LM_ERROR, "test.json"));
      // Nothing of the file is routed; what was routed before still is.
      EXPECT_EQ(-1, dispatcher.remove_route("echo"));
      EXPECT_EQ(-1, dispatcher.remove_route("m"));
      // The 0 means the route was still there to remove, even after the case that tried to route
      // "taken" again.
      EXPECT_EQ(0, dispatcher.remove_route("taken"));
    }
  Log_Capture log;
  JSON_RPC_Dispatcher dispatcher;
  JSON_RPC_Routes routes;
  EXPECT_EQ(-1, routes.open("/nonexistent/routes.json", dispatcher));
  EXPECT_TRUE(log.contains(LM_ERROR, "cannot read JSON-RPC routes file '/nonexistent/routes.json'"));
}

TEST(JSON_RPC_Routes, ThreadHandlersAndCreatorsServeTheirMethods)
{
  Temp_Dir dir("routes-test");
  const std::string echo = plugin_path("rpc_echo_handler");
  const std::string file = dir.path() + "/routes.json";
  {
    // The block ends the stream's life, so the text is flushed and the file closed before the
    // routes are read from it.
    std::ofstream out(file);
    out << "[" << route("echo.a", echo, "Echo_Handler", "thread") << ","
        << route("echo.b", echo, "Echo_Handler", "thread") << ","
        << route("count", echo, "Echo_Params_Handler_Creator", "params") << "]";
  }
  JSON_RPC_Dispatcher dispatcher;
  JSON_RPC_Routes routes;
  ASSERT_EQ(0, routes.open(file.c_str(), dispatcher));
  // Three routes but two modules: echo.a and echo.b name the same factory of the same library and
  // share one.
  EXPECT_EQ(2u, routes.module_count());

  auto call = [&](const std::string& method, const nlohmann::json& params) {
    // The raw pointer is kept to read the reply and is used only while the var below is in scope.
    JSON_RPC_Memory_Channel* requester = new JSON_RPC_Memory_Channel;
    JSON_RPC_Channel_var var(requester);
    std::string text = nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
    dispatcher.handle_text(text.data(), text.size(), var);
    JSON_RPC_Object_var reply = requester->object(0);
    // Without a reply the call yields a string that matches none of the expected values, instead
    // of using a null object.
    return reply.get() != nullptr ? reply->to_json()["result"] : nlohmann::json("no reply");
  };
  EXPECT_EQ(nlohmann::json::array({1, 2}), call("echo.a", nlohmann::json::array({1, 2})));
  EXPECT_EQ("x", call("echo.b", "x"));
  EXPECT_EQ(4, call("count", nlohmann::json::array({1, 2})));  // start, two values, end
  routes.close();
  EXPECT_EQ(-1, dispatcher.remove_route("echo.a"));
  EXPECT_EQ(-1, dispatcher.remove_route("count"));
}

} // namespace
