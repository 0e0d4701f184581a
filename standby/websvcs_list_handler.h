#ifndef STANDBY_WEBSVCS_LIST_HANDLER_H
#define STANDBY_WEBSVCS_LIST_HANDLER_H

#include "standby/standby_export.h"

#include "jsonrpc/json_rpc_handler.h"

// Answers a request for a standby's status: the params are the definition
// id (a string), the result an array of the status object of each
// registered standby with that id (none or one). Whatever method is routed
// here is answered the same way.
//
// Reads the status registry (Standby_Registry), never the manager's lock,
// which submissions and updates hold for writing, and takes no standby
// lock, so a listing waits for neither and shows a running action's working
// state and progress at once. Keeps no state.
class STANDBY_EXPORT Standby_List_Handler : public JSON_RPC_Thread_Handler {
public:
  Standby_List_Handler();
  Standby_List_Handler(const Standby_List_Handler&) = delete;
  Standby_List_Handler& operator=(const Standby_List_Handler&) = delete;
  ~Standby_List_Handler() override;

  bool answers_at_once() const override { return true; }

protected:
  // -1 for an object that is no request or a requester gone; otherwise the
  // result of the reply's send.
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override;
  // Answered on the dispatching thread: it never blocks.
  bool handle_at_once(const JSON_RPC_Channel_ptr& channel, const JSON_RPC_Object_var& obj) override;
};

extern "C" {
STANDBY_EXPORT JSON_RPC_Handler* _make_Standby_List_Handler(JSON_RPC_Handler_Exterminator* gobbler);
STANDBY_EXPORT void _gobble_Standby_List_Handler(void* handler);
}

#endif
