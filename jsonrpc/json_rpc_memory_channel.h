#ifndef JSONRPC_JSON_RPC_MEMORY_CHANNEL_H
#define JSONRPC_JSON_RPC_MEMORY_CHANNEL_H

#include "jsonrpc/jsonrpc_export.h"
#include "jsonrpc/json_rpc_channel.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

// In-process requester: keeps every message sent to it, for tests and for
// callers inside the host. Thread-safe.
class JSONRPC_EXPORT JSON_RPC_Memory_Channel : public JSON_RPC_Channel {
public:
  JSON_RPC_Memory_Channel();
  ~JSON_RPC_Memory_Channel() override;

  // Keeps obj; returns the configured result (0 by default).
  int send(JSON_RPC_Object_var obj) override;

  std::vector<JSON_RPC_Object_var> objects() const;
  JSON_RPC_Object_var object(size_t index) const;  // null past the end
  size_t size() const;
  // Waits until at least n messages were sent; false after timeout_ms.
  bool wait_for(size_t n, int timeout_ms = 10000) const;

  // Calls handled to their end with this channel (end_request()).
  size_t ended() const;
  bool wait_for_ended(size_t n, int timeout_ms = 10000) const;

  void send_result(int result);  // what later send() calls return (messages still kept)
  void clear();

protected:
  void end_request_i() override;

private:
  mutable std::mutex _lock;  // guards everything below
  mutable std::condition_variable _changed;
  std::vector<JSON_RPC_Object_var> _objects;
  size_t _ended;
  int _send_result;
};

#endif
