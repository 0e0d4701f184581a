/*
 * Drives the dispatcher with JSON-RPC 2.0 texts and compares the exact wire form of what comes
 * back. A text is parsed as a stream: calls to "echo" go to a thread handler as whole objects,
 * while the params of "record" reach a new Recording_Handler as parse events. The replies of one
 * text are collected and sent to the requester's memory channel as one delivery, which is a single
 * object or, for a batch, an array. Most tests use run(), which hands over a whole text. Those
 * about chunks, a leaving requester or the done callback drive a JSON_RPC_Session themselves, in
 * the order parse, complete, wait.
 */
#include "jsonrpc/json_rpc_dispatcher.h"
#include "jsonrpc/json_rpc_handler.h"
#include "jsonrpc/json_rpc_memory_channel.h"
#include "runtime/json_depth.h"
#include "runtime/yajl_handler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Answers a request with its params (and its type, so tests see notifies).
class Echo_Handler : public JSON_RPC_Thread_Handler {
protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override {
    // A notify expects no reply, and the channel is null once the requester has gone. Neither
    // counts as a failure, so both return 0.
    if (obj->type() != JSON_RPC_Object::TYPE_REQUEST || channel.null()) return 0;
    const JSON_RPC_Request& request = static_cast<const JSON_RPC_Request&>(*obj);
    JSON_RPC_Response* r = new JSON_RPC_Response(request);
    r->result({{"method", request.method()}, {"params", request.params()}});
    return channel->send(JSON_RPC_Object_var(r));
  }
};

// What a recording params handler saw, kept by the creator after the
// handler is gone.
struct Handler_Record {
  std::string events;
  JSON_RPC_Object::Type type;
  nlohmann::json id;
  std::string method;
};

class Recording_Creator;

// Writes every event into a compact text; returns false at the key "stop";
// answers from its destructor, as a streaming handler does.
class Recording_Handler : public YAJL_Handler {
public:
  // The request is kept, not read, because members such as the id may still follow the params in
  // the text. Its type, id and method are looked at in the destructor.
  Recording_Handler(Recording_Creator& creator, JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var request)
      : _creator(creator), _channel(channel), _request(request) {}
  ~Recording_Handler() override;

protected:
  bool handle_null_i() override { return add("n"); }
  bool handle_boolean_i(bool b) override { return add(b ? "t" : "f"); }
  bool handle_number_i(const char* s, size_t n) override { return add("#" + std::string(s, n)); }
  bool handle_string_i(const char* s, size_t n) override { return add("\"" + std::string(s, n)); }
  bool handle_start_map_i() override { return add("{"); }
  bool handle_map_key_i(const char* s, size_t n) override {
    // The key is recorded before the parse is stopped, so "kstop" is the last event seen in a
    // cancelled run.
    add("k" + std::string(s, n));
    return std::string(s, n) != "stop";
  }
  bool handle_end_map_i() override { return add("}"); }
  bool handle_start_array_i() override { return add("["); }
  bool handle_end_array_i() override { return add("]"); }

private:
  // Joins the events with single spaces: {"a":1} becomes "{ ka #1 }". It returns true so that the
  // parse goes on.
  bool add(const std::string& e) {
    if (!_events.empty()) _events += ' ';
    _events += e;
    return true;
  }
  // Used by the destructor, so the creator must outlive the handlers it made.
  Recording_Creator& _creator;
  JSON_RPC_Channel_ptr _channel;
  JSON_RPC_Object_var _request;
  std::string _events;
};

class Recording_Creator : public JSON_RPC_Params_Handler_Creator {
public:
  YAJL_Handler* create(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var request) override {
    // Stands in for running out of memory: a null handler with errno set to ENOMEM, which the
    // caller should see as an internal error.
    if (fail_create) {
      errno = ENOMEM;
      return nullptr;
    }
    return new Recording_Handler(*this, channel, request);
  }

  // Returns a copy, so a test can look through the records without holding the lock.
  std::vector<Handler_Record> records() const {
    std::lock_guard<std::mutex> guard(lock);
    return _records;
  }
  void add(const Handler_Record& r) {
    std::lock_guard<std::mutex> guard(lock);
    _records.push_back(r);
  }

  bool reply = true;  // answer from the destructor
  bool fail_create = false;

private:
  mutable std::mutex lock;
  std::vector<Handler_Record> _records;
};

// Defined down here because it needs the full Recording_Creator. By now the dispatcher has settled
// the request: its type is TYPE_REQUEST or TYPE_NOTIFY for a valid call and TYPE_NONE when the
// text broke off or the call was invalid. The record is added in every case, the reply is sent
// only for a request.
Recording_Handler::~Recording_Handler() {
  const JSON_RPC_Request& r = static_cast<const JSON_RPC_Request&>(*_request);
  _creator.add(Handler_Record{_events, r.type(), r.id(), r.method()});
  // The channel is held as a JSON_RPC_Channel_var only for the time of the answer, and it must be
  // checked for null because the requester may have left in the meantime.
  JSON_RPC_Channel_var channel(_channel);
  if (_creator.reply && !channel.null() && r.type() == JSON_RPC_Object::TYPE_REQUEST) {
    JSON_RPC_Response* resp = new JSON_RPC_Response(r);
    resp->result(_events);
    channel->send(JSON_RPC_Object_var(resp));
  }
}

class JSON_RPC_Dispatcher_Test : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(0, dispatcher.add_route("echo", &echo));
    ASSERT_EQ(0, dispatcher.add_route("record", &recorder));
    // The requester variable holds the channel; the plain pointer is kept beside it for the calls
    // that only the memory channel has.
    memory = new JSON_RPC_Memory_Channel;
    requester = JSON_RPC_Channel_var(memory);
  }
  // Ends the worker threads while the fixture's members still exist.
  void TearDown() override { echo.fini(); }

  // The wire form of what the requester got for the text ("" for nothing).
  std::string run(const std::string& text) {
    memory->clear();
    // The result is read right after this call, even for "echo" with its worker threads, so the
    // tests depend on handle_text returning only when the replies are out.
    dispatcher.handle_text(text.data(), text.size(), requester);
    return delivered();
  }
  std::string delivered() const {
    EXPECT_LE(memory->size(), 1u);  // one delivery per text
    // With nothing delivered, object(0) gives an empty variable, which becomes "" below.
    JSON_RPC_Object_var o = memory->object(0);
    return o.get() == nullptr ? std::string() : o->to_string();
  }

  Echo_Handler echo;
  Recording_Creator recorder;
  JSON_RPC_Dispatcher dispatcher;
  JSON_RPC_Memory_Channel* memory = nullptr;
  JSON_RPC_Channel_var requester;
};

TEST_F(JSON_RPC_Dispatcher_Test, RoutesToThreadHandler) {
  // Expected texts list members by name (id, jsonrpc, result), because nlohmann::json keeps object
  // keys sorted, whatever order the call used.
  EXPECT_EQ(R"({"id":1,"jsonrpc":"2.0","result":{"method":"echo","params":{"a":[1,-2,2.5,"x",true,null]}}})",
            run(R"({"jsonrpc":"2.0","method":"echo","params":{"a":[1,-2,2.5,"x",true,null]},"id":1})"));
}

TEST_F(JSON_RPC_Dispatcher_Test, RoutesParamsToHandlerAsEvents) {
  // Events keep the order and spelling of the text: b comes before a, and 2.50 keeps its last
  // zero, which a number converted to double would lose.
  EXPECT_EQ(R"({"id":"r","jsonrpc":"2.0","result":"{ kb \"x ka [ #1 #2.50 t n ] }"})",
            run(R"({"jsonrpc":"2.0","method":"record","params":{"b":"x","a":[1,2.50,true,null]},"id":"r"})"));
  std::vector<Handler_Record> r = recorder.records();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(JSON_RPC_Object::TYPE_REQUEST, r[0].type);
  EXPECT_EQ("record", r[0].method);
}

// Members come in any order: params before the method are buffered and
// replayed, an id after the params still reaches the handler's request.
TEST_F(JSON_RPC_Dispatcher_Test, MemberOrderDoesNotMatter) {
  // A string is recorded with its leading quote only, so params "p" give "p with no closing quote.
  // The last case has no params: a handler is still created and answers with an empty event list.
  struct Case {
    const char* text;
    const char* reply;
  } cases[] = {
      {R"({"params":{"b":[1,{"c":null}]},"id":7,"jsonrpc":"2.0","method":"record"})",
       R"({"id":7,"jsonrpc":"2.0","result":"{ kb [ #1 { kc n } ] }"})"},
      {R"({"method":"record","params":"p","id":8,"jsonrpc":"2.0"})",
       R"({"id":8,"jsonrpc":"2.0","result":"\"p"})"},
      {R"({"id":9,"params":[3],"method":"echo","jsonrpc":"2.0"})",
       R"({"id":9,"jsonrpc":"2.0","result":{"method":"echo","params":[3]}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"record"})", R"({"id":10,"jsonrpc":"2.0","result":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply, run(c.text)) << c.text;
}

TEST_F(JSON_RPC_Dispatcher_Test, NotifiesGetNoSuccessReply) {
  EXPECT_EQ("", run(R"({"jsonrpc":"2.0","method":"record","params":{"a":1}})"));
  std::vector<Handler_Record> r = recorder.records();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(JSON_RPC_Object::TYPE_NOTIFY, r[0].type);
  EXPECT_EQ("", run(R"({"jsonrpc":"2.0","method":"echo","params":{"a":1}})"));
  // An unknown method is an error only for a caller that waits for a reply; as a notify it stays
  // silent.
  EXPECT_EQ("", run(R"({"jsonrpc":"2.0","method":"nothing"})"));
}

TEST_F(JSON_RPC_Dispatcher_Test, StandardErrors) {
  // The id is returned where a usable one was read, as in the wrong version (1) and the repeated
  // method (2). It is null for each parse error, even when an id stood in the text, and for an id
  // that is an object. An empty text is a parse error, whereas "[]" is well-formed JSON and
  // therefore an invalid request.
  struct Case {
    const char* text;
    const char* reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"echo","id":1)",
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc" 1})", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","method":"echo","id":1})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":1,"params":"bar"})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"echo","id":{"a":1}})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"echo","method":"echo","id":2})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":2,"jsonrpc":"2.0"})"},
      {R"("text")", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"[]", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"nothing","id":"x"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"x","jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply, run(c.text)) << c.text;
}

TEST_F(JSON_RPC_Dispatcher_Test, BatchIsAnsweredByArrayInCallOrder) {
  // Six elements give five replies, as the valid notify has none. {"foo":"boo"} has no id either,
  // but it is no valid call and so gets an error with id null. The element [1,[2]] counts as one
  // bad call, not as a batch of its own.
  EXPECT_EQ(
      R"([{"id":1,"jsonrpc":"2.0","result":{"method":"echo","params":null}},)"
      R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"},)"
      R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"},)"
      R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"},)"
      R"({"id":5,"jsonrpc":"2.0","result":"[ #1 ]"}])",
      run(R"([{"jsonrpc":"2.0","method":"echo","id":1},{"jsonrpc":"2.0","method":"echo"},)"
          R"({"jsonrpc":"2.0","method":"nothing","id":3},{"foo":"boo"},[1,[2]],)"
          R"({"jsonrpc":"2.0","method":"record","params":[1],"id":5}])"));
  EXPECT_EQ(R"([{"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"}])", run("[1]"));
  // A batch of notifies delivers nothing at all, not an empty array.
  EXPECT_EQ("", run(R"([{"jsonrpc":"2.0","method":"echo"},{"jsonrpc":"2.0","method":"record"}])"));
}

// Calls already handled when the text turns out malformed keep their replies.
TEST_F(JSON_RPC_Dispatcher_Test, MalformedBatchKeepsRepliesOfCallsHandled) {
  EXPECT_EQ(R"([{"id":1,"jsonrpc":"2.0","result":{"method":"echo","params":null}},)"
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"}])",
            run(R"([{"jsonrpc":"2.0","method":"echo","id":1},{"jsonrpc":"2.0","method"])"));
  // The first object is a complete call and has been dispatched before the second one shows up.
  // With its reply and the parse error there are two results, so an array is sent although the
  // text was no batch.
  EXPECT_EQ(R"([{"id":1,"jsonrpc":"2.0","result":{"method":"echo","params":null}},)"
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"}])",
            run(R"({"jsonrpc":"2.0","method":"echo","id":1} {})"));
}

TEST_F(JSON_RPC_Dispatcher_Test, ChunksSplitAtEveryByteGiveTheSameReplies) {
  // The texts put a cut in awkward places: inside escapes and a number with an exponent, inside
  // params buffered before their method (with 2^64, one more than 64 unsigned bits hold), inside a
  // batch, and in a text that ends too early.
  const std::string texts[] = {
      R"({"jsonrpc":"2.0","method":"record","params":{"s":"a\u00e9\"b","n":-12.5e-3,"l":[true,false,null]},"id":"\u0041"})",
      R"({"params":{"x":[18446744073709551616]},"jsonrpc":"2.0","id":1,"method":"record"})",
      R"([{"jsonrpc":"2.0","method":"echo","params":{"k":[1,2]},"id":1},{"jsonrpc":"2.0","method":"x","id":2}])",
      R"({"jsonrpc":"2.0","method":"echo","params":{"a":1}, "id":1)",
  };
  for (const std::string& text : texts) {
    const std::string whole = run(text);
    ASSERT_NE("", whole);
    // Both ends are included, so the first or the second chunk is empty once per text.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      memory->clear();
      {
        JSON_RPC_Session s(dispatcher, requester);
        s.parse(text.data(), cut);
        s.parse(text.data() + cut, text.size() - cut);
        s.complete();
        // "echo" answers from a worker thread. Without the wait the session could be destroyed
        // first, and a requester that has left gets no reply.
        ASSERT_TRUE(s.wait());
      }
      EXPECT_EQ(whole, delivered()) << text << " cut at " << cut;
    }
    memory->clear();
    {
      JSON_RPC_Session s(dispatcher, requester);
      // Each byte comes from the same loop variable, so the parser can't count on an earlier chunk
      // still being there when the next one arrives.
      for (char ch : text) s.parse(&ch, 1);
      s.complete();
      ASSERT_TRUE(s.wait());
    }
    EXPECT_EQ(whole, delivered()) << text << " byte by byte";
  }
}

TEST_F(JSON_RPC_Dispatcher_Test, CancelledParamsStillEndInHandlerDestruction) {
  const std::string text = R"({"jsonrpc":"2.0","method":"record","params":{"a":1,"stop":2,"b":3},"id":4})";
  // The handler gives up at "stop" and sees neither 2 nor b. The rest of the text is still parsed,
  // which is how the id behind the params reaches the reply.
  EXPECT_EQ(R"({"id":4,"jsonrpc":"2.0","result":"{ ka #1 kstop"})", run(text));
  ASSERT_EQ(1u, recorder.records().size());
  EXPECT_EQ(JSON_RPC_Object::TYPE_REQUEST, recorder.records()[0].type);

  // A handler that gives no answer of its own: the framework tells the caller.
  recorder.reply = false;
  EXPECT_EQ(R"({"error":{"code":-32602,"message":"Invalid params"},"id":4,"jsonrpc":"2.0"})", run(text));
  // The count includes the first run: each run destroyed exactly one handler.
  EXPECT_EQ(2u, recorder.records().size());
}

TEST_F(JSON_RPC_Dispatcher_Test, TextBreakingOffDestroysHandlerAsNoCall) {
  const std::string text = R"({"jsonrpc":"2.0","method":"record","id":5,"params":{"a":[1)";
  // The id 5 was already read, but a text that breaks off makes no call, so the error has id null
  // and the handler must not answer.
  EXPECT_EQ(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})", run(text));
  std::vector<Handler_Record> r = recorder.records();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("{ ka [ #1", r[0].events);
  EXPECT_EQ(JSON_RPC_Object::TYPE_NONE, r[0].type);

  // Requester gone before the text ended: handler destroyed, nothing delivered.
  memory->clear();
  {
    JSON_RPC_Session s(dispatcher, requester);
    s.parse(text.data(), text.size());
    // Still the one record of the run above: without complete() more text could follow, so the new
    // handler is alive. Leaving the block destroys the session and with it the handler.
    EXPECT_EQ(1u, recorder.records().size());
  }
  EXPECT_EQ(2u, recorder.records().size());
  EXPECT_EQ(0u, memory->size());
}

TEST_F(JSON_RPC_Dispatcher_Test, InvalidCallStillDestroysItsHandler) {
  // "jsonrpc" is missing, which is certain only at the end of the object, after the handler has
  // taken the params. TYPE_NONE keeps the handler from answering, so the caller gets the one
  // error.
  EXPECT_EQ(R"({"error":{"code":-32600,"message":"Invalid Request"},"id":6,"jsonrpc":"2.0"})",
            run(R"({"method":"record","params":[1],"id":6})"));
  ASSERT_EQ(1u, recorder.records().size());
  EXPECT_EQ(JSON_RPC_Object::TYPE_NONE, recorder.records()[0].type);
}

TEST_F(JSON_RPC_Dispatcher_Test, CreatorOutOfMemoryIsInternalError) {
  recorder.fail_create = true;
  EXPECT_EQ(R"({"error":{"code":-32603,"message":"Internal error"},"id":1,"jsonrpc":"2.0"})",
            run(R"({"jsonrpc":"2.0","method":"record","params":[1],"id":1})"));
}

TEST_F(JSON_RPC_Dispatcher_Test, RoutesCanBeRemoved) {
  // SetUp has added "echo" already. A second route under the same name is refused, as is removing
  // a name that is no longer there.
  EXPECT_EQ(-1, dispatcher.add_route("echo", &echo));
  EXPECT_EQ(0, dispatcher.remove_route("echo"));
  EXPECT_EQ(-1, dispatcher.remove_route("echo"));
  EXPECT_EQ(R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})",
            run(R"({"jsonrpc":"2.0","method":"echo","id":1})"));
}

// A handler answering twice: only the first reply counts.
class Twice_Handler : public JSON_RPC_Thread_Handler {
protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override {
    const JSON_RPC_Request& r = static_cast<const JSON_RPC_Request&>(*obj);
    // The first reply is accepted with 0. The error sent after it must be refused and must not
    // reach the requester.
    EXPECT_EQ(0, channel->send(JSON_RPC_Object_var(new JSON_RPC_Response(r.id(), 1))));
    second = channel->send_error(JSON_RPC_E_INTERNAL_ERROR, r.id(), nullptr, nullptr);
    return 0;
  }

public:
  int second = 0;
};

TEST_F(JSON_RPC_Dispatcher_Test, EveryCallGetsAtMostOneReply) {
  Twice_Handler twice;
  ASSERT_EQ(0, dispatcher.add_route("twice", &twice));
  EXPECT_EQ(R"({"id":1,"jsonrpc":"2.0","result":1})", run(R"({"jsonrpc":"2.0","method":"twice","id":1})"));
  EXPECT_EQ(-1, twice.second);
  // The handler is local to this test, so its threads have to end before it goes out of scope.
  twice.fini();
}

}  // namespace

namespace {

// Gives depth nested empty arrays: nested(3) is [[[]]].
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// Nesting and batch length are checked as the text streams, before any value
// is built: a text past either ends with -32600 naming the limit, and what
// was complete before keeps its reply.
TEST_F(JSON_RPC_Dispatcher_Test, LimitsEndTheTextWithAClearError) {
  // At most 8 levels of nesting and 3 calls in a batch.
  dispatcher.limits(8, 3);
  const std::string deep_error =
      R"({"error":{"code":-32600,"message":"Invalid Request: JSON nested deeper than 8 levels"},"id":null,"jsonrpc":"2.0"})";
  const std::string batch_error =
      R"({"error":{"code":-32600,"message":"Invalid Request: batch of more than 3 calls"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    const char* what;
    std::string text;
    std::string reply;
  };
  const std::string call = R"({"jsonrpc":"2.0","method":"echo","id":1})";
  // The object of the call is itself a level: nested(7) in it makes 8 and passes, nested(9) makes
  // 10 and fails. Member x is no part of a call, yet its nesting counts too. The error has id null
  // even where the id was read. In the batch of four the first three calls keep their replies and
  // the fourth turns into the error.
  const Case cases[] = {
      {"deep params", R"({"jsonrpc":"2.0","method":"echo","id":1,"params":)" + nested(100000) + "}", deep_error},
      {"deep params of a notify", R"({"jsonrpc":"2.0","method":"echo","params":)" + nested(100000) + "}", deep_error},
      {"deep params before the method", R"({"jsonrpc":"2.0","id":1,"params":)" + nested(100000) + R"(,"method":"echo"})",
       deep_error},
      {"deep skipped member", R"({"jsonrpc":"2.0","method":"echo","id":1,"x":)" + nested(9) + "}", deep_error},
      {"deep params after a call of the batch", "[" + call + R"(,{"jsonrpc":"2.0","method":"echo","id":2,"params":)" +
                                                   nested(100) + "}]",
       R"([{"id":1,"jsonrpc":"2.0","result":{"method":"echo","params":null}},)" + deep_error + "]"},
      {"a batch one call too long", "[" + call + "," + call + "," + call + "," + call + "]",
       "[" + std::string(R"({"id":1,"jsonrpc":"2.0","result":{"method":"echo","params":null}},)") +
           R"({"id":1,"jsonrpc":"2.0","result":{"method":"echo","params":null}},)" +
           R"({"id":1,"jsonrpc":"2.0","result":{"method":"echo","params":null}},)" + batch_error + "]"},
      {"params at the limit", R"({"jsonrpc":"2.0","method":"echo","id":1,"params":)" + nested(7) + "}",
       R"({"id":1,"jsonrpc":"2.0","result":{"method":"echo","params":)" + nested(7) + "}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply, run(c.text)) << c.what;
}

// The done callback comes once, after the replies went out, also when a
// handler thread ends the text; a requester can wait for it alone.
TEST_F(JSON_RPC_Dispatcher_Test, DoneIsCalledOnceAfterDelivery) {
  // One text for each way to end: a request, a notify without a reply, a malformed text and a
  // batch that uses both kinds of handler.
  for (const std::string& text : {std::string(R"({"jsonrpc":"2.0","method":"echo","id":1})"),
                                 std::string(R"({"jsonrpc":"2.0","method":"echo"})"), std::string("{"),
                                 std::string(R"([{"jsonrpc":"2.0","method":"echo","id":1},)"
                                             R"({"jsonrpc":"2.0","method":"record","id":2,"params":[1]}])")}) {
    memory->clear();
    std::mutex lock;
    std::condition_variable cv;
    int calls = 0;
    size_t seen = 0;
    {
      JSON_RPC_Session session(dispatcher, requester);
      // Set before the first parse, so that it can't be missed. It may run on a handler thread,
      // hence the lock around calls and seen.
      session.on_done([&] {
        std::lock_guard<std::mutex> guard(lock);
        ++calls;
        // Taken inside the callback and compared with the final size below. A reply delivered
        // after the callback would make the two differ.
        seen = memory->size();
        cv.notify_all();
      });
      session.parse(text.data(), text.size());
      session.complete();
      std::unique_lock<std::mutex> guard(lock);
      // The condition also covers a callback that ran before this wait began.
      cv.wait(guard, [&] { return calls > 0; });
      EXPECT_TRUE(session.wait());
    }
    EXPECT_EQ(1, calls) << text;
    // For the lone notify both sizes are 0: the callback comes even when there is nothing to
    // deliver.
    EXPECT_EQ(memory->size(), seen) << text;
  }
}

// The measures the front takes of a whole text before dispatching it.
TEST(JSON_Depth, MeasuresNestingAndBatchLengthOutsideStrings) {
  struct Case {
    std::string text;
    size_t depth;  // limit 8
    size_t batch;  // limit 3
  };
  // Measuring stops one past the limit, so 100 levels give 9 and six elements give 4. The batch
  // length counts only the elements of an outermost array, so {"a":[1,2,3,4]} gives 0. In the case
  // with quotes the array holds two strings, whose brackets, commas and escaped quote are ignored.
  // An array that is never closed is still measured.
  const Case cases[] = {
      {"", 0, 0},
      {"{}", 1, 0},
      {"[]", 1, 0},
      {" [ ] ", 1, 0},
      {"[1]", 1, 1},
      {"[{\"a\":[1,2,3]},{}]", 3, 2},
      {"[\"],[,,\",\"\\\"]\"]", 1, 2},
      {"[1,2,3]", 1, 3},
      {"[1,2,3,4,5,6]", 1, 4},
      {"[[1,2],[3,4],[5,6],[7]]", 2, 4},
      {"{\"a\":[1,2,3,4]}", 2, 0},
      {std::string(100, '[') + std::string(100, ']'), 9, 1},
      {"[\"" + std::string(100, '[') + "\"]", 1, 1},
      {"[1,2", 1, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.depth, json_depth(c.text.data(), c.text.size(), 8)) << c.text;
    EXPECT_EQ(c.batch, json_array_length(c.text.data(), c.text.size(), 3)) << c.text;
  }
}
