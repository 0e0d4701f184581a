#ifndef STANDBY_WEBSVCS_STATUS_HANDLER_H
#define STANDBY_WEBSVCS_STATUS_HANDLER_H

#include "standby/standby_export.h"

#include "jsonrpc/json_rpc_handler.h"

// "standby.status": every standby at once. Params: none (null), or an
// object with "ids" (array of definition ids) and "host_id" (a host id or
// an array of them: standbys whose source or target is on one of them),
// both optional. The result is an array of standby_status_object()s in id
// order. Bad params: -32602 "Invalid params" with {"reason": ...} as data.
//
// Takes neither the manager's lock nor a standby's (see Standby_Registry
// and standby_status_object): it never waits for a running action. Keeps
// no state.
class STANDBY_EXPORT Standby_Status_Handler : public JSON_RPC_Thread_Handler {
public:
  Standby_Status_Handler();
  Standby_Status_Handler(const Standby_Status_Handler&) = delete;
  Standby_Status_Handler& operator=(const Standby_Status_Handler&) = delete;
  ~Standby_Status_Handler() override;

  bool answers_at_once() const override { return true; }

protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override;
  // Answered on the dispatching thread: it never blocks.
  bool handle_at_once(const JSON_RPC_Channel_ptr& channel, const JSON_RPC_Object_var& obj) override;
};

// "standby.history": params {"id", "limit"? (1..1000, default 50),
// "before"? (a "seq" from an earlier answer)}; result {"id", "entries":
// [outcomes, newest first, each with its "seq"], "before": the cursor for
// the next older page, null when there is none}. An unknown id is refused
// like bad params, with reason "no standby <id>".
class STANDBY_EXPORT Standby_History_Handler : public JSON_RPC_Thread_Handler {
public:
  Standby_History_Handler();
  Standby_History_Handler(const Standby_History_Handler&) = delete;
  Standby_History_Handler& operator=(const Standby_History_Handler&) = delete;
  ~Standby_History_Handler() override;

  bool answers_at_once() const override { return true; }

protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override;
  // Answered on the dispatching thread: it never blocks.
  bool handle_at_once(const JSON_RPC_Channel_ptr& channel, const JSON_RPC_Object_var& obj) override;
};

extern "C" {
STANDBY_EXPORT JSON_RPC_Handler* _make_Standby_Status_Handler(JSON_RPC_Handler_Exterminator* gobbler);
STANDBY_EXPORT void _gobble_Standby_Status_Handler(void* handler);
STANDBY_EXPORT JSON_RPC_Handler* _make_Standby_History_Handler(JSON_RPC_Handler_Exterminator* gobbler);
STANDBY_EXPORT void _gobble_Standby_History_Handler(void* handler);
}

#endif
