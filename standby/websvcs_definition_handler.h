#ifndef STANDBY_WEBSVCS_DEFINITION_HANDLER_H
#define STANDBY_WEBSVCS_DEFINITION_HANDLER_H

#include "standby/standby_export.h"

#include "jsonrpc/json_rpc_handler.h"

// "standby.definition": params the definition id (a string, or {"id"});
// the result is the standby's current definition, the object its
// definition file holds (what a submit of it would take back: a client
// re-submits it changed, e.g. with source and target exchanged). An unknown
// id is refused like bad params, with reason "no standby <id>".
//
// "standby.removal_plan" (the same params, same handler): what a removal
// of the standby would do now, for the operator to confirm:
// {"id", "plugin_says", "data": [{"action", "what", "note"}...] (the
// plug-in's clean-up, as it says it: Standby::removal_plan), "module":
// [the module's own files of the id], "reason" when the plug-in does not
// say}. Changes nothing.
//
// Reads through the status registry's lock only (see Standby_Registry):
// never waits for a running action. Keeps no state.
class STANDBY_EXPORT Standby_Definition_Handler : public JSON_RPC_Thread_Handler {
public:
  Standby_Definition_Handler();
  Standby_Definition_Handler(const Standby_Definition_Handler&) = delete;
  Standby_Definition_Handler& operator=(const Standby_Definition_Handler&) = delete;
  ~Standby_Definition_Handler() override;

protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override;
};

extern "C" {
STANDBY_EXPORT JSON_RPC_Handler* _make_Standby_Definition_Handler(JSON_RPC_Handler_Exterminator* gobbler);
STANDBY_EXPORT void _gobble_Standby_Definition_Handler(void* handler);
}

#endif
