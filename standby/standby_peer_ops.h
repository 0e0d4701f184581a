#ifndef STANDBY_STANDBY_PEER_OPS_H
#define STANDBY_STANDBY_PEER_OPS_H

#include "contracts/peer_method_registry.h"
#include "standby/standby_export.h"

#include <string>

// The peer methods of the far side of an action another host drives. Each
// takes {"id", "digest", "epoch", ...} and passes Standby_Peer's check
// first (the caller is one of the pair's hosts, with the same definition
// and an epoch not older than this host's); every answer carries this
// host's "epoch".
//
// "peer.standby_query" {..., "query", "args"}: {"answer", "epoch"}, the
//   plug-in's far_query_i (changes nothing).
// "peer.op_start" {..., "op", "step", "args"}: the operation's state
//   {"op", "step", "state" ("running", "succeeded", "failed", "canceled"),
//   "percent", "text", "result", "reason", "started_at"[, "ended_at"],
//   "epoch"}. Recorded before its step starts (Standby_Far_Ops); the same
//   op id again answers its state; another op id while one runs is refused
//   "busy: operation <op> (<step>) running", a standby busy with an action
//   of its own "busy: <action> running on host <h>".
// "peer.op_wait" {..., "op", "wait_ms"[, "percent", "text"]}: waits at most
//   wait_ms (at most 20000) until the operation ends or its progress
//   differs from the percent and text given (or from what it was when the
//   call came), then its state.
// "peer.op_cancel" {..., "op"}: the step is asked to stop at its next safe
//   point; the state.
// An op id this host does not know is refused with code UNKNOWN_OP.
class STANDBY_EXPORT Standby_Peer_Ops {
public:
  // The refusal of an operation this host never recorded: the caller's
  // op_start never arrived (or the standby was removed and submitted again).
  static constexpr int UNKNOWN_OP = -32011;

  // With Standby_Peer::offer/withdraw. offer() fails the operations a
  // previous run left running ("agent restarted") before it registers;
  // withdraw() answers the long-polls, withdraws the methods, then stops
  // and joins the running steps.
  static void offer(Peer_Method_Registry& registry);
  static void withdraw(Peer_Method_Registry& registry);

  // The methods, as the registry calls them. Public for tests.
  static Peer_Method_Answer standby_query(const std::string& caller, const nlohmann::json& params);
  static Peer_Method_Answer op_start(const std::string& caller, const nlohmann::json& params);
  static Peer_Method_Answer op_wait(const std::string& caller, const nlohmann::json& params);
  static Peer_Method_Answer op_cancel(const std::string& caller, const nlohmann::json& params);
};

#endif
