// The control methods through the JSON-RPC dispatcher, against the real
// manager with scripted standbys.

#include "standby/websvcs_control_handler.h"
#include "tests/support/websvcs_fixture.h"

#include <ace/Guard_T.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

typedef Standby_Script::Hook Hook;

// Fixture that routes the methods of STANDBY_ACTIONS to one handler and registers the standby sb-1
// for it to act on. Tests send JSON-RPC text and judge the reply, the count of hook runs and the
// log.
class Control_Handler_Test : public Websvcs_Fixture {
protected:
  void SetUp() override
  {
    Websvcs_Fixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // asked for here before its objects are used.
    if (HasFatalFailure())
      return;
    // The factory returns the handler and stores in _gobbler the function that must destroy it;
    // TearDown uses that function instead of delete.
    _handler = _make_Standby_Control_Handler(&_gobbler);
    ASSERT_NE(nullptr, _handler);
    ASSERT_EQ(&_gobble_Standby_Control_Handler, _gobbler);
    JSON_RPC_Thread_Handler* h = static_cast<JSON_RPC_Thread_Handler*>(_handler);
    // The table has no stored length: it ends at the row whose key is null.
    for (const kort::Key_Value_T<standby_action_t>* row = STANDBY_ACTIONS; row->key != nullptr; ++row)
      ASSERT_EQ(0, _dispatcher.add_route(row->key, h));
    // A method of another handler that reaches this one by mistake.
    ASSERT_EQ(0, _dispatcher.add_route("standby.submit", h));
    ASSERT_TRUE(register_standby("sb-1"));
    ASSERT_TRUE(await_standby_event());  // created
    _log.clear();
  }

  void TearDown() override
  {
    // SetUp can stop before the handler is made, and TearDown runs even then.
    if (_handler != nullptr)
      {
        // fini waits for the workers, so none of them still uses the handler when it is destroyed.
        // RequesterGoneBeforeTheReply has already called it by now, so a second call has to be
        // harmless.
        _handler->fini();
        _gobbler(_handler);
      }
    // The base goes last, because the handler's workers act on the manager that the base fixture
    // provides.
    Websvcs_Fixture::TearDown();
  }

  JSON_RPC_Handler* _handler = nullptr;
  JSON_RPC_Handler_Exterminator _gobbler = nullptr;
};

TEST(Standby_Actions_Table, NamesEveryControlMethodOnceInOrder)
{
  const char* const methods[] = {"standby.create", "standby.sync",   "standby.switch",
                                 "standby.activate", "standby.open_readonly", "standby.cancel",
                                 "standby.enable", "standby.disable", "standby.remove"};
  const standby_action_t ops[] = {&Standby_Manager::create_standby,   &Standby_Manager::sync_standby,
                                  &Standby_Manager::switch_standby,   &Standby_Manager::activate_standby,
                                  &Standby_Manager::open_readonly,    &Standby_Manager::cancel_standby,
                                  &Standby_Manager::enable_standby,   &Standby_Manager::disable_standby,
                                  &Standby_Manager::remove_standby};
  size_t i = 0;
  for (; STANDBY_ACTIONS[i].key != nullptr; ++i)
    {
      // Stops the loop before methods and ops are read past their nine entries, should the table
      // have grown.
      ASSERT_LT(i, 9u);
      EXPECT_STREQ(methods[i], STANDBY_ACTIONS[i].key);
      EXPECT_TRUE(ops[i] == STANDBY_ACTIONS[i].value) << methods[i];
      // The lookup must return this very row. If the same key stood in two rows, one of them would
      // get the other's address and fail here.
      EXPECT_EQ(&STANDBY_ACTIONS[i], kort::get_key_value_entry(STANDBY_ACTIONS, methods[i]));
    }
  EXPECT_EQ(9u, i);
  // A miss returns the closing row with its null key, not a null pointer, so callers test key. The
  // next line shows that case matters.
  EXPECT_EQ(nullptr, kort::get_key_value_entry(STANDBY_ACTIONS, "standby.submit")->key);
  EXPECT_EQ(nullptr, kort::get_key_value_entry(STANDBY_ACTIONS, "standby.Sync")->key);
}

TEST_F(Control_Handler_Test, MatchHostTakesOnlyThisHostsIdentifierString)
{
  EXPECT_TRUE(match_host("host-1"));
  EXPECT_FALSE(match_host("host-2"));
  EXPECT_FALSE(match_host("host-1 "));
  // A host that merely differs is an ordinary outcome and logs nothing; a value that is no string
  // logs an emergency and counts as no match.
  EXPECT_EQ(0u, _log.count(LM_EMERGENCY, ""));
  EXPECT_FALSE(match_host(nlohmann::json(1)));
  EXPECT_FALSE(match_host(nlohmann::json::array({"host-1"})));
  EXPECT_EQ(2u, _log.count(LM_EMERGENCY, "host is not string!\n"));
}

// One call and all that must follow from it. The field result counts only for RESULT rows, and
// code and message only for ERROR rows.
struct Control_Case {
  const char* name;
  const char* method;
  nlohmann::json params;
  bool notify;
  // Expected reply: a boolean result, an error (code, message) or none.
  enum { NONE, RESULT, ERROR } reply;
  bool result;
  int code;
  const char* message;
  // Rows in which nothing may run still name a hook: its counter must then stay where it was.
  Hook hook;  // the hook the operation runs
  int runs;   // how often it ran
  // One emergency line is due for each entry of the host list that is not a string.
  size_t emergencies;
  const char* error_log;  // an error line expected, or null: no "Invalid params" line
};

// Builds params that address sb-1 but limit the call to the given hosts; the argument need not be
// a valid list.
nlohmann::json HOSTS_OF(const nlohmann::json& hosts)
{
  return nlohmann::json{{"id", "sb-1"}, {"options", {{"host_id", hosts}}}};
}

TEST_F(Control_Handler_Test, AnswersEveryCase)
{
  typedef nlohmann::json J;
  const Hook EN = Standby_Script::HOOK_ENABLE;
  const Hook DIS = Standby_Script::HOOK_DISABLE;
  const int BAD = JSON_RPC_E_INVALID_PARAMS;
  const auto NONE = Control_Case::NONE;
  const auto RESULT = Control_Case::RESULT;
  const auto ERROR = Control_Case::ERROR;
  const Control_Case cases[] = {
    {"string params", "standby.enable", "sb-1", false, RESULT, true, 0, nullptr, EN, 1, 0, nullptr},
    {"object params", "standby.disable", J::object({{"id", "sb-1"}}), false, RESULT, true, 0, nullptr, DIS, 1, 0,
     nullptr},
    {"unregistered id: the operation's false", "standby.enable", "nope", false, RESULT, false, 0, nullptr, EN, 0, 0,
     "Standby nope not found\n"},
    {"host list naming this host", "standby.enable", HOSTS_OF(J::array({"host-2", "host-1"})), false, RESULT, true,
     0, nullptr, EN, 1, 0, nullptr},
    {"host list of other hosts", "standby.enable", HOSTS_OF(J::array({"host-2", "host-3"})), false, NONE, false, 0,
     nullptr, EN, 0, 0, nullptr},
    {"empty host list", "standby.enable", HOSTS_OF(J::array()), false, NONE, false, 0, nullptr, EN, 0, 0, nullptr},
    {"non-string entry skipped, a later one matches", "standby.enable", HOSTS_OF(J::array({7, "host-1"})), false,
     RESULT, true, 0, nullptr, EN, 1, 1, nullptr},
    {"non-string entries only", "standby.enable", HOSTS_OF(J::array({nullptr, J::object()})), false, NONE, false,
     0, nullptr, EN, 0, 2, nullptr},
    {"options without host_id", "standby.enable", J::object({{"id", "sb-1"}, {"options", {{"other", 1}}}}), false,
     RESULT, true, 0, nullptr, EN, 1, 0, nullptr},
    {"params a number", "standby.enable", 5, false, ERROR, false, BAD, "Invalid params", EN, 0, 0, nullptr},
    {"params an array", "standby.enable", J::array({"sb-1"}), false, ERROR, false, BAD, "Invalid params", EN, 0, 0,
     nullptr},
    {"no params", "standby.enable", nullptr, false, ERROR, false, BAD, "Invalid params", EN, 0, 0, nullptr},
    {"no \"id\"", "standby.enable", J::object({{"options", J::object()}}), false, ERROR, false, BAD,
     "Invalid params", EN, 0, 0, "Invalid params: "},
    {"\"id\" not a string", "standby.enable", J::object({{"id", 5}}), false, ERROR, false, BAD, "Invalid params",
     EN, 0, 0, "Invalid params: "},
    {"a method not in the table", "standby.submit", "sb-1", false, ERROR, false, BAD,
     "Invalid params: unknown method", EN, 0, 0, nullptr},
    {"notify runs without a reply", "standby.enable", "sb-1", true, NONE, false, 0, nullptr, EN, 1, 0, nullptr},
    {"notify for other hosts", "standby.enable", HOSTS_OF(J::array({"host-2"})), true, NONE, false, 0, nullptr, EN,
     0, 0, nullptr},
    {"notify with bad params is answered", "standby.enable", 5, true, ERROR, false, BAD, "Invalid params", EN, 0, 0,
     nullptr},
    {"notify without \"id\" is answered", "standby.enable", J::object(), true, ERROR, false, BAD,
     "Invalid params", EN, 0, 0, "Invalid params: "},
    {"notify of a method not in the table is answered", "standby.submit", "sb-1", true, ERROR, false, BAD,
     "Invalid params: unknown method", EN, 0, 0, nullptr},
  };
  for (const Control_Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      _log.clear();
      int before = _script.calls(c.hook);
      nlohmann::json id = c.notify ? nlohmann::json() : nlohmann::json("call-7");
      nlohmann::json reply = send(call_text(c.method, c.params, id));

      switch (c.reply)
        {
        case Control_Case::NONE:
          EXPECT_TRUE(reply.is_null()) << reply.dump();
          break;
        case Control_Case::RESULT:
          {
            // A false result says why beside it; true carries nothing more
            // but the history number of the outcome of what it started.
            nlohmann::json without_reason = reply;
            if (!c.result && reply.is_object())
              {
                EXPECT_TRUE(reply.value("reason", std::string()) != "") << reply.dump();
                without_reason.erase("reason");
              }
            if (reply.is_object() && reply.contains("seq"))
              {
                EXPECT_TRUE(reply["seq"].is_number_unsigned()) << reply.dump();
                without_reason.erase("seq");
              }
            EXPECT_EQ(result(c.result, id), without_reason);
          }
          break;
        case Control_Case::ERROR:
          EXPECT_EQ(error(c.code, c.message, id), reply);
          break;
        }
      EXPECT_EQ(before + c.runs, _script.calls(c.hook));
      EXPECT_EQ(c.emergencies, _log.count(LM_EMERGENCY, ""));
      EXPECT_EQ(c.emergencies, _log.count(LM_EMERGENCY, "Unexpected error in "));
      EXPECT_EQ(c.emergencies, _log.count(LM_EMERGENCY, "host is not string!\n"));
      if (c.error_log != nullptr)
        EXPECT_EQ(1u, _log.count(LM_ERROR, c.error_log));
      else
        EXPECT_EQ(0u, _log.count(LM_ERROR, "Invalid params"));
    }
}

TEST_F(Control_Handler_Test, UnroutedMethodIsNotFound)
{
  EXPECT_EQ(error(JSON_RPC_E_METHOD_NOT_FOUND, "Method not found"), send(call_text("standby.nothing", "sb-1")));
  // A notify for an unknown method stays unanswered, whereas a notify with bad params on a routed
  // method gets an error.
  EXPECT_TRUE(send(call_text("standby.nothing", "sb-1", nullptr)).is_null());
}

TEST_F(Control_Handler_Test, ReplyCarriesTheStandbysOwnResult)
{
  ASSERT_TRUE(register_standby("sb-2"));
  ASSERT_TRUE(await_standby_event());

  // The create was the first outcome: the sync's will be the second.
  nlohmann::json synced = result(true);
  synced["seq"] = 2;
  EXPECT_EQ(synced, send(call_text("standby.sync", "sb-2")));
  EXPECT_TRUE(_script.wait_calls(Standby_Script::HOOK_SYNC, 1));
  EXPECT_TRUE(await_standby_event());
  // The standby's own refusal: only a standby-role source is activated.
  nlohmann::json refused = result(false);
  refused["reason"] = "source is Primary, activate needs Standby";
  EXPECT_EQ(refused, send(call_text("standby.activate", "sb-2")));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Invalid role Primary, expected Standby"));

  // A cancel after the sync ended, and a second removal, answer true as
  // before, and say that they did nothing; a removal that removed gives no
  // reason, but names what it deleted and kept (the scripted plug-in does
  // not say what its clean-up deletes).
  nlohmann::json idle = result(true);
  idle["reason"] = "nothing was running";
  EXPECT_EQ(idle, send(call_text("standby.cancel", "sb-2")));
  nlohmann::json removed = result(true);
  removed["deleted"] = nlohmann::json::array(
    {{{"action", "clean up"}, {"what", "the plug-in's data"}, {"note", "the plug-in does not say what"}},
     {{"action", "delete"}, {"what", "the definition, activity record and history of sb-2"}}});
  removed["kept"] = nlohmann::json::array();
  EXPECT_EQ(removed, send(call_text("standby.remove", nlohmann::json::object({{"id", "sb-2"}}))));
  EXPECT_FALSE(registered("sb-2"));
  nlohmann::json none = result(true);
  none["reason"] = "no standby sb-2 on this host: nothing removed";
  EXPECT_EQ(none, send(call_text("standby.remove", "sb-2")));
}

TEST_F(Control_Handler_Test, BatchGetsOneReplyPerAnsweredCall)
{
  std::string text = "[" + call_text("standby.enable", "sb-1", 1) + "," +
                     call_text("standby.disable", "sb-1", nullptr) + "," +
                     call_text("standby.enable", HOSTS_OF(nlohmann::json::array({"host-5"})), 3) + "," +
                     call_text("standby.enable", 5, 4) + "]";
  nlohmann::json reply = send(text);
  ASSERT_TRUE(reply.is_array()) << reply.dump();
  ASSERT_EQ(2u, reply.size()) << reply.dump();
  EXPECT_EQ(result(true, 1), without_seq(reply[0]));
  EXPECT_EQ(error(JSON_RPC_E_INVALID_PARAMS, "Invalid params", 4), reply[1]);
}

// A call on a standby whose action runs waits for that action in its
// worker: however many wait so behind one busy standby, a call on another
// standby still gets a worker and its answer.
TEST_F(Control_Handler_Test, CallsWaitingOnABusyStandbyLeaveWorkersForTheOthers)
{
  ASSERT_TRUE(register_standby("sb-2"));
  ASSERT_TRUE(await_standby_event());
  _script.block(Standby_Script::HOOK_SYNC, true);
  const nlohmann::json started = send(call_text("standby.sync", "sb-2"));
  ASSERT_EQ(result(true), without_seq(started));
  ASSERT_TRUE(_script.wait_calls(Standby_Script::HOOK_SYNC, 1));

  const size_t waiting = 4 * JSON_RPC_Thread_Handler::DEFAULT_THREADS;
  JSON_RPC_Memory_Channel* waiter = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_var var(waiter);
  std::vector<std::unique_ptr<JSON_RPC_Session>> sessions;
  for (size_t i = 0; i < waiting; ++i)
    {
      sessions.emplace_back(new JSON_RPC_Session(_dispatcher, var));
      std::string text = call_text("standby.sync", "sb-2", static_cast<int>(i + 10));
      ASSERT_EQ(0, sessions.back()->parse(text.data(), text.size()));
      ASSERT_EQ(0, sessions.back()->complete());
    }
  // Each reaches the manager only once a worker takes it (a deadline
  // against a hang, not a speed measure).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (_manager->calls_under_way("sb-2") != waiting && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(waiting, _manager->calls_under_way("sb-2"));

  std::future<nlohmann::json> other =
    std::async(std::launch::async, [&] { return send(call_text("standby.disable", "sb-1")); });
  const bool answered = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  _script.unblock_all();
  EXPECT_TRUE(answered);
  EXPECT_EQ(result(true), without_seq(other.get()));
  // Each waiting sync was answered by the sync that was running, whose
  // outcome it names, and none ran again.
  ASSERT_TRUE(waiter->wait_for(waiting, 60000)) << waiter->size();
  for (const JSON_RPC_Object_var& reply : waiter->objects())
    {
      EXPECT_EQ(true, reply->to_json()["result"]) << reply->to_json().dump();
      EXPECT_EQ(started["seq"], reply->to_json()["seq"]) << reply->to_json().dump();
      EXPECT_EQ("answered by the sync that was running", reply->to_json().value("reason", std::string()));
    }
  EXPECT_EQ(1, _script.calls(Standby_Script::HOOK_SYNC));
}

// A requester that leaves while its call waits: the operation still runs,
// nothing is sent.
TEST_F(Control_Handler_Test, RequesterGoneBeforeTheReply)
{
  JSON_RPC_Memory_Channel* requester = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_var var(requester);
  int before = _script.calls(Standby_Script::HOOK_ENABLE);
  {
    // The operation needs the manager's write lock: hold it off.
    ACE_Read_Guard<Standby_Manager::lock_type> guard(_manager->mutex());
    // The session is made, completed and dropped while the read lock is held. The operation cannot
    // finish in that time, so the requester is certain to be gone before there is a reply to send.
    std::unique_ptr<JSON_RPC_Session> session(new JSON_RPC_Session(_dispatcher, var));
    std::string text = call_text("standby.enable", "sb-1");
    ASSERT_EQ(0, session->parse(text.data(), text.size()));
    ASSERT_EQ(0, session->complete());
    session.reset();
  }
  // The guard has ended with the block above, so the operation can now take the write lock and
  // reach its hook.
  EXPECT_TRUE(_script.wait_calls(Standby_Script::HOOK_ENABLE, before + 1));
  // Without this wait the size could be 0 merely because a reply was still on its way.
  _handler->fini();  // the worker has returned
  EXPECT_EQ(0u, requester->size());
}

// The framework hands a thread handler only calls; anything else is a
// broken assumption, refused without a reply.
TEST_F(Control_Handler_Test, ObjectThatIsNoCallIsRefused)
{
  JSON_RPC_Memory_Channel* requester = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_var var(requester);
  JSON_RPC_Thread_Handler* h = static_cast<JSON_RPC_Thread_Handler*>(_handler);
  // Handing the object over succeeds with 0 even though it is a response and not a call. The
  // refusal shows afterwards, in the ended channel and the emergency line.
  ASSERT_EQ(0, h->handle_object(JSON_RPC_Channel_ptr(var),
                                JSON_RPC_Object_var(new JSON_RPC_Response(nlohmann::json(1), true))));
  ASSERT_TRUE(requester->wait_for_ended(1));
  EXPECT_EQ(0u, requester->size());
  EXPECT_EQ(1u, _log.count(LM_EMERGENCY, "obj is neither JSON-RPC request nor notify!\n"));
}

TEST(Control_Handler_Factory, IsExportedUnmangled)
{
  // dlsym looks for the plain name, so it finds the factory only if it has C linkage and is
  // visible to the dynamic linker.
  void* make = ::dlsym(RTLD_DEFAULT, "_make_Standby_Control_Handler");
  ASSERT_NE(nullptr, make);
  EXPECT_NE(nullptr, ::dlsym(RTLD_DEFAULT, "_gobble_Standby_Control_Handler"));
  // Passing null means that the caller does not want the exterminator handed back; the handler is
  // made all the same.
  JSON_RPC_Handler* h = _make_Standby_Control_Handler(nullptr);
  ASSERT_NE(nullptr, dynamic_cast<Standby_Control_Handler*>(h));
  _gobble_Standby_Control_Handler(h);
}

} // namespace
