/*
 * Holds one reply under a lock; reading leaves it in place.
 */
#include "host/reply_channel.h"

int Reply_Channel::send(JSON_RPC_Object_var obj)
{
  std::lock_guard<std::mutex> guard(_lock);
  // A refused null leaves the slot free for a later reply.
  if (obj.get() == nullptr || _reply.get() != nullptr)
    return -1;
  _reply = obj;
  return 0;
}

JSON_RPC_Object_var Reply_Channel::reply() const
{
  std::lock_guard<std::mutex> guard(_lock);
  return _reply;
}
