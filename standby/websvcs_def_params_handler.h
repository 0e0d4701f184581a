#ifndef STANDBY_WEBSVCS_DEF_PARAMS_HANDLER_H
#define STANDBY_WEBSVCS_DEF_PARAMS_HANDLER_H

#include "standby/standby_def_check.h"
#include "standby/standby_def_reader.h"
#include "standby/standby_export.h"

#include "jsonrpc/json_rpc_channel.h"
#include "jsonrpc/json_rpc_handler.h"
#include "jsonrpc/json_rpc_object.h"

// Serves "standby.submit": the call's params, a standby definition, stream
// into the reader as parse events; when the framework destroys the handler
// at the end of the call, the definition is submitted to the manager and
// the call answered with its id.
//
// Beside the reader, Standby_Def_Check checks the params against the
// definition format, then the record and the registry's view of it (agent,
// resources held, the plug-in's check_submit_fields). A definition refused
// there is answered -32602 "Invalid params" with
// {"errors": [{"path": ..., "message": ...}, ...], "reason": "..."} in the
// error's data, and nothing of it reaches the manager. A time, schedule word
// or number the reader rejects is one of those errors: the parse goes on so
// that every field wrong is named.
//
// "standby.validate", routed to the same creator, runs the same checks and
// answers {"id": ..., "valid": true}, saving and registering nothing.
//
// A definition the manager then refuses (saving it failed) is answered
// -32603 "Internal error, failed to submit standby." with the manager's
// reason in the error's data: {"reason": "..."}.
//
// A params parse broken off with the call's text is answered -32602
// "Invalid params", notifies too, and nothing of it reaches the manager.
class STANDBY_EXPORT Standby_Def_Params_Handler : public Standby_Def_Reader {
public:
  Standby_Def_Params_Handler(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var request);
  Standby_Def_Params_Handler(const Standby_Def_Params_Handler&) = delete;
  Standby_Def_Params_Handler& operator=(const Standby_Def_Params_Handler&) = delete;
  ~Standby_Def_Params_Handler() override;  // complete(), result ignored

protected:
  // Submits and replies, once. -1 when nothing was submitted or the call
  // was refused; 0 for a submitted notify; else the result of the send.
  int complete();

  // The reader's events, unchanged, watched for whether the params value
  // was read to its end.
  bool handle_null_i() override;
  bool handle_boolean_i(bool value) override;
  bool handle_integer_i(long long value) override;
  bool handle_double_i(double value) override;
  bool handle_number_i(const char* text, size_t len) override;
  bool handle_string_i(const char* text, size_t len) override;
  bool handle_start_map_i() override;
  bool handle_map_key_i(const char* key, size_t len) override;
  bool handle_end_map_i() override;
  bool handle_start_array_i() override;
  bool handle_end_array_i() override;

private:
  bool value_event(bool ok);
  bool open_event(bool ok);
  bool close_event(bool ok);
  bool read_to_end() const;
  static int send_complete_result(JSON_RPC_Channel& channel, const JSON_RPC_Request& request, const nlohmann::json& result);
  // A reader refusal that the check has named is not the end of the parse.
  bool checked(bool ok, size_t errors_before);

  JSON_RPC_Channel_ptr _request_channel;  // weak: the requester may go
  JSON_RPC_Object_var _request;
  // Progress of the params value; the framework feeds no event after one
  // that failed.
  int _depth;
  bool _started;
  bool _ended;
  bool _cancelled;
  Standby_Def_Check _check;
  bool _in_number;   // the reader hands a number on to its integer or real event
};

// Makes one Standby_Def_Params_Handler per "standby.submit" call. No state.
class STANDBY_EXPORT Standby_Def_Params_Handler_Creator : public JSON_RPC_Params_Handler_Creator {
public:
  Standby_Def_Params_Handler_Creator();
  Standby_Def_Params_Handler_Creator(const Standby_Def_Params_Handler_Creator&) = delete;
  Standby_Def_Params_Handler_Creator& operator=(const Standby_Def_Params_Handler_Creator&) = delete;
  ~Standby_Def_Params_Handler_Creator() override;

  // A new handler holding both references; looks at nothing in the request.
  // Null with errno ENOMEM.
  YAJL_Handler* create(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var request) override;
};

extern "C" {
STANDBY_EXPORT JSON_RPC_Params_Handler_Creator* _make_Standby_Def_Params_Handler_Creator(
  JSON_RPC_Handler_Exterminator* gobbler);
// fini(), then delete.
STANDBY_EXPORT void _gobble_Standby_Def_Params_Handler_Creator(void* creator);
}

#endif
