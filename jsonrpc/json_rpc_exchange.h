#ifndef JSONRPC_JSON_RPC_EXCHANGE_H
#define JSONRPC_JSON_RPC_EXCHANGE_H

// The replies of one JSON-RPC text, collected by call until every call has
// ended, then handed to the requester as one object or one batch. Internal
// to the dispatcher.

#include "jsonrpc/json_rpc_channel.h"
#include "jsonrpc/json_rpc_object.h"

#include <ace/Time_Value.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace json_rpc_detail {

class Exchange : public std::enable_shared_from_this<Exchange> {
public:
  explicit Exchange(const JSON_RPC_Channel_var& requester) : _requester(requester) {}

  // A new call's reply slot, in text order.
  size_t add_call();
  // 0; -1 for a null reply, a second reply or one after the replies went out.
  int reply(size_t index, const JSON_RPC_Object_var& obj);
  bool replied(size_t index) const;
  void end(size_t index);
  // The text is over: tail (a parse error) goes after the calls' replies.
  void end_text(bool batch, const JSON_RPC_Object_var& tail);
  // The requester has gone: nothing is delivered from now on.
  void abandon();
  void on_done(std::function<void()> done);
  bool wait(const ACE_Time_Value* timeout);

private:
  void deliver(std::unique_lock<std::mutex>& guard);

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

}  // namespace json_rpc_detail

#endif
