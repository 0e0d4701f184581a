// Reading a JSON-RPC text: the session's parser takes yajl's events as the
// chunks arrive, tells calls from batches, enforces the depth and batch
// limits, and follows each call's members and params to its end, when
// json_rpc_call_router.cpp hands it to its handler.
#include "jsonrpc/json_rpc_dispatcher.h"

#include "jsonrpc/json_rpc_call_router.h"
#include "jsonrpc/json_rpc_call_state.h"
#include "jsonrpc/json_rpc_exchange.h"
#include "jsonrpc/json_rpc_object.h"
#include "jsonrpc/json_rpc_param_events.h"
#include "jsonrpc/json_rpc_route_table.h"
#include "runtime/utf8_text.h"
#include "runtime/yajl_handler.h"

#include <ace/Log_Msg.h>

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

using namespace json_rpc_detail;

class JSON_RPC_Session::Parser {
public:
  // The routes are held by reference, so the dispatcher must outlive the parser, while the limits
  // are copied and stay fixed for the whole text.
  Parser(JSON_RPC_Dispatcher& dispatcher, const JSON_RPC_Channel_var& requester)
      : _routes(dispatcher.routes()),
        _max_depth(dispatcher.max_depth()),
        _max_batch(dispatcher.max_batch()),
        _ex(std::make_shared<Exchange>(requester)) {
    // yajl hands this pointer back to the callbacks as their context. A failed allocation leaves
    // _yajl null, which parse() and complete() answer with an internal error.
    _yajl.reset(yajl_alloc(&callbacks, nullptr, this));
  }

  ~Parser() {
    // After end_text() no call is open, so this is needed only when the text was neither completed
    // nor refused.
    if (!_ended) {
      // The requester left in the middle of the text.
      drop_call();
      _ended = true;
    }
    _ex->abandon();
    _slots.clear();  // handlers still running now see a null channel
  }

  int parse(const char* text, size_t len) {
    if (_ended) return -1;
    if (_yajl == nullptr) {
      end_text(JSON_RPC_E_INTERNAL_ERROR);
      return -1;
    }
    _surrogates.scan(text, len);
    yajl_status st = yajl_parse(_yajl.get(), reinterpret_cast<const unsigned char*>(text), len);
    if (st != yajl_status_ok) {
      failed(st);
      return -1;
    }
    return 0;
  }

  // A good text is closed only here, not by its last bracket. Later calls just return the recorded
  // outcome and do not end the text twice.
  int complete() {
    if (_ended) return _failed ? -1 : 0;
    if (_yajl == nullptr) {
      end_text(JSON_RPC_E_INTERNAL_ERROR);
      return -1;
    }
    yajl_status st = yajl_complete_parse(_yajl.get());
    if (st != yajl_status_ok) {
      failed(st);
      return -1;
    }
    end_text(0);
    return 0;
  }

  bool wait(const ACE_Time_Value* timeout) { return _ex->wait(timeout); }

  void on_done(std::function<void()> done) { _ex->on_done(std::move(done)); }

  // One parse event from yajl. Never throws; false stops the parse.
  int event(Event_Kind k, const char* s, size_t n, bool b) {
    // Checked before anything is built: a value nested without bound would
    // overflow the stack of whatever walks it recursively later.
    if (k == EV_START_MAP || k == EV_START_ARRAY) {
      if (++_depth > _max_depth) {
        _limit_error = "Invalid Request: JSON nested deeper than " + std::to_string(_max_depth) + " levels";
        return 0;
      }
    } else if ((k == EV_END_MAP || k == EV_END_ARRAY) && _depth > 0) {
      --_depth;
    }
    try {
      if (k == EV_STRING || k == EV_MAP_KEY) unpaired_surrogate(s, n);
      event_i(k, s, n, b);
      return 1;
    } catch (const Limit_Reached&) {
      return 0;
    } catch (const std::exception& e) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC text dropped: %C\n"), e.what()));
    }
    _internal_error = true;
    return 0;
  }

  static const yajl_callbacks callbacks;

private:
  struct Limit_Reached {};

  void event_i(Event_Kind k, const char* s, size_t n, bool b) {
    const bool start = k == EV_START_MAP || k == EV_START_ARRAY;
    const bool end = k == EV_END_MAP || k == EV_END_ARRAY;
    // Tested before the current call, since the skipped value may be a member of that call; its
    // inner names and brackets must not be taken for the call's own.
    if (_skip > 0) {
      if (start) ++_skip;
      if (end) --_skip;
      return;
    }
    if (_call && _call->params_open) {
      feed_params(k, s, n, b);
      return;
    }
    if (_call) {
      call_event(k, s, n, b);
      return;
    }
    // The first event settles the form of the text: an object is a single call, an array a batch,
    // and a scalar an invalid call.
    if (!_started) {
      _started = true;
      if (k == EV_START_MAP) {
        begin_call();
      } else if (k == EV_START_ARRAY) {
        _batch = true;
      } else {
        invalid_element();
      }
      return;
    }
    if (_batch && !_batch_closed) {
      if (k == EV_END_ARRAY) {
        _batch_closed = true;
        if (_batch_count == 0) {
          // An empty batch is one invalid call, answered by a single object.
          _batch = false;
          invalid_element();
        }
        return;
      }
      // Counts invalid elements as well. With a limit of 2, the third element stops the parse,
      // while the first two have already been handled.
      if (++_batch_count > _max_batch) {
        _limit_error = "Invalid Request: batch of more than " + std::to_string(_max_batch) + " calls";
        throw Limit_Reached();
      }
      if (k == EV_START_MAP) {
        begin_call();
        return;
      }
      invalid_element();
      // For the element [1,[2]] the count goes from 1 to 2 at the inner bracket, then back to 1
      // and 0, after which the next element is read.
      if (start) _skip = 1;
    }
  }

  // _call is set last, so an exception on the way leaves no half-made call to be fed or dropped.
  void begin_call() {
    std::unique_ptr<Call_State> c(new Call_State);
    c->index = _ex->add_call();
    c->slot = JSON_RPC_Channel_var(new Reply_Slot(_ex, c->index));
    _slots.push_back(c->slot);
    _call = std::move(c);
  }

  // A batch element or text that is no call at all.
  void invalid_element() {
    // Takes an index like a real call, so the error has its own place among the replies. No
    // handler will finish it, so it is ended right here.
    size_t index = _ex->add_call();
    JSON_RPC_Channel_var slot(new Reply_Slot(_ex, index));
    _slots.push_back(slot);
    slot->send_error(JSON_RPC_E_INVALID_REQUEST, nlohmann::json(), nullptr, nlohmann::json());
    slot->end_request();
  }

  void call_event(Event_Kind k, const char* s, size_t n, bool b) {
    Call_State& c = *_call;
    const bool start = k == EV_START_MAP || k == EV_START_ARRAY;
    if (k == EV_MAP_KEY) {
      c.key.assign(s, n);
      // A repeated name marks the call as duplicate even if both values agree; names other than
      // these four may repeat freely.
      bool* seen = c.key == "jsonrpc"  ? &c.seen_jsonrpc
                   : c.key == "method" ? &c.seen_method
                   : c.key == "id"     ? &c.seen_id
                   : c.key == "params" ? &c.seen_params
                                       : nullptr;
      if (seen != nullptr) {
        if (*seen) c.duplicate = true;
        *seen = true;
      }
      return;
    }
    // Only the call's own closing brace gets here, because those of nested values are used up by
    // the skip count or by feed_params().
    if (k == EV_END_MAP) {
      finish_call();
      return;
    }
    if (c.key == "params") {
      begin_params();
      feed_params(k, s, n, b);
      return;
    }
    if (c.key == "jsonrpc") {
      // The version must be the string "2.0"; the number 2.0 does not pass.
      c.jsonrpc_ok = k == EV_STRING && n == 3 && std::string(s, n) == "2.0";
    } else if (c.key == "method") {
      c.method_ok = k == EV_STRING;
      if (c.method_ok) {
        c.method.assign(s, n);
        // Looked up at once, so that params following the method can be directed while they are
        // being read.
        c.route = _routes.find(c.method);
      }
    } else if (c.key == "id") {
      c.id_ok = true;
      if (k == EV_STRING) {
        c.id = std::string(s, n);
      } else if (k == EV_NUMBER) {
        // Caught here so that a number such as 1e999 spoils only this call's id; in event() the
        // exception would end the whole text.
        try {
          c.id = nlohmann::json::parse(s, s + n);
        } catch (const nlohmann::json::exception&) {
          c.id_ok = false;  // a number the library cannot hold
        }
      } else if (k == EV_NULL) {
        c.id = nlohmann::json();
      } else {
        c.id_ok = false;
      }
    }
    // Reached by unknown members and by a version, method or id that is a container. Scalars are a
    // single event and leave nothing to skip.
    if (start) _skip = 1;
  }

  // Picks where the params go: the handler when the method is known and
  // routed to a creator, a buffer while the method is still unknown.
  void begin_params() {
    Call_State& c = *_call;
    c.params_open = true;
    c.params_nest = 0;
    if (c.mode != PM_NONE) {
      c.mode = PM_SKIP;  // a second "params": the call is invalid anyway
    } else if (!c.seen_method) {
      // The method may still follow, so the events are kept until it is known.
      c.mode = PM_RECORD;
    } else if (!c.method_ok || c.duplicate) {
      c.mode = PM_SKIP;
    } else if (c.route.creator != nullptr) {
      // The handler is created before the first params event, since feed_params() forwards that
      // event to it right after this.
      c.mode = create_handler(c) ? PM_HANDLER : PM_SKIP;
    } else if (c.route.handler != nullptr) {
      c.mode = PM_BUILD;
    } else {
      c.mode = PM_SKIP;
    }
  }

  // Nesting is counted even when the events are discarded, as that is how the end of the params is
  // found. For [1,{"a":2}] it runs 1, 1, 2, 2, 2, 1, 0, and the last closes them; a scalar leaves
  // it at 0 and closes them at once.
  void feed_params(Event_Kind k, const char* s, size_t n, bool b) {
    Call_State& c = *_call;
    if (k == EV_START_MAP || k == EV_START_ARRAY) ++c.params_nest;
    if (k == EV_END_MAP || k == EV_END_ARRAY) --c.params_nest;
    switch (c.mode) {
      case PM_HANDLER:
        // After the handler refuses an event it gets no more of them, but reading goes on, so the
        // rest of the text is still parsed.
        if (!c.cancelled && !forward(*c.handler, k, s, n, b)) c.cancelled = true;
        break;
      case PM_BUILD:
        if (!c.params_bad && !forward(c.builder, k, s, n, b)) c.params_bad = true;
        break;
      case PM_RECORD:
        // Events without text carry a null pointer, from which a string must not be built.
        c.recorded.push_back(Event{k, b, std::string(s != nullptr ? s : "", n)});
        break;
      case PM_NONE:
      case PM_SKIP:
        break;
    }
    if (c.params_nest == 0) c.params_open = false;
  }

  void finish_call() {
    JSON_RPC_Channel_var slot = _call->slot;
    // _call is still set while this runs, so if it throws, drop_call() can close the call. On
    // false the request is not ended here.
    const bool ended = dispatch_call(*_call);
    _call.reset();
    if (ended) slot->end_request();
  }

  // A call whose text broke off: its handler learns it was no valid call.
  void drop_call() {
    if (!_call) return;
    destroy_handler(*_call, JSON_RPC_Object::TYPE_NONE);
    // The copy keeps the channel at hand after the call's state is gone.
    JSON_RPC_Channel_var slot = _call->slot;
    _call.reset();
    slot->end_request();
  }

  // A string that held a surrogate escape without its pair is handed on
  // with the bytes of a surrogate in front, as yajl hands on a lone low
  // one: no UTF-8 text holds them, so whoever checks the text refuses it,
  // naming its member, instead of reading yajl's "?" or a made-up character.
  void unpaired_surrogate(const char*& s, size_t& n) {
    const size_t at = _strings_seen++;
    const std::vector<size_t>& bad = _surrogates.unpaired();
    while (_next_unpaired < bad.size() && bad[_next_unpaired] < at) ++_next_unpaired;
    if (_next_unpaired == bad.size() || bad[_next_unpaired] != at) return;
    _marked.assign("\xed\xa0\x80").append(s != nullptr ? s : "", n);
    s = _marked.data();
    n = _marked.size();
  }

  void failed(yajl_status st) {
    // A limit stops yajl through a callback, which it reports as a cancelled parse and not as a
    // syntax error, so the cause is taken from our own fields.
    if (!_limit_error.empty()) {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("(%t) %N:%l: JSON-RPC text refused: %C\n"), _limit_error.c_str()));
      end_text(JSON_RPC_E_INVALID_REQUEST, _limit_error.c_str());
      return;
    }
    if (!_internal_error && st == yajl_status_error) {
      unsigned char* msg = yajl_get_error(_yajl.get(), 0, nullptr, 0);
      std::string text(msg != nullptr ? reinterpret_cast<const char*>(msg) : "?");
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("(%t) %N:%l: malformed JSON-RPC text: %C\n"), text.c_str()));
      // yajl allocates the message, and it must be given back through yajl's own function.
      if (msg != nullptr) yajl_free_error(_yajl.get(), msg);
    }
    end_text(_internal_error ? JSON_RPC_E_INTERNAL_ERROR : JSON_RPC_E_PARSE_ERROR);
  }

  // code 0: the text ended well.
  void end_text(int code, const char* message = nullptr) {
    // Set before anything else, so the parser counts as ended even if a later step fails.
    _ended = true;
    _failed = code != 0;
    drop_call();
    JSON_RPC_Object_var tail;
    if (code != 0) {
      JSON_RPC_Error* e = new (std::nothrow)
          JSON_RPC_Error(code, nlohmann::json(), message != nullptr ? message : JSON_RPC_Error::default_message(code));
      tail = JSON_RPC_Object_var(e);
    }
    // Comes after drop_call(), so the call that was being read is closed before the exchange
    // learns that the text is over. The tail is null for a good end, and also when the error could
    // not be allocated.
    _ex->end_text(_batch, tail);
  }

  JSON_RPC_Dispatcher::Routes& _routes;
  const size_t _max_depth;
  const size_t _max_batch;
  size_t _depth = 0;        // open arrays and objects of the text
  std::string _limit_error; // set when a limit stopped the parse
  std::shared_ptr<Exchange> _ex;
  auto_yajl_handle _yajl;
  std::vector<JSON_RPC_Channel_var> _slots;  // the only strong pointers to the calls' channels
  std::unique_ptr<Call_State> _call;         // the call being read
  int _skip = 0;                             // open containers of a value being skipped
  bool _started = false;
  bool _batch = false;
  bool _batch_closed = false;
  size_t _batch_count = 0;
  bool _internal_error = false;
  bool _ended = false;
  bool _failed = false;
  Surrogate_Escape_Scanner _surrogates;
  size_t _strings_seen = 0;    // strings and member names yajl reported
  size_t _next_unpaired = 0;   // into _surrogates.unpaired()
  std::string _marked;         // the text of the string being reported
};

namespace {
// The context is the pointer given to yajl_alloc(), so it must be cast back to exactly this type.
JSON_RPC_Session::Parser* parser(void* ctx) { return static_cast<JSON_RPC_Session::Parser*>(ctx); }
int cb_null(void* ctx) { return parser(ctx)->event(EV_NULL, nullptr, 0, false); }
int cb_boolean(void* ctx, int b) { return parser(ctx)->event(EV_BOOLEAN, nullptr, 0, b != 0); }
int cb_number(void* ctx, const char* s, size_t n) { return parser(ctx)->event(EV_NUMBER, s, n, false); }
int cb_string(void* ctx, const unsigned char* s, size_t n) {
  return parser(ctx)->event(EV_STRING, reinterpret_cast<const char*>(s), n, false);
}
int cb_start_map(void* ctx) { return parser(ctx)->event(EV_START_MAP, nullptr, 0, false); }
int cb_map_key(void* ctx, const unsigned char* s, size_t n) {
  return parser(ctx)->event(EV_MAP_KEY, reinterpret_cast<const char*>(s), n, false);
}
int cb_end_map(void* ctx) { return parser(ctx)->event(EV_END_MAP, nullptr, 0, false); }
int cb_start_array(void* ctx) { return parser(ctx)->event(EV_START_ARRAY, nullptr, 0, false); }
int cb_end_array(void* ctx) { return parser(ctx)->event(EV_END_ARRAY, nullptr, 0, false); }
}  // namespace

// The two null entries are the integer and double callbacks. With the number callback set, yajl
// passes numbers as their original text, so no digits are lost before a handler or the JSON
// library reads them.
const yajl_callbacks JSON_RPC_Session::Parser::callbacks = {
    cb_null, cb_boolean, nullptr, nullptr, cb_number, cb_string, cb_start_map, cb_map_key, cb_end_map,
    cb_start_array, cb_end_array};

// One session reads one text: its parser cannot be restarted after the end, so the next text needs
// a new session.
JSON_RPC_Session::JSON_RPC_Session(JSON_RPC_Dispatcher& dispatcher, JSON_RPC_Channel_var requester)
    : _parser(new Parser(dispatcher, requester)) {}

JSON_RPC_Session::~JSON_RPC_Session() = default;

int JSON_RPC_Session::parse(const char* text, size_t len) { return _parser->parse(text, len); }

int JSON_RPC_Session::complete() { return _parser->complete(); }

bool JSON_RPC_Session::wait(const ACE_Time_Value* timeout) { return _parser->wait(timeout); }

void JSON_RPC_Session::on_done(std::function<void()> done) { _parser->on_done(std::move(done)); }
