#ifndef HOST_EVENTS_HANDLER_H
#define HOST_EVENTS_HANDLER_H

#include "jsonrpc/json_rpc_handler.h"

class Job_Journal;

// "standby.events": the job events the journal wrote after a cursor, waiting
// for the next ones when there are none yet (a long poll). Params: nothing,
// or {"cursor": the "cursor" of the previous answer (0: from the oldest
// kept; none or null: answered at once with the cursor to start from and
// no events), "timeout": seconds to wait, 0 to 60 (default 30), "id": only
// this standby's events, "limit": 1 to 1000 (default 500)}. Result
// {"cursor", "missed": events dropped from memory before they were read,
// "events": [{"seq", "time", "event": "starting" | "progress" | "outcome"
// | "deleted" | "job", "id", ...the journal line's members}]}.
//
// Each wait holds one of this handler's own workers (and the caller's HTTP
// request) for at most the timeout; the daemon's shutdown ends them at once
// (Job_Journal::release_waiters).
class Standby_Events_Handler : public JSON_RPC_Thread_Handler {
public:
  static const size_t THREADS = 16;
  static const int MAX_TIMEOUT_SECONDS = 60;

  explicit Standby_Events_Handler(Job_Journal& journal);
  Standby_Events_Handler(const Standby_Events_Handler&) = delete;
  Standby_Events_Handler& operator=(const Standby_Events_Handler&) = delete;
  ~Standby_Events_Handler() override;

protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override;

private:
  Job_Journal& _journal;
};

#endif
