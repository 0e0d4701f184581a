#include "jsonrpc/json_rpc_dispatcher.h"

#include "jsonrpc/json_rpc_handler.h"
#include "jsonrpc/json_rpc_object.h"
#include "runtime/yajl_handler.h"

#include <ace/Log_Msg.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace {

struct Route {
  JSON_RPC_Thread_Handler* handler = nullptr;
  JSON_RPC_Params_Handler_Creator* creator = nullptr;
};

}  // namespace

class JSON_RPC_Dispatcher::Routes {
public:
  Route find(const std::string& method) const {
    std::shared_lock<std::shared_mutex> guard(_lock);
    auto it = _map.find(method);
    return it == _map.end() ? Route() : it->second;
  }

  int add(const std::string& method, const Route& r) {
    std::unique_lock<std::shared_mutex> guard(_lock);
    try {
      return _map.emplace(method, r).second ? 0 : -1;
    } catch (const std::exception&) {
      errno = ENOMEM;
      return -1;
    }
  }

  int remove(const std::string& method) {
    std::unique_lock<std::shared_mutex> guard(_lock);
    return _map.erase(method) == 1 ? 0 : -1;
  }

private:
  mutable std::shared_mutex _lock;  // a leaf lock: guards _map
  std::map<std::string, Route> _map;
};

JSON_RPC_Dispatcher::JSON_RPC_Dispatcher() : _routes(new Routes) {}

JSON_RPC_Dispatcher::~JSON_RPC_Dispatcher() = default;

int JSON_RPC_Dispatcher::add_route(const std::string& method, JSON_RPC_Thread_Handler* handler) {
  if (handler == nullptr) return -1;
  Route r;
  r.handler = handler;
  return _routes->add(method, r);
}

int JSON_RPC_Dispatcher::add_route(const std::string& method, JSON_RPC_Params_Handler_Creator* creator) {
  if (creator == nullptr) return -1;
  Route r;
  r.creator = creator;
  return _routes->add(method, r);
}

int JSON_RPC_Dispatcher::remove_route(const std::string& method) { return _routes->remove(method); }

void JSON_RPC_Dispatcher::limits(size_t max_depth, size_t max_batch) {
  _max_depth = max_depth;
  _max_batch = max_batch;
}

size_t JSON_RPC_Dispatcher::max_depth() const { return _max_depth; }

size_t JSON_RPC_Dispatcher::max_batch() const { return _max_batch; }

JSON_RPC_Dispatcher::Routes& JSON_RPC_Dispatcher::routes() const { return *_routes; }

int JSON_RPC_Dispatcher::handle_text(const char* text, size_t len, JSON_RPC_Channel_var requester) {
  JSON_RPC_Session session(*this, requester);
  int rc = session.parse(text, len);
  if (session.complete() != 0) rc = -1;
  session.wait();
  return rc;
}

namespace {

// ---------------------------------------------------------------------------
// Parse events, kept for replay when a call's params come before its method.

enum Event_Kind {
  EV_NULL,
  EV_BOOLEAN,
  EV_NUMBER,
  EV_STRING,
  EV_START_MAP,
  EV_MAP_KEY,
  EV_END_MAP,
  EV_START_ARRAY,
  EV_END_ARRAY
};

struct Event {
  Event_Kind kind;
  bool flag;
  std::string text;
};

bool forward(YAJL_Handler& h, Event_Kind k, const char* s, size_t n, bool b) {
  switch (k) {
    case EV_NULL: return h.handle_null();
    case EV_BOOLEAN: return h.handle_boolean(b);
    case EV_NUMBER: return h.handle_number(s, n);
    case EV_STRING: return h.handle_string(s, n);
    case EV_START_MAP: return h.handle_start_map();
    case EV_MAP_KEY: return h.handle_map_key(s, n);
    case EV_END_MAP: return h.handle_end_map();
    case EV_START_ARRAY: return h.handle_start_array();
    case EV_END_ARRAY: return h.handle_end_array();
  }
  return false;
}

bool replay(YAJL_Handler& h, const std::vector<Event>& events) {
  for (const Event& e : events) {
    if (!forward(h, e.kind, e.text.data(), e.text.size(), e.flag)) return false;
  }
  return true;
}

// Builds the params of a call for a thread handler. Numbers are read as the
// JSON library reads them (non-negative integers unsigned, too large ones
// real), so a handler sees what it would see parsing the text itself.
class Json_Builder : public YAJL_Handler {
public:
  nlohmann::json value;

protected:
  bool handle_null_i() override { return put(nlohmann::json()) != nullptr; }
  bool handle_boolean_i(bool b) override { return put(nlohmann::json(b)) != nullptr; }
  bool handle_number_i(const char* s, size_t n) override { return put(nlohmann::json::parse(s, s + n)) != nullptr; }
  bool handle_string_i(const char* s, size_t n) override {
    return put(nlohmann::json(std::string(s, n))) != nullptr;
  }
  bool handle_start_map_i() override { return open(nlohmann::json::object()); }
  bool handle_map_key_i(const char* s, size_t n) override {
    _key.assign(s, n);
    return true;
  }
  bool handle_end_map_i() override { return close(); }
  bool handle_start_array_i() override { return open(nlohmann::json::array()); }
  bool handle_end_array_i() override { return close(); }

private:
  nlohmann::json* put(nlohmann::json v) {
    if (_stack.empty()) {
      value = std::move(v);
      return &value;
    }
    nlohmann::json& top = *_stack.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // Last of duplicate names wins, as when the library parses text.
    nlohmann::json& member = top[_key];
    member = std::move(v);
    return &member;
  }
  bool open(nlohmann::json v) {
    nlohmann::json* c = put(std::move(v));
    _stack.push_back(c);
    return true;
  }
  bool close() {
    if (_stack.empty()) return false;
    _stack.pop_back();
    return true;
  }

  // Containers on the path to the value being built; only the innermost one
  // grows, so pointers to the outer ones stay valid.
  std::vector<nlohmann::json*> _stack;
  std::string _key;
};

// ---------------------------------------------------------------------------
// Replies of one text, collected until every call has ended.

class Exchange : public std::enable_shared_from_this<Exchange> {
public:
  explicit Exchange(const JSON_RPC_Channel_var& requester) : _requester(requester) {}

  size_t add_call() {
    std::lock_guard<std::mutex> guard(_lock);
    _replies.emplace_back();
    _ended.push_back(false);

    ++_open_calls;
    return _replies.size() - 1;
  }

  int reply(size_t index, const JSON_RPC_Object_var& obj) {
    std::lock_guard<std::mutex> guard(_lock);
    if (obj.get() == nullptr || index >= _replies.size()) return -1;
    if (_replies[index].get() != nullptr) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: second reply to one JSON-RPC call dropped\n")));
      return -1;
    }
    if (_delivering || _delivered) return -1;  // too late: the replies went out
    _replies[index] = obj;
    return 0;
  }

  bool replied(size_t index) const {
    std::lock_guard<std::mutex> guard(_lock);
    return index < _replies.size() && _replies[index].get() != nullptr;
  }

  void end(size_t index) {
    // The done callback may let the requester destroy the session, and with
    // it the last other owner, before deliver() has unwound.
    std::shared_ptr<Exchange> keep = shared_from_this();
    std::unique_lock<std::mutex> guard(_lock);
    if (index >= _ended.size() || _ended[index]) return;
    _ended[index] = true;
    --_open_calls;
    deliver(guard);
  }

  // The text is over: tail (a parse error) goes after the calls' replies.
  void end_text(bool batch, const JSON_RPC_Object_var& tail) {
    std::shared_ptr<Exchange> keep = shared_from_this();
    std::unique_lock<std::mutex> guard(_lock);
    if (_text_ended) return;
    _text_ended = true;
    _batch = batch;
    _tail = tail;
    deliver(guard);
  }

  void abandon() {
    JSON_RPC_Channel_var requester;
    std::lock_guard<std::mutex> guard(_lock);
    _abandoned = true;
    requester = _requester;  // released outside the lock
    _requester = JSON_RPC_Channel_var();
  }

  void on_done(std::function<void()> done) {
    std::lock_guard<std::mutex> guard(_lock);
    _done = std::move(done);
  }

  bool wait(const ACE_Time_Value* timeout) {
    std::unique_lock<std::mutex> guard(_lock);
    auto done = [this] { return _delivered; };
    if (timeout == nullptr) {
      _changed.wait(guard, done);
      return true;
    }
    return _changed.wait_for(guard, std::chrono::microseconds(timeout->usec() + timeout->sec() * 1000000LL),
                             done);
  }

private:
  // Hands the replies over once the text has ended and no call is open; the
  // requester's send runs outside the lock.
  void deliver(std::unique_lock<std::mutex>& guard) {
    if (!_text_ended || _open_calls != 0 || _delivering || _delivered) return;
    _delivering = true;
    JSON_RPC_Object_var out;
    JSON_RPC_Channel_var requester = _requester;
    try {
      std::vector<JSON_RPC_Object_var> all;
      for (const JSON_RPC_Object_var& r : _replies) {
        if (r.get() != nullptr) all.push_back(r);
      }
      if (_tail.get() != nullptr) all.push_back(_tail);
      if (all.size() == 1 && !_batch) {
        out = all.front();
      } else if (!all.empty()) {
        JSON_RPC_Batch* b = new JSON_RPC_Batch(std::move(all));
        out = JSON_RPC_Object_var(b);
      }
    } catch (const std::exception&) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC replies dropped, out of memory\n")));
    }
    if (out.get() != nullptr && !_abandoned && !requester.null()) {
      guard.unlock();
      requester->send(out);
      guard.lock();
    }
    _delivering = false;
    _delivered = true;
    _changed.notify_all();
    std::function<void()> done;
    done.swap(_done);
    if (done) {
      guard.unlock();
      try {
        done();
      } catch (const std::exception& e) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC requester's done callback failed: %C\n"), e.what()));
      }
      guard.lock();
    }
  }

  mutable std::mutex _lock;  // a leaf lock, not held while the requester sends; guards all below
  std::condition_variable _changed;
  std::function<void()> _done;  // called once, outside the lock, after delivery
  JSON_RPC_Channel_var _requester;
  std::vector<JSON_RPC_Object_var> _replies;  // by call, in text order
  std::vector<bool> _ended;
  size_t _open_calls = 0;
  JSON_RPC_Object_var _tail;
  bool _batch = false;
  bool _text_ended = false;
  bool _delivering = false;
  bool _delivered = false;
  bool _abandoned = false;
};

// The channel a handler gets for one call: takes at most one reply and
// reports the call's end to the text's exchange.
class Reply_Slot : public JSON_RPC_Channel {
public:
  Reply_Slot(const std::shared_ptr<Exchange>& ex, size_t index) : _ex(ex), _index(index) {}

  int send(JSON_RPC_Object_var obj) override { return _ex->reply(_index, obj); }

  bool replied() const { return _ex->replied(_index); }

protected:
  void end_request_i() override { _ex->end(_index); }

private:
  std::shared_ptr<Exchange> _ex;
  size_t _index;
};

enum Params_Mode { PM_NONE, PM_HANDLER, PM_BUILD, PM_RECORD, PM_SKIP };

// What is known about the call being read.
struct Call_State {
  size_t index = 0;
  JSON_RPC_Channel_var slot;
  std::string key;  // member whose value comes next

  bool seen_jsonrpc = false, jsonrpc_ok = false;
  bool seen_method = false, method_ok = false;
  bool seen_id = false, id_ok = false;
  bool seen_params = false;
  bool duplicate = false;
  std::string method;
  nlohmann::json id;
  Route route;

  Params_Mode mode = PM_NONE;
  bool params_open = false;
  int params_nest = 0;
  bool params_bad = false;  // the builder refused a value
  Json_Builder builder;
  std::vector<Event> recorded;

  JSON_RPC_Object_var request;           // given to the params handler
  std::unique_ptr<YAJL_Handler> handler; // the call's params handler
  bool create_failed = false;
  bool cancelled = false;

  bool valid() const { return jsonrpc_ok && method_ok && (!seen_id || id_ok) && !duplicate; }
  nlohmann::json reply_id() const { return seen_id && id_ok ? id : nlohmann::json(); }
};

}  // namespace

// ---------------------------------------------------------------------------

class JSON_RPC_Session::Parser {
public:
  Parser(JSON_RPC_Dispatcher& dispatcher, const JSON_RPC_Channel_var& requester)
      : _routes(dispatcher.routes()),
        _max_depth(dispatcher.max_depth()),
        _max_batch(dispatcher.max_batch()),
        _ex(std::make_shared<Exchange>(requester)) {
    _yajl.reset(yajl_alloc(&callbacks, nullptr, this));
  }

  ~Parser() {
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
    yajl_status st = yajl_parse(_yajl.get(), reinterpret_cast<const unsigned char*>(text), len);
    if (st != yajl_status_ok) {
      failed(st);
      return -1;
    }
    return 0;
  }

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
      if (++_batch_count > _max_batch) {
        _limit_error = "Invalid Request: batch of more than " + std::to_string(_max_batch) + " calls";
        throw Limit_Reached();
      }
      if (k == EV_START_MAP) {
        begin_call();
        return;
      }
      invalid_element();
      if (start) _skip = 1;
    }
  }

  void begin_call() {
    std::unique_ptr<Call_State> c(new Call_State);
    c->index = _ex->add_call();
    c->slot = JSON_RPC_Channel_var(new Reply_Slot(_ex, c->index));
    _slots.push_back(c->slot);
    _call = std::move(c);
  }

  // A batch element or text that is no call at all.
  void invalid_element() {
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
      c.jsonrpc_ok = k == EV_STRING && n == 3 && std::string(s, n) == "2.0";
    } else if (c.key == "method") {
      c.method_ok = k == EV_STRING;
      if (c.method_ok) {
        c.method.assign(s, n);
        c.route = _routes.find(c.method);
      }
    } else if (c.key == "id") {
      c.id_ok = true;
      if (k == EV_STRING) {
        c.id = std::string(s, n);
      } else if (k == EV_NUMBER) {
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
      c.mode = PM_RECORD;
    } else if (!c.method_ok || c.duplicate) {
      c.mode = PM_SKIP;
    } else if (c.route.creator != nullptr) {
      c.mode = create_handler() ? PM_HANDLER : PM_SKIP;
    } else if (c.route.handler != nullptr) {
      c.mode = PM_BUILD;
    } else {
      c.mode = PM_SKIP;
    }
  }

  void feed_params(Event_Kind k, const char* s, size_t n, bool b) {
    Call_State& c = *_call;
    if (k == EV_START_MAP || k == EV_START_ARRAY) ++c.params_nest;
    if (k == EV_END_MAP || k == EV_END_ARRAY) --c.params_nest;
    switch (c.mode) {
      case PM_HANDLER:
        if (!c.cancelled && !forward(*c.handler, k, s, n, b)) c.cancelled = true;
        break;
      case PM_BUILD:
        if (!c.params_bad && !forward(c.builder, k, s, n, b)) c.params_bad = true;
        break;
      case PM_RECORD:
        c.recorded.push_back(Event{k, b, std::string(s != nullptr ? s : "", n)});
        break;
      case PM_NONE:
      case PM_SKIP:
        break;
    }
    if (c.params_nest == 0) c.params_open = false;
  }

  bool create_handler() {
    Call_State& c = *_call;
    if (c.handler || c.create_failed) return static_cast<bool>(c.handler);
    JSON_RPC_Request* r = new (std::nothrow) JSON_RPC_Request(c.reply_id(), c.method, nlohmann::json());
    if (r != nullptr) {
      c.request = JSON_RPC_Object_var(r);
      if (!c.seen_id) r->type(JSON_RPC_Object::TYPE_NOTIFY);
      YAJL_Handler* h = nullptr;
      try {
        h = c.route.creator->create(JSON_RPC_Channel_ptr(c.slot), c.request);
      } catch (const std::exception& e) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC params handler not made: %C\n"), e.what()));
      }
      c.handler.reset(h);
    }
    if (!c.handler) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: no params handler for \"%C\": %m\n"), c.method.c_str()));
      c.create_failed = true;
      return false;
    }
    return true;
  }

  // The call's request takes its final id and type and its handler is
  // destroyed, which is when a params handler answers.
  void destroy_handler(JSON_RPC_Object::Type t) {
    Call_State& c = *_call;
    if (!c.handler) return;
    c.request->type(t);
    c.request->id(c.reply_id());
    c.handler.reset();
  }

  void finish_call() {
    Call_State& c = *_call;
    const JSON_RPC_Object::Type t = !c.valid()   ? JSON_RPC_Object::TYPE_NONE
                                    : c.seen_id ? JSON_RPC_Object::TYPE_REQUEST
                                                : JSON_RPC_Object::TYPE_NOTIFY;
    const bool request = t == JSON_RPC_Object::TYPE_REQUEST;
    JSON_RPC_Channel_var slot = c.slot;
    bool ended = true;

    if (t == JSON_RPC_Object::TYPE_NONE) {
      destroy_handler(t);
      slot->send_error(JSON_RPC_E_INVALID_REQUEST, c.reply_id(), nullptr, nlohmann::json());
    } else if (c.route.creator != nullptr) {
      bool fresh = !c.handler && !c.create_failed;
      if (fresh && create_handler() && c.mode == PM_RECORD) {
        if (!replay(*c.handler, c.recorded)) c.cancelled = true;
      }
      if (!c.handler) {
        if (request) slot->send_error(JSON_RPC_E_INTERNAL_ERROR, c.reply_id(), nullptr, nlohmann::json());
      } else {
        destroy_handler(t);
        if (c.cancelled && request && !static_cast<Reply_Slot*>(slot.get())->replied())
          slot->send_error(JSON_RPC_E_INVALID_PARAMS, c.reply_id(), nullptr, nlohmann::json());
      }
    } else if (c.route.handler != nullptr) {
      if (c.mode == PM_RECORD && !replay(c.builder, c.recorded)) c.params_bad = true;
      if (c.params_bad) {
        if (request) slot->send_error(JSON_RPC_E_INVALID_PARAMS, c.reply_id(), nullptr, nlohmann::json());
      } else {
        JSON_RPC_Request* r = new (std::nothrow)
            JSON_RPC_Request(c.reply_id(), c.method, std::move(c.builder.value));
        JSON_RPC_Object_var obj(r);
        if (r != nullptr) {
          r->type(t);
          // From here the worker ends the call.
          ended = c.route.handler->handle_object(JSON_RPC_Channel_ptr(slot), obj) != 0;
        }
        if (ended && request)
          slot->send_error(JSON_RPC_E_INTERNAL_ERROR, c.reply_id(), nullptr, nlohmann::json());
      }
    } else if (request) {
      slot->send_error(JSON_RPC_E_METHOD_NOT_FOUND, c.reply_id(), nullptr, nlohmann::json());
    }
    _call.reset();
    if (ended) slot->end_request();
  }

  // A call whose text broke off: its handler learns it was no valid call.
  void drop_call() {
    if (!_call) return;
    destroy_handler(JSON_RPC_Object::TYPE_NONE);
    JSON_RPC_Channel_var slot = _call->slot;
    _call.reset();
    slot->end_request();
  }

  void failed(yajl_status st) {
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
      if (msg != nullptr) yajl_free_error(_yajl.get(), msg);
    }
    end_text(_internal_error ? JSON_RPC_E_INTERNAL_ERROR : JSON_RPC_E_PARSE_ERROR);
  }

  // code 0: the text ended well.
  void end_text(int code, const char* message = nullptr) {
    _ended = true;
    _failed = code != 0;
    drop_call();
    JSON_RPC_Object_var tail;
    if (code != 0) {
      JSON_RPC_Error* e = new (std::nothrow)
          JSON_RPC_Error(code, nlohmann::json(), message != nullptr ? message : JSON_RPC_Error::default_message(code));
      tail = JSON_RPC_Object_var(e);
    }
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
};

namespace {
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

const yajl_callbacks JSON_RPC_Session::Parser::callbacks = {
    cb_null, cb_boolean, nullptr, nullptr, cb_number, cb_string, cb_start_map, cb_map_key, cb_end_map,
    cb_start_array, cb_end_array};

JSON_RPC_Session::JSON_RPC_Session(JSON_RPC_Dispatcher& dispatcher, JSON_RPC_Channel_var requester)
    : _parser(new Parser(dispatcher, requester)) {}

JSON_RPC_Session::~JSON_RPC_Session() = default;

int JSON_RPC_Session::parse(const char* text, size_t len) { return _parser->parse(text, len); }

int JSON_RPC_Session::complete() { return _parser->complete(); }

bool JSON_RPC_Session::wait(const ACE_Time_Value* timeout) { return _parser->wait(timeout); }

void JSON_RPC_Session::on_done(std::function<void()> done) { _parser->on_done(std::move(done)); }
