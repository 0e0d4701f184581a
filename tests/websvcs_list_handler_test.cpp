// Status listing through the JSON-RPC dispatcher, against the real manager
// with scripted standbys.

#include "standby/websvcs_list_handler.h"
#include "tests/support/websvcs_fixture.h"

#include <ace/Guard_T.h>

namespace {

// Routes two method names to one list handler that has a single worker, so a test can hold that
// worker up and know which call runs next. The handler is built on top of the base fixture and
// taken down before it.
class List_Handler_Test : public Websvcs_Fixture {
protected:
  void SetUp() override
  {
    Websvcs_Fixture::SetUp();
    // A fatal assertion in the base SetUp() returns only from that function, so without this check
    // the rest would go on with a half-built fixture.
    if (HasFatalFailure())
      return;
    // The factory also hands back, through its argument, the function that must destroy the
    // handler; TearDown() uses that pointer rather than delete.
    _handler = _make_Standby_List_Handler(&_gobbler);
    ASSERT_NE(nullptr, _handler);
    ASSERT_EQ(&_gobble_Standby_List_Handler, _gobbler);
    // One worker: calls run in the order they were sent.
    char t[] = "-t", one[] = "1";
    // The options start at index 0, with no program name before them. The strings are local arrays
    // because argv needs writable characters.
    char* argv[] = {t, one};
    ASSERT_EQ(0, _handler->init(2, argv));
    ASSERT_EQ(0, _dispatcher.add_route("standby.list", static_cast<JSON_RPC_Thread_Handler*>(_handler)));
    // The method name does not matter to the handler.
    ASSERT_EQ(0, _dispatcher.add_route("standby.status", static_cast<JSON_RPC_Thread_Handler*>(_handler)));
  }

  void TearDown() override
  {
    // gtest calls TearDown() even after SetUp() failed, so the handler may never have been made.
    if (_handler != nullptr)
      {
        // RequesterGoneBeforeHandling has already called fini() in its body, so for that test this
        // is a second call.
        _handler->fini();
        _gobbler(_handler);
      }
    Websvcs_Fixture::TearDown();
  }

  nlohmann::json list(const nlohmann::json& params) { return send(call_text("standby.list", params)); }

  JSON_RPC_Handler* _handler = nullptr;
  JSON_RPC_Handler_Exterminator _gobbler = nullptr;
};

TEST_F(List_Handler_Test, AnswersEveryCase)
{
  // Waiting for the event after each registration lets the create action end; a listing taken
  // before that would show "creating" instead of "idle".
  ASSERT_TRUE(register_standby("sb-1"));
  ASSERT_TRUE(await_standby_event());
  ASSERT_TRUE(register_standby("sb-2"));
  ASSERT_TRUE(await_standby_event());
  nlohmann::json info;
  {
    // The read lock covers both the lookup and info(). The block ends before the first call is
    // sent, so the test holds no lock while the handler works.
    ACE_Read_Guard<Standby_Manager::lock_type> guard(_manager->mutex());
    info = _manager->standbys().find("sb-1")->second->info();
  }
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ("idle", info["state"]);

  struct Case {
    const char* name;
    const char* method;
    nlohmann::json params;
    nlohmann::json reply;
  };
  const int BAD = JSON_RPC_E_INVALID_PARAMS;
  // The string sent as params is the id itself. An unknown id gives an empty array, while params
  // of another type give an error, so the two stay distinct.
  const Case cases[] = {
    {"registered id: its status object, nothing added", "standby.list", "sb-1",
     result(nlohmann::json::array({info}))},
    {"any method routed here", "standby.status", "sb-1", result(nlohmann::json::array({info}))},
    {"unregistered id", "standby.list", "sb-3", result(nlohmann::json::array())},
    {"empty id", "standby.list", "", result(nlohmann::json::array())},
    {"a prefix is no match", "standby.list", "sb", result(nlohmann::json::array())},
    {"params an object", "standby.list", nlohmann::json::object({{"id", "sb-1"}}), error(BAD, "Invalid params")},
    {"params an array", "standby.list", nlohmann::json::array({"sb-1"}), error(BAD, "Invalid params")},
    {"no params", "standby.list", nullptr, error(BAD, "Invalid params")},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.reply, send(call_text(c.method, c.params)));
    }
  EXPECT_EQ(0u, _log.count(LM_EMERGENCY, ""));
  EXPECT_EQ(0u, _log.count(LM_ERROR, "Abort handling"));
}

TEST_F(List_Handler_Test, NotifyIsRefusedWithoutAReply)
{
  ASSERT_TRUE(register_standby("sb-1"));
  ASSERT_TRUE(await_standby_event());
  // The nullptr takes the place of the default third argument, and send() gives null because
  // nothing was answered. The refusal shows only in the log.
  EXPECT_TRUE(send(call_text("standby.list", "sb-1", nullptr)).is_null());
  EXPECT_EQ(1u, _log.count(LM_EMERGENCY, "Unexpected error in "));
  EXPECT_EQ(1u, _log.count(LM_EMERGENCY, "obj is not JSON-RPC request!\n"));
}

TEST_F(List_Handler_Test, RequesterGoneBeforeHandling)
{
  ASSERT_TRUE(register_standby("sb-1"));
  ASSERT_TRUE(await_standby_event());
  // A listing is answered on the dispatching thread; a call whose requester
  // has gone by then (its channel only a weak pointer left) gets no reply.
  JSON_RPC_Memory_Channel* gone = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_ptr weak;
  {
    JSON_RPC_Channel_var gone_var(gone);
    weak = JSON_RPC_Channel_ptr(gone_var);
  }
  JSON_RPC_Object_var call(new JSON_RPC_Request(1, "standby.list", "sb-1"));
  EXPECT_EQ(0, static_cast<JSON_RPC_Thread_Handler*>(_handler)->handle_object(weak, call));
  EXPECT_EQ(1u, _log.count(LM_ERROR, "Abort handling JSON-RPC request, requester is gone.\n"));

  // A requester still there is answered before handle_object returns.
  JSON_RPC_Memory_Channel* there = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_var there_var(there);
  EXPECT_EQ(0, static_cast<JSON_RPC_Thread_Handler*>(_handler)->handle_object(JSON_RPC_Channel_ptr(there_var), call));
  EXPECT_EQ(1u, there->size());
}

// A submission or an update holds the manager's lock for writing (with its
// creator's checks): a listing answers meanwhile, from the status registry.
TEST_F(List_Handler_Test, ListingDoesNotWaitForTheManagersLock)
{
  ASSERT_TRUE(register_standby("sb-1"));
  ASSERT_TRUE(await_standby_event());
  JSON_RPC_Memory_Channel* requester = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_var var(requester);
  JSON_RPC_Session session(_dispatcher, var);
  const std::string text = call_text("standby.list", "sb-1");
  {
    ACE_Write_Guard<Standby_Manager::lock_type> guard(_manager->mutex());
    ASSERT_EQ(0, session.parse(text.data(), text.size()));
    ASSERT_EQ(0, session.complete());
    EXPECT_TRUE(requester->wait_for(1, 20000));
  }
  session.wait();
  JSON_RPC_Object_var reply = requester->object(0);
  ASSERT_NE(nullptr, reply.get());
  nlohmann::json r = reply->to_json();
  ASSERT_TRUE(r["result"].is_array());
  ASSERT_EQ(1u, r["result"].size());
  EXPECT_EQ("idle", r["result"][0]["state"]);
}

// The action thread holds the standby's lock while its hook runs: the
// listing reads the status without it and shows the work in progress.
TEST_F(List_Handler_Test, ListingDuringAnActionShowsItsStateAndProgress)
{
  _script.report_progress(true);
  // The hook must be blocked before registering, because registration is what starts the create
  // action.
  _script.block(Standby_Script::HOOK_CREATE, true);
  ASSERT_TRUE(register_standby("sb-1"));
  ASSERT_TRUE(_script.wait_calls(Standby_Script::HOOK_CREATE, 1));
  // The first progress tick has been added and the action thread sleeps
  // until the next.
  ASSERT_TRUE(_clock.wait_for_sleepers(1));

  // The hook is still blocked here, so a listing that needed the standby's lock would never
  // return.
  nlohmann::json reply = list("sb-1");
  ASSERT_TRUE(reply["result"].is_array()) << reply.dump();
  ASSERT_EQ(1u, reply["result"].size()) << reply.dump();
  const nlohmann::json& status = reply["result"][0];
  EXPECT_EQ("creating", status["state"]);
  ASSERT_TRUE(status.contains("progress")) << status.dump();
  EXPECT_GE(status["progress"].get<int>(), 0);
  EXPECT_LE(status["progress"].get<int>(), 9);
  // Still zero, so the status above was read in mid-action and not just after it.
  EXPECT_EQ(0, _script.done(Standby_Script::HOOK_CREATE));

  // Later ticks must not wait for the test.
  _clock.auto_advance(true);
  _clock.advance(3);
  _script.release(Standby_Script::HOOK_CREATE);
  ASSERT_TRUE(await_standby_event());
  const nlohmann::json after = list("sb-1")["result"][0];
  EXPECT_EQ("idle", after["state"]);
  EXPECT_FALSE(after.contains("progress")) << after.dump();
}

TEST(List_Handler_Factory, IsExportedUnmangled)
{
  // dlsym() looks for the exact string, so it finds the function only if it is exported with C
  // linkage.
  ASSERT_NE(nullptr, ::dlsym(RTLD_DEFAULT, "_make_Standby_List_Handler"));
  EXPECT_NE(nullptr, ::dlsym(RTLD_DEFAULT, "_gobble_Standby_List_Handler"));
  // The factory also accepts a null argument; the caller then has to know the destroying function
  // by name.
  JSON_RPC_Handler* h = _make_Standby_List_Handler(nullptr);
  ASSERT_NE(nullptr, dynamic_cast<Standby_List_Handler*>(h));
  _gobble_Standby_List_Handler(h);
}

} // namespace
