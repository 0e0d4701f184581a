#ifndef HOST_EVENTS_HANDLER_H
#define HOST_EVENTS_HANDLER_H

#include "host/events_waiters.h"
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
// Every call is taken on the dispatching thread (handle_at_once): answered
// there when it has events, no cursor or no time to wait; otherwise kept by
// Events_Waiters, whose one thread answers it when its events come or its
// deadline (counted from its arrival) passes. A call beyond the waiters'
// bound is answered at once with an empty page. The daemon's shutdown ends
// the waits at once (Job_Journal::release_waiters, then fini()).
class Standby_Events_Handler : public JSON_RPC_Thread_Handler {
public:
  static const size_t THREADS = 1;
  static const int MAX_TIMEOUT_SECONDS = 60;

  explicit Standby_Events_Handler(Job_Journal& journal);
  Standby_Events_Handler(const Standby_Events_Handler&) = delete;
  Standby_Events_Handler& operator=(const Standby_Events_Handler&) = delete;
  ~Standby_Events_Handler() override;

  // Answers the kept waits, then stops as every thread handler does.
  int fini() override;

  // Calls waiting now (tests, diagnostics).
  size_t waiting();

protected:
  bool handle_at_once(const JSON_RPC_Channel_ptr& channel, const JSON_RPC_Object_var& obj) override;
  // Not reached (every call is taken at once); answers as that would.
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override;

private:
  // Reads the call and answers it, or keeps it (1) when may_keep; otherwise
  // the send result.
  int take(const JSON_RPC_Channel_var& channel, const JSON_RPC_Object_var& obj, bool may_keep);

  Job_Journal& _journal;
  Events_Waiters _waiters;
};

#endif
