#ifndef HOST_REPLY_CHANNEL_H
#define HOST_REPLY_CHANNEL_H

#include "jsonrpc/json_rpc_channel.h"

#include <mutex>

// The requester of one HTTP request: the dispatcher hands it the reply of
// the request's text (one object, or a batch), which becomes the response
// body. No reply at all means the response has no body (HTTP 204).
class Reply_Channel : public JSON_RPC_Channel {
public:
  Reply_Channel() = default;
  ~Reply_Channel() override = default;

  // Keeps the first message; a second one is refused (-1).
  int send(JSON_RPC_Object_var obj) override;

  // What was sent, or a null pointer.
  JSON_RPC_Object_var reply() const;

private:
  mutable std::mutex _lock;   // guards _reply; a leaf lock
  JSON_RPC_Object_var _reply;
};

#endif
