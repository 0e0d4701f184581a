#ifndef STANDBY_WEBSVCS_VERSION_HANDLER_H
#define STANDBY_WEBSVCS_VERSION_HANDLER_H

#include "standby/standby_export.h"

#include "jsonrpc/json_rpc_handler.h"

// "standby.version": params none (null); the result
//   {"version": "<the module's version>",
//    "agents": ["<agent key>", ...],                       registered creators
//    "failed": [{"agent", "file", "reason"}, ...]}         records that did not load
// ("agent" is "" when a whole creator file could not be read). Bad params:
// -32602. Keeps no state.
class STANDBY_EXPORT Standby_Version_Handler : public JSON_RPC_Thread_Handler {
public:
  Standby_Version_Handler();
  Standby_Version_Handler(const Standby_Version_Handler&) = delete;
  Standby_Version_Handler& operator=(const Standby_Version_Handler&) = delete;
  ~Standby_Version_Handler() override;

protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override;
};

extern "C" {
STANDBY_EXPORT JSON_RPC_Handler* _make_Standby_Version_Handler(JSON_RPC_Handler_Exterminator* gobbler);
STANDBY_EXPORT void _gobble_Standby_Version_Handler(void* handler);
}

#endif
