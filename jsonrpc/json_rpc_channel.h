#ifndef JSONRPC_JSON_RPC_CHANNEL_H
#define JSONRPC_JSON_RPC_CHANNEL_H

#include "jsonrpc/jsonrpc_export.h"
#include "jsonrpc/json_rpc_object.h"

#include <ace/Bound_Ptr.h>
#include <ace/Recursive_Thread_Mutex.h>

// Where the replies to a requester's calls go. The requester owns its channel
// through a strong pointer; handlers keep only weak ones, so a strong pointer
// made from a handler's weak one is null once the requester has gone.
class JSONRPC_EXPORT JSON_RPC_Channel {
public:
  JSON_RPC_Channel();
  JSON_RPC_Channel(const JSON_RPC_Channel&) = delete;
  JSON_RPC_Channel& operator=(const JSON_RPC_Channel&) = delete;
  virtual ~JSON_RPC_Channel();

  // Sends an error reply. A null message sends the code's standard text
  // (JSON_RPC_Error::default_message). Returns send()'s result, or -1 with
  // errno ENOMEM when the reply cannot be made.
  int send_error(int code, const nlohmann::json& id, const char* message, const nlohmann::json& data);

  // Sends one message: 0 when taken, -1 when not (a call answered twice, a
  // requester that cannot take it).
  virtual int send(JSON_RPC_Object_var obj) = 0;

  // Told by the framework once the handler given this channel for a call
  // has finished with the call (replied or not): after handle_object_i
  // returned, or after a params handler was destroyed.
  void end_request();

protected:
  virtual void end_request_i();  // default: nothing
};

typedef ACE_Strong_Bound_Ptr<JSON_RPC_Channel, ACE_Recursive_Thread_Mutex> JSON_RPC_Channel_var;
typedef ACE_Weak_Bound_Ptr<JSON_RPC_Channel, ACE_Recursive_Thread_Mutex> JSON_RPC_Channel_ptr;

#endif
