#ifndef STANDBY_WEBSVCS_CONTROL_HANDLER_H
#define STANDBY_WEBSVCS_CONTROL_HANDLER_H

#include "standby/standby_export.h"

#include "jsonrpc/json_rpc_handler.h"
#include "kort/key_value.h"

#include <nlohmann/json.hpp>

#include <string>

class Standby_Manager;

// A control operation of the manager, given the standby's definition id.
typedef bool (Standby_Manager::*standby_action_t)(const std::string& id);

// The control methods and the manager operation each runs, ended by a row
// whose name is null.
extern STANDBY_EXPORT const kort::Key_Value_T<standby_action_t> STANDBY_ACTIONS[];

// True when host is a string equal to this host's identifier. Any other
// value is logged (emergency) and gives false.
STANDBY_EXPORT bool match_host(const nlohmann::json& host);

// Answers the control methods ("standby.create", "standby.sync", ...): reads
// the definition id from the params (the id as a string, or an object with
// "id" and optional "options"), leaves calls whose "options"/"host_id" name
// only other hosts unanswered, runs the method's manager operation and
// replies with its boolean result. "standby.remove" with "options":
// {"force": true} unregisters the standby even when its clean-up fails;
// "options": {"if_idle": true} refuses at once, rather than wait, while an
// action runs ("busy: create running (16 %)"). Beside the result: "reason"
// (always with false; with true when the call did nothing, "nothing was
// running") and "seq", the history number of the outcome of the action the
// call started, met or stopped. Error replies go to notifies as well.
// Keeps no state: calls run on the framework's workers, several at once.
class STANDBY_EXPORT Standby_Control_Handler : public JSON_RPC_Thread_Handler {
public:
  // A call on a standby whose action runs waits for that action in its
  // worker, for as long as the action lasts: with the framework's few
  // workers, a few such calls would hold every other control call behind
  // them. Workers start only as calls need them ("-t" still sets the count).
  static const size_t THREADS = 64;

  Standby_Control_Handler();
  // A pool of its own size (a handler serving some of the methods).
  explicit Standby_Control_Handler(size_t threads);
  Standby_Control_Handler(const Standby_Control_Handler&) = delete;
  Standby_Control_Handler& operator=(const Standby_Control_Handler&) = delete;
  ~Standby_Control_Handler() override;

protected:
  // -1 for an object that is no call or a requester gone where a reply
  // would go; 0 after a notify's operation or a call for other hosts;
  // otherwise the result of the reply's send.
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override;
};

// "standby.cancel" on a pool of its own: a cancel never waits for a worker
// behind calls that wait for the action it is meant to stop.
class STANDBY_EXPORT Standby_Cancel_Handler : public Standby_Control_Handler {
public:
  static const size_t THREADS = 16;

  Standby_Cancel_Handler();
  ~Standby_Cancel_Handler() override;
};

extern "C" {
STANDBY_EXPORT JSON_RPC_Handler* _make_Standby_Control_Handler(JSON_RPC_Handler_Exterminator* gobbler);
STANDBY_EXPORT void _gobble_Standby_Control_Handler(void* handler);
STANDBY_EXPORT JSON_RPC_Handler* _make_Standby_Cancel_Handler(JSON_RPC_Handler_Exterminator* gobbler);
STANDBY_EXPORT void _gobble_Standby_Cancel_Handler(void* handler);
}

#endif
