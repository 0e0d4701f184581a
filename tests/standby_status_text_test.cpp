// "standby.status" writes each standby's status object straight into the
// reply's text: the bytes must be those of the object rendered, whatever
// the standby holds (outcomes, escapes, invalid UTF-8, plug-in members,
// members a plug-in overrides), and a reply carrying such a text must read
// as the same reply.

#include "jsonrpc/json_rpc_memory_channel.h"
#include "jsonrpc/json_rpc_object.h"
#include "standby/standby_registry.h"
#include "standby/websvcs_list_handler.h"
#include "standby/websvcs_status_handler.h"
#include "standby/standby_history.h"
#include "standby/standby_status.h"
#include "tests/support/standby_manager_fixture.h"

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace {

const nlohmann::json::error_handler_t REPLACE = nlohmann::json::error_handler_t::replace;

std::string rendered(Standby& s)
{
  return standby_status_object(s).dump(-1, ' ', false, REPLACE);
}

std::string written(Standby& s)
{
  std::string out = "<";
  standby_status_text(s, out);
  return out.substr(1);
}

// Plug-in members of every kind, and base members a plug-in changes.
class Tricky_Standby : public Minimal_Standby {
public:
  using Minimal_Standby::Minimal_Standby;

protected:
  bool info_i(nlohmann::json& info) override
  {
    info["zeta"] = nlohmann::json::array({1, -2, 2.5, nullptr, false, "tab\there", "ctl\x01\x1f", "\xff\xfe bad"});
    info["alpha"] = {{"nested", {{"deep", "caf\xc3\xa9 \xe2\x82\xac"}}}, {"empty", nlohmann::json::object()}};
    info["source"]["role"] = "Reported \"by\" the plug-in";
    info["source"]["file"] = "/left/out";
    info["state"] = "its own \\ state";
    return true;
  }
};

TEST_F(Standby_Manager_Test, status_text_is_the_status_object_rendered)
{
  auto outcome = [](const char* type, const char* result, const std::string& reason) {
    nlohmann::json o = {{"type", type}, {"result", result}, {"started_at", "2024-03-01T08:00:00Z"},
                        {"ended_at", "2024-03-01T08:00:02Z"}, {"duration_ms", 2000}};
    if (!reason.empty())
      o["reason"] = reason;
    return o;
  };
  {
    Standby_History h("outcomes");
    ASSERT_TRUE(h.append(outcome("sync", "succeeded", "")));
    ASSERT_TRUE(h.append(outcome("switch", "failed", "a \"quoted\" \\ reason\nwith\x01 control, caf\xc3\xa9, \xff bad")));
  }
  write_def("plain", doc("plain"));
  write_def("off", doc("off", false));
  nlohmann::json hourly = doc("hourly");
  hourly["schedule"] = {{"type", "hourly"}, {"interval", 3}, {"window", {{"start", "01:30:00"}, {"end", "23:00:05"}}}};
  write_def("hourly", hourly);
  nlohmann::json named = doc("outcomes");
  named["name"] = "pair \"named\" \\ caf\xc3\xa9";
  write_def("outcomes", named);
  start();

  std::vector<Standby*> standbys;
  for (const char* id : {"plain", "off", "hourly", "outcomes"})
    {
      ASSERT_NE(nullptr, find(id)) << id;
      standbys.push_back(find(id));
    }
  nlohmann::json tricky_doc = doc("tricky");
  tricky_doc["source"]["host_id"] = "host \"x\"";
  Standby_Def_var def = read_standby_def(tricky_doc);
  ASSERT_TRUE(def);
  std::unique_ptr<Tricky_Standby> tricky(new Tricky_Standby(def));
  standbys.push_back(tricky.get());

  for (Standby* s : standbys)
    {
      SCOPED_TRACE(s->def_id());
      const std::string text = written(*s);
      EXPECT_EQ(rendered(*s), text);
      EXPECT_TRUE(nlohmann::json::accept(text));
    }
  // The outcomes and the plug-in's members did reach the text.
  EXPECT_NE(std::string::npos, written(*find("outcomes")).find("\"last_action\":{\"duration_ms\":2000"));
  EXPECT_NE(std::string::npos, written(*tricky).find("\"state\":\"its own \\\\ state\""));
  EXPECT_NE(std::string::npos, written(*tricky).find("\"plugin\":{\"alpha\""));
}

// A plug-in that says what its info_i does with the object (info_use) and
// adds the members it is given.
class Own_Standby : public Minimal_Standby {
public:
  Own_Standby(Standby_Def_var def, Info_Use use, nlohmann::json members)
    : Minimal_Standby(def), _use(use), _members(std::move(members))
  {
  }
  Info_Use info_use() const override { return _use; }
  int calls() const { return _calls; }

protected:
  bool info_i(nlohmann::json& info) override
  {
    ++_calls;
    for (auto it = _members.begin(); it != _members.end(); ++it)
      info[it.key()] = it.value();
    return true;
  }

private:
  const Info_Use _use;
  const nlohmann::json _members;
  std::atomic<int> _calls{0};
};

TEST_F(Standby_Manager_Test, status_text_of_plugins_that_add_their_own_members)
{
  struct Case {
    const char* what;
    Standby::Info_Use use;
    nlohmann::json members;
  };
  const Case cases[] = {
    {"adds nothing", Standby::INFO_ADDS_NOTHING, nlohmann::json::object()},
    {"adds members of its own", Standby::INFO_ADDS_OWN,
     {{"zeta", {1, "caf\xc3\xa9", "\xff bad", nullptr}}, {"alpha", {{"deep", {{"x", "tab\there"}}}}}, {"remove", 1}}},
    {"adds health and lag", Standby::INFO_ADDS_OWN,
     {{"health", "lagging"}, {"lag_bytes", 4096}, {"lag_seconds", 1.5}, {"lag_transactions", -1}, {"own", true}}},
    {"adds a health word it should not", Standby::INFO_ADDS_OWN, {{"health", "fine, really"}, {"lag_bytes", "12"}}},
    {"adds a member named as the base's", Standby::INFO_ADDS_OWN,
     {{"state", "its own"}, {"source", {{"role", "Mine"}}}, {"extra", 1}}},
    {"says it reads the base's", Standby::INFO_READS_BASE, {{"health", "ok"}, {"x", 2}}},
  };
  start();
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.what);
      Standby_Def_var def = read_standby_def(doc("own"));
      ASSERT_TRUE(def);
      Own_Standby s(def, c.use, c.members);
      const std::string text = written(s);
      EXPECT_EQ(rendered(s), text);
      EXPECT_TRUE(nlohmann::json::accept(text));
      if (c.use == Standby::INFO_ADDS_NOTHING)
        {
          // Only rendered()'s info() asked it.
          EXPECT_EQ(1, s.calls());
          EXPECT_NE(std::string::npos, text.find("\"plugin\":{}"));
        }
    }
}

// A standby of the manager while its action runs (the running action, its
// seq and progress), and after that action failed.
TEST_F(Standby_Manager_Test, status_text_of_a_running_and_a_failed_action)
{
  Standby_Manager* m = start();
  submit_created(doc("running"));
  Standby* s = find("running");
  ASSERT_NE(nullptr, s);
  _script.block(Standby_Script::HOOK_SYNC, true);
  ASSERT_TRUE(m->sync_standby("running"));
  ASSERT_TRUE(_script.wait_calls(Standby_Script::HOOK_SYNC, 1));
  const std::string running = written(*s);
  EXPECT_EQ(rendered(*s), running);
  EXPECT_NE(std::string::npos, running.find("\"running\":{\"seq\":"));
  EXPECT_NE(std::string::npos, running.find("\"progress\":"));
  _script.outcome(Standby_Script::HOOK_SYNC, Standby_Script::RESULT_FALSE, false);
  _script.release(Standby_Script::HOOK_SYNC);
  until_event("standby");
  const std::string failed = written(*s);
  EXPECT_EQ(rendered(*s), failed);
  EXPECT_NE(std::string::npos, failed.find("\"result\":\"failed\""));
  EXPECT_EQ(std::string::npos, failed.find("\"running\":"));
  // A failed action is not healthy, also when the plug-in says nothing.
  EXPECT_NE(std::string::npos, failed.find("\"health\":\"error\""));
}

// Status reads are answered on the dispatching thread (in the daemon, a
// connection's I/O thread), unless a standby they read may wait in its
// info(): those go to the handler's workers.
class Reader_Standby : public Minimal_Standby {
public:
  Reader_Standby(Standby_Def_var def, bool may_wait) : Minimal_Standby(def), _may_wait(may_wait) {}
  bool info_may_wait() const override { return _may_wait; }
  std::thread::id reader() const
  {
    std::lock_guard<std::mutex> g(_lock);
    return _reader;
  }

protected:
  bool info_i(nlohmann::json&) override
  {
    std::lock_guard<std::mutex> g(_lock);
    _reader = std::this_thread::get_id();
    return true;
  }

private:
  const bool _may_wait;
  mutable std::mutex _lock;
  std::thread::id _reader;
};

TEST_F(Standby_Manager_Test, status_reads_run_at_once_unless_a_standby_may_wait)
{
  start();
  std::unique_ptr<Reader_Standby> quick(new Reader_Standby(read_standby_def(doc("quick")), false));
  std::unique_ptr<Reader_Standby> slow(new Reader_Standby(read_standby_def(doc("slow")), true));
  Standby_Registry::add(quick.get());
  Standby_Registry::add(slow.get());
  Standby_List_Handler list;
  Standby_Status_Handler status;
  struct Case {
    const char* what;
    JSON_RPC_Thread_Handler* handler;
    nlohmann::json params;
    Reader_Standby* read;
    bool here;
  };
  const Case cases[] = {
    {"list of a standby that reads memory only", &list, "quick", quick.get(), true},
    {"list of one that may wait", &list, "slow", slow.get(), false},
    {"status of all, one of them may wait", &status, nullptr, quick.get(), false},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.what);
      JSON_RPC_Memory_Channel* requester = new JSON_RPC_Memory_Channel;
      JSON_RPC_Channel_var var(requester);
      JSON_RPC_Object_var call(new JSON_RPC_Request(1, "standby.list", c.params));
      ASSERT_EQ(0, c.handler->handle_object(JSON_RPC_Channel_ptr(var), call));
      ASSERT_TRUE(requester->wait_for(1));
      EXPECT_EQ(c.here, c.read->reader() == std::this_thread::get_id());
      EXPECT_NE(std::thread::id(), c.read->reader());
    }
  list.fini();
  status.fini();
  slow.reset();   // its close() withdraws it from the registry
  // With no standby that may wait, the status of all is answered here too.
  JSON_RPC_Memory_Channel* requester = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_var var(requester);
  Standby_Status_Handler again;
  JSON_RPC_Object_var call(new JSON_RPC_Request(1, "standby.status", nullptr));
  ASSERT_EQ(0, again.handle_object(JSON_RPC_Channel_ptr(var), call));
  EXPECT_EQ(1u, requester->size());
  EXPECT_EQ(std::this_thread::get_id(), quick->reader());
  again.fini();
}

// A reply whose result is a written text is sent as the reply with that
// result would be, alone, with a reason and in a batch; and it reads back.
TEST(Response_Result_Text, reads_and_renders_as_the_same_reply)
{
  const nlohmann::json result = nlohmann::json::parse("[{\"a\":1,\"b\":\"caf\xc3\xa9\"},null,[]]");
  for (const nlohmann::json& id : {nlohmann::json(7), nlohmann::json("id \"q\""), nlohmann::json()})
    for (const char* reason : {"", "refused \"because\""})
      {
        SCOPED_TRACE(id.dump() + reason);
        JSON_RPC_Request request(id, "standby.status", nlohmann::json());
        auto* as_value = new JSON_RPC_Response(request);
        as_value->result(result);
        as_value->reason(reason);
        auto* as_text = new JSON_RPC_Response(request);
        as_text->result_text(result.dump());
        as_text->reason(reason);
        JSON_RPC_Object_var value(as_value), text(as_text);
        EXPECT_EQ(value->to_string(), text->to_string());
        EXPECT_EQ(value->to_json(), text->to_json());
        EXPECT_TRUE(as_text->result().is_null());
        // Taken by its sender, with members before and after the result.
        for (const char* member : {"", "seq", "a_first"})
          {
            auto* with_value = new JSON_RPC_Response(request);
            with_value->result(result);
            with_value->reason(reason);
            auto* taken = new JSON_RPC_Response(request);
            taken->result_text(result.dump());
            taken->reason(reason);
            if (*member != '\0')
              {
                with_value->member(member, 12);
                taken->member(member, 12);
              }
            JSON_RPC_Object_var v(with_value), t(taken);
            EXPECT_EQ(v->to_string(), t->take_string()) << member;
            EXPECT_EQ(v->to_string(), v->take_string()) << member;
          }

        JSON_RPC_Batch values({value, JSON_RPC_Object_var(new JSON_RPC_Error(-32601, 3, "Method not found"))});
        JSON_RPC_Batch texts({text, JSON_RPC_Object_var(new JSON_RPC_Error(-32601, 3, "Method not found"))});
        EXPECT_EQ(values.to_json().dump(-1, ' ', false, REPLACE), texts.to_string());
        EXPECT_EQ(values.to_string(), texts.to_string());
      }
}

}  // namespace
