#ifndef STANDBY_WEBSVCS_METRICS_HANDLER_H
#define STANDBY_WEBSVCS_METRICS_HANDLER_H

#include "standby/standby_export.h"

#include "jsonrpc/json_rpc_handler.h"

#include <string>

// "standby.metrics": params none (null); the result is one string, the
// module's metrics in the Prometheus text format (version 0.0.4), which the
// daemon serves as GET /metrics:
//   standby_standbys{state,agent}                        gauge
//   standby_action_outcomes_total{type,result}           counter
//   standby_action_duration_seconds{type}                histogram
//   standby_seconds_since_last_successful_sync{id,agent} gauge
//   standby_replay_lag_seconds{id}, ..._bytes{id}        gauge
// Reads as standby.status does (Standby_Registry, lock-free parts of each
// standby): never waits for a running action. Bad params: -32602.
class STANDBY_EXPORT Standby_Metrics_Handler : public JSON_RPC_Thread_Handler {
public:
  Standby_Metrics_Handler();
  Standby_Metrics_Handler(const Standby_Metrics_Handler&) = delete;
  Standby_Metrics_Handler& operator=(const Standby_Metrics_Handler&) = delete;
  ~Standby_Metrics_Handler() override;

protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override;
};

// The text the method answers. May throw (no memory).
STANDBY_EXPORT std::string standby_metrics_text();

extern "C" {
STANDBY_EXPORT JSON_RPC_Handler* _make_Standby_Metrics_Handler(JSON_RPC_Handler_Exterminator* gobbler);
STANDBY_EXPORT void _gobble_Standby_Metrics_Handler(void* handler);
}

#endif
