/*
 * Tests how thread handlers run calls, what channels and objects put on the wire, and how handlers
 * are loaded from a shared library. The concurrency tests use a Gate inside the handler: calls
 * block there until enough of them are inside together, so the result itself shows whether they
 * overlapped. Handlers are shut down with fini(), which lets queued calls finish first. The loader
 * tests send one call through a dispatcher to show that the loaded object works.
 */
#include "jsonrpc/json_rpc_channel.h"
#include "jsonrpc/json_rpc_dispatcher.h"
#include "jsonrpc/json_rpc_handler.h"
#include "jsonrpc/json_rpc_loader.h"
#include "jsonrpc/json_rpc_memory_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

// Holds each call until `parties` calls are inside at once, or the gate opens.
class Gate {
public:
  explicit Gate(size_t parties) : _parties(parties) {}

  // true when every party arrived (or the gate was opened) within 10 s.
  bool arrive() {
    // Arrivals are never taken back, so a gate that has filled stays passable for later calls.
    std::unique_lock<std::mutex> guard(_lock);
    ++_arrived;
    // Wakes earlier arrivals, which must check the count again, and a test blocked in
    // wait_arrived.
    _changed.notify_all();
    // The time limit turns a missing party into the result false, so the test fails instead of
    // hanging.
    return _changed.wait_for(guard, std::chrono::seconds(10), [&] { return _open || _arrived >= _parties; });
  }
  // Lets a test watch the gate without counting as a party.
  bool wait_arrived(size_t n) {
    std::unique_lock<std::mutex> guard(_lock);
    return _changed.wait_for(guard, std::chrono::seconds(10), [&] { return _arrived >= n; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(_lock);
    // Set under the lock, so a call about to wait can't miss the change.
    _open = true;
    _changed.notify_all();
  }

private:
  std::mutex _lock;
  std::condition_variable _changed;
  size_t _parties;
  size_t _arrived = 0;
  bool _open = false;
};

// Replies whether the gate let it through; counts calls that found their
// requester gone.
class Gated_Handler : public JSON_RPC_Thread_Handler {
public:
  Gated_Handler(Gate& gate, size_t threads) : JSON_RPC_Thread_Handler(threads), _gate(gate) {}

  size_t gone() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _gone;
  }

protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override {
    // The channel was handed over before the call blocks here. A call held at the gate thus keeps
    // the channel it started with, even if the requester leaves meanwhile.
    bool passed = _gate.arrive();
    if (channel.null()) {
      std::lock_guard<std::mutex> guard(_lock);
      ++_gone;
      return -1;
    }
    return channel->send(JSON_RPC_Object_var(new JSON_RPC_Response(obj->id(), passed)));
  }

private:
  Gate& _gate;
  mutable std::mutex _lock;
  size_t _gone = 0;
};

// The method name plays no part when a request is given straight to the handler.
JSON_RPC_Object_var request(int id) {
  return JSON_RPC_Object_var(new JSON_RPC_Request(id, "gated", nullptr));
}

TEST(JSON_RPC_Thread_Handler_Test, RunsSeveralCallsAtOnce) {
  // Three parties and three threads: with fewer workers running at once, the first call would time
  // out at the gate and reply false.
  Gate gate(3);
  Gated_Handler handler(gate, 3);
  JSON_RPC_Memory_Channel* memory = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_var channel(memory);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, handler.handle_object(JSON_RPC_Channel_ptr(channel), request(i)));
  // handle_object only queues the call, so the replies have to be waited for.
  ASSERT_TRUE(memory->wait_for_ended(3));
  ASSERT_EQ(3u, memory->size());
  for (const JSON_RPC_Object_var& o : memory->objects()) {
    ASSERT_EQ(JSON_RPC_Object::TYPE_RESPONSE, o->type());
    EXPECT_EQ(true, static_cast<const JSON_RPC_Response&>(*o).result());
  }
  handler.fini();
  // After fini() no worker is left to run the call, so it is refused.
  EXPECT_EQ(-1, handler.handle_object(JSON_RPC_Channel_ptr(channel), request(4)));
}

TEST(JSON_RPC_Thread_Handler_Test, BatchCallsRunConcurrentlyThroughDispatcher) {
  Gate gate(3);
  Gated_Handler handler(gate, 4);
  JSON_RPC_Dispatcher dispatcher;
  ASSERT_EQ(0, dispatcher.add_route("gated", &handler));
  JSON_RPC_Memory_Channel* memory = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_var channel(memory);
  const std::string text = R"([{"jsonrpc":"2.0","method":"gated","id":1},{"jsonrpc":"2.0","method":"gated","id":2},)"
                           R"({"jsonrpc":"2.0","method":"gated","id":3}])";
  // No wait is needed after this: handle_text returns when the three replies have gone out as one
  // array.
  ASSERT_EQ(0, dispatcher.handle_text(text.data(), text.size(), channel));
  ASSERT_EQ(1u, memory->size());
  EXPECT_EQ(R"([{"id":1,"jsonrpc":"2.0","result":true},{"id":2,"jsonrpc":"2.0","result":true},)"
            R"({"id":3,"jsonrpc":"2.0","result":true}])",
            memory->object(0)->to_string());
  handler.fini();
}

// The requester leaving while a call waits for a worker: the call runs with
// a null channel and nothing is delivered.
TEST(JSON_RPC_Thread_Handler_Test, QueuedCallSeesNullChannelWhenRequesterHasGone) {
  // Two calls can't fill a gate of 100, so the first one stays inside until open() is called.
  Gate gate(100);
  Gated_Handler handler(gate, 1);
  JSON_RPC_Dispatcher dispatcher;
  ASSERT_EQ(0, dispatcher.add_route("gated", &handler));
  JSON_RPC_Memory_Channel* memory = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_var channel(memory);
  const std::string text = R"([{"jsonrpc":"2.0","method":"gated","id":1},{"jsonrpc":"2.0","method":"gated","id":2}])";
  {
    // Leaving this block without wait() is what makes the requester go away.
    JSON_RPC_Session session(dispatcher, channel);
    ASSERT_EQ(0, session.parse(text.data(), text.size()));
    ASSERT_EQ(0, session.complete());
    ASSERT_TRUE(gate.wait_arrived(1));  // the one worker holds call 1; call 2 is queued
  }
  gate.open();
  // Must come before gone() is read: it lets the queued call 2 run and ends the worker.
  handler.fini();
  EXPECT_EQ(1u, handler.gone());  // call 1 had its channel before the requester left
  // Call 1 still had a channel to send to, but its session is gone, so the reply goes nowhere.
  EXPECT_EQ(0u, memory->size());
}

TEST(JSON_RPC_Thread_Handler_Test, InitSetsThreadCount) {
  Gate gate(1);
  Gated_Handler handler(gate, 2);
  // Writable arrays, because init takes char* arguments as main does.
  char t[] = "-t", n[] = "6", bad[] = "x";
  char* good_argv[] = {t, n};
  char* bad_argv[] = {t, bad};
  EXPECT_EQ(0, handler.init(2, good_argv));
  EXPECT_EQ(6u, handler.threads());
  EXPECT_EQ(-1, handler.init(2, bad_argv));
  // No arguments are fine; a thread count that is no number is not.
  EXPECT_EQ(0, handler.init(0, nullptr));
}

TEST(JSON_RPC_Channel_Test, SendErrorUsesStandardTextWithoutMessage) {
  struct Case {
    int code;
    const char* message;
    const char* text;
  } cases[] = {
      {JSON_RPC_E_PARSE_ERROR, nullptr, "Parse error"},
      {JSON_RPC_E_INVALID_REQUEST, nullptr, "Invalid Request"},
      {JSON_RPC_E_METHOD_NOT_FOUND, nullptr, "Method not found"},
      {JSON_RPC_E_INVALID_PARAMS, nullptr, "Invalid params"},
      {JSON_RPC_E_INTERNAL_ERROR, nullptr, "Internal error"},
      {JSON_RPC_E_MIN_SERVER_ERROR, nullptr, "Server error"},
      {JSON_RPC_E_MAX_SERVER_ERROR, nullptr, "Server error"},
      {JSON_RPC_E_INVALID_PARAMS, "Invalid params: unknown method", "Invalid params: unknown method"},
  };
  JSON_RPC_Memory_Channel memory;
  for (const Case& c : cases) {
    memory.clear();
    ASSERT_EQ(0, memory.send_error(c.code, "id", c.message, nullptr));
    ASSERT_EQ(1u, memory.size());
    const JSON_RPC_Error& e = static_cast<const JSON_RPC_Error&>(*memory.object(0));
    EXPECT_EQ(JSON_RPC_Object::TYPE_RESPONSE_ERROR, e.type());
    EXPECT_EQ(c.code, e.code());
    EXPECT_EQ(c.text, e.message());
    EXPECT_EQ("id", e.id());
  }
  // Makes the channel report failure for what is sent. send_error must pass that result on, and
  // the object is recorded all the same, so its wire form with a data member can be checked.
  memory.send_result(-1);
  EXPECT_EQ(-1, memory.send_error(JSON_RPC_E_INTERNAL_ERROR, nullptr, nullptr, {{"k", 1}}));
  EXPECT_EQ(R"({"error":{"code":-32603,"data":{"k":1},"message":"Internal error"},"id":null,"jsonrpc":"2.0"})",
            memory.object(memory.size() - 1)->to_string());
}

TEST(JSON_RPC_Object_Test, WireForms) {
  // Without an id the request is a notify. The braces become the array [1,2].
  JSON_RPC_Request notify("m", {1, 2});
  EXPECT_EQ(JSON_RPC_Object::TYPE_NOTIFY, notify.type());
  EXPECT_EQ(R"({"jsonrpc":"2.0","method":"m","params":[1,2]})", notify.to_string());
  // Null params are left out of the wire form, not written as null.
  JSON_RPC_Request req(5, "m", nullptr);
  EXPECT_EQ(JSON_RPC_Object::TYPE_REQUEST, req.type());
  EXPECT_EQ(R"({"id":5,"jsonrpc":"2.0","method":"m"})", req.to_string());
  JSON_RPC_Response resp(req);
  // The byte \xff is not valid UTF-8. It goes out as the replacement character U+FFFD, the bytes
  // ef bf bd, so that the reply stays valid JSON.
  resp.result("\xff");
  EXPECT_EQ(5, resp.id());
  EXPECT_EQ("{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":\"\xef\xbf\xbd\"}", resp.to_string());
}

class JSON_RPC_Loader_Test : public ::testing::Test {
protected:
  // TEST_LIB_DIR has to be defined by the build as the directory of the test libraries.
  const std::string lib = std::string(TEST_LIB_DIR) + "/librpc_echo_handler.so";
};

TEST_F(JSON_RPC_Loader_Test, LoadsThreadHandlerFromLibraryByFactoryName) {
  JSON_RPC_Handler_Module module;
  // The kind decides which accessor is filled; the other one stays null.
  ASSERT_EQ(0, module.load(JSON_RPC_Handler_Module::KIND_THREAD_HANDLER, lib.c_str(), "Echo_Handler"));
  ASSERT_TRUE(module.loaded());
  ASSERT_NE(nullptr, module.thread_handler());
  EXPECT_EQ(nullptr, module.creator());

  JSON_RPC_Dispatcher dispatcher;
  ASSERT_EQ(0, dispatcher.add_route("echo", module.thread_handler()));
  JSON_RPC_Memory_Channel* memory = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_var channel(memory);
  const std::string text = R"({"jsonrpc":"2.0","method":"echo","params":{"x":[1]},"id":"e"})";
  ASSERT_EQ(0, dispatcher.handle_text(text.data(), text.size(), channel));
  ASSERT_EQ(1u, memory->size());
  EXPECT_EQ(R"({"id":"e","jsonrpc":"2.0","result":{"x":[1]}})", memory->object(0)->to_string());

  // The route points to an object of the library, so it has to go before the library is unloaded.
  dispatcher.remove_route("echo");
  EXPECT_EQ(0, module.unload());
  EXPECT_FALSE(module.loaded());
}

TEST_F(JSON_RPC_Loader_Test, LoadsParamsHandlerCreatorFromLibrary) {
  JSON_RPC_Handler_Module module;
  ASSERT_EQ(0, module.load(JSON_RPC_Handler_Module::KIND_PARAMS_HANDLER_CREATOR, lib.c_str(),
                           "Echo_Params_Handler_Creator"));
  ASSERT_NE(nullptr, module.creator());
  EXPECT_EQ(nullptr, module.thread_handler());

  JSON_RPC_Dispatcher dispatcher;
  ASSERT_EQ(0, dispatcher.add_route("count", module.creator()));
  JSON_RPC_Memory_Channel* memory = new JSON_RPC_Memory_Channel;
  JSON_RPC_Channel_var channel(memory);
  const std::string text = R"({"jsonrpc":"2.0","method":"count","params":{"x":[1,"a"]},"id":2})";
  ASSERT_EQ(0, dispatcher.handle_text(text.data(), text.size(), channel));
  ASSERT_EQ(1u, memory->size());
  // The params give seven events: map start, key, array start, number, string, array end, map end.
  EXPECT_EQ(R"({"id":2,"jsonrpc":"2.0","result":7})", memory->object(0)->to_string());
  dispatcher.remove_route("count");
}

TEST_F(JSON_RPC_Loader_Test, MissingLibraryOrFactoryLoadsNothing) {
  JSON_RPC_Handler_Module module;
  EXPECT_EQ(-1, module.load(JSON_RPC_Handler_Module::KIND_THREAD_HANDLER, lib.c_str(), "No_Such_Handler"));
  EXPECT_FALSE(module.loaded());
  // A failed load leaves the module empty, so the same one can be used for another try.
  EXPECT_EQ(-1, module.load(JSON_RPC_Handler_Module::KIND_THREAD_HANDLER,
                            (std::string(TEST_LIB_DIR) + "/libno_such_plugin.so").c_str(), "Echo_Handler"));
  EXPECT_FALSE(module.loaded());
  EXPECT_EQ(nullptr, module.thread_handler());
}

}  // namespace
