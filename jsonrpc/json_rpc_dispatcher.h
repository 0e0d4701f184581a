#ifndef JSONRPC_JSON_RPC_DISPATCHER_H
#define JSONRPC_JSON_RPC_DISPATCHER_H

#include "jsonrpc/jsonrpc_export.h"
#include "jsonrpc/json_rpc_channel.h"

#include <ace/Time_Value.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class JSON_RPC_Thread_Handler;
class JSON_RPC_Params_Handler_Creator;

// Routing table from method name to a thread handler or a params-handler
// creator. The handlers are not owned: whoever added a route keeps its
// handler alive until the route is removed and the texts using it are done.
// Routes may change while texts are parsed (readers-writer lock).
class JSONRPC_EXPORT JSON_RPC_Dispatcher {
public:
  JSON_RPC_Dispatcher();
  JSON_RPC_Dispatcher(const JSON_RPC_Dispatcher&) = delete;
  JSON_RPC_Dispatcher& operator=(const JSON_RPC_Dispatcher&) = delete;
  ~JSON_RPC_Dispatcher();

  // 0; -1 when the handler is null or the method already has a route.
  int add_route(const std::string& method, JSON_RPC_Thread_Handler* handler);
  int add_route(const std::string& method, JSON_RPC_Params_Handler_Creator* creator);
  int remove_route(const std::string& method);  // 0; -1 when it had none

  // Limits of every text parsed from now on: nesting of arrays and objects
  // (the call object counts one, a batch one more) and calls per batch. A
  // text past either ends there with -32600 and a message naming the limit;
  // calls complete before that point keep their replies, as with a parse
  // error. Set before serving.
  static const size_t DEFAULT_MAX_DEPTH = 64;
  static const size_t DEFAULT_MAX_BATCH = 1000;
  void limits(size_t max_depth, size_t max_batch);
  size_t max_depth() const;
  size_t max_batch() const;

  // Convenience for whole texts: a session fed the text at once, completed,
  // and waited for (see JSON_RPC_Session). 0; -1 when the text was
  // malformed (its replies were delivered all the same).
  int handle_text(const char* text, size_t len, JSON_RPC_Channel_var requester);

  // True when `method` is routed to a thread handler that answers every
  // call at once (JSON_RPC_Thread_Handler::answers_at_once): parsing a text
  // of its calls never waits.
  bool answers_at_once(const std::string& method) const;

  class Routes;
  Routes& routes() const;

private:
  std::unique_ptr<Routes> _routes;  // the table and its lock
  size_t _max_depth = DEFAULT_MAX_DEPTH;
  size_t _max_batch = DEFAULT_MAX_BATCH;
};

// One JSON-RPC 2.0 text (a call or a batch) from one requester, parsed as its
// chunks arrive. Each call is dispatched as soon as it is complete; a call
// routed to a params-handler creator gets its handler when its "params"
// begin (or, when the method comes later, at the call's end, replaying the
// params buffered meanwhile), and the handler is destroyed at the call's end.
//
// The replies go to the requester once the text has ended and every call is
// done: one object for a single call, a JSON_RPC_Batch for a batch (nothing
// when no call replied). Standard errors: malformed text -32700 (null id),
// not a JSON-RPC 2.0 call or an empty batch -32600, no route -32601 (not for
// notifies). Calls already dispatched when the text turns out malformed keep
// their replies, sent together with the parse error (as a batch).
//
// Destroying the session before the calls are done means the requester has
// gone: handlers still running see a null channel and nothing is delivered.
// Used by one thread at a time (parse/complete/destruction); wait() may be
// called from any thread.
class JSONRPC_EXPORT JSON_RPC_Session {
public:
  JSON_RPC_Session(JSON_RPC_Dispatcher& dispatcher, JSON_RPC_Channel_var requester);
  JSON_RPC_Session(const JSON_RPC_Session&) = delete;
  JSON_RPC_Session& operator=(const JSON_RPC_Session&) = delete;
  ~JSON_RPC_Session();

  // Feeds the next chunk. 0; -1 once the text is malformed (later chunks
  // are ignored).
  int parse(const char* text, size_t len);
  // The text has ended. 0; -1 when it was malformed or broke off.
  int complete();

  // Blocks until the replies were handed to the requester (or there were
  // none) after complete(); null timeout waits for ever, else relative.
  // true when done, false on timeout.
  bool wait(const ACE_Time_Value* timeout = nullptr);

  // Called once, on whichever thread ends the last call or the text, right
  // after the replies were handed over (when wait() would return), so a
  // requester need not block a thread on wait(). Set before complete(). The
  // session may be destroyed from the callback's thread only after
  // complete() has returned on its own.
  void on_done(std::function<void()> done);

  class Parser;

private:
  std::unique_ptr<Parser> _parser;  // yajl handle, call state, reply slots
};

#endif
