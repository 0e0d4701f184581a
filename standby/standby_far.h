#ifndef STANDBY_STANDBY_FAR_H
#define STANDBY_STANDBY_FAR_H

#include "standby/standby_export.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class Standby;
struct Peer_Call_Result;

// The calls of a standby's action to the daemon of the other host of its
// pair, through the host's Peer_Calls. Every call carries the standby's id,
// the digest of this host's definition and this host's epoch, so that the
// far host refuses a caller that is not one of the pair's hosts, holds
// another definition or knows an older epoch. An answer that shows a newer
// epoch over there is news for this host (Standby::newer_epoch).
//
// What an answer says is what is known, never more: FAR_IN_DOUBT means a
// request was sent and no answer came back, so the far side may or may
// not have run it; the caller must find() out before acting on it.
class STANDBY_EXPORT Standby_Far {
public:
  enum Outcome {
    FAR_DONE,         // the query answered, or the operation succeeded: result holds the answer
    FAR_FAILED,       // the operation ran and failed (reason from the far step)
    FAR_CANCELED,     // the operation stopped on a cancel
    FAR_REFUSED,      // the far host refused the call (wrong host, other definition, stale
                      // epoch, busy, unknown step): nothing was done there
    FAR_UNREACHABLE,  // nothing was sent (no peer client, unknown host, no connection)
    FAR_IN_DOUBT      // sent, not answered in time: the far side may have run it
  };
  struct Result {
    Outcome outcome = FAR_UNREACHABLE;
    nlohmann::json result;
    std::string reason;
    std::string op_id;
    // The far host's epoch in its last answer (0 when none came). Answers
    // about an operation this host drives are not news (the operation's
    // own role change there may have raised it): the caller compares.
    uint64_t epoch = 0;
    bool ok() const { return outcome == FAR_DONE; }
  };
  static const char* outcome_name(Outcome outcome);

  // standby: the calling standby (its def() and epoch are read at each
  // call); host_id: the other host of its pair.
  Standby_Far(Standby& standby, std::string host_id);

  const std::string& host_id() const { return _host; }

  // A question that changes nothing there (the plug-in's far_query_i),
  // answered within deadline. A newer epoch in its answer is news at once,
  // on the calling thread: adopted while no side here is Primary, else
  // Standby::newer_epoch (so a newer_epoch_i that needs the operation lock
  // takes it on a thread of its own: a hook's action holds it).
  Result query(const std::string& query, const nlohmann::json& args, std::chrono::milliseconds deadline);

  // Runs `step` there as operation op_id and waits for its end, at most
  // `limit`: its progress goes to on_progress (may be empty); canceled (may
  // be empty) is asked between polls and, once true, cancels the far
  // operation and waits for its end. Starting an op_id that is known there
  // answers with that operation's state, so a retry after a lost answer
  // never runs a step twice.
  Result run(const std::string& op_id, const std::string& step, const nlohmann::json& args,
             std::chrono::seconds limit, const std::function<void(int, const std::string&)>& on_progress,
             const std::function<bool()>& canceled);

  // What became of operation op_id there: FAR_DONE/FAILED/CANCELED when it
  // ended, FAR_IN_DOUBT while it runs or when the host does not answer,
  // FAR_REFUSED when the far host never heard of it.
  Result find(const std::string& op_id, std::chrono::milliseconds deadline);

  // Deadlines of one call: long enough for a TLS handshake across a
  // loaded link, short enough that an unreachable peer is reported within
  // seconds.
  static const std::chrono::milliseconds CALL_DEADLINE;
  // The question run() asks before it starts a step (its host's view of the
  // standby): an unreachable peer is reported within it.
  static const std::chrono::milliseconds PROBE_DEADLINE;

  // Pauses between a lost answer and the next try, and how many lost in a
  // row end a run in doubt.
  static constexpr unsigned RETRY_PAUSE_S = 1;
  static constexpr int MAX_LOST = 3;

private:
  // {"id", "digest", "epoch"} of this host; false with r's reason (nothing sent).
  bool params(nlohmann::json& p, uint64_t& ours, Result& r) const;
  // One call through Peer_Calls, noted in Standby_Peer_Reach.
  Peer_Call_Result call(const char* method, const nlohmann::json& p, std::chrono::milliseconds deadline);
  // The end of an operation from its state: DONE, FAILED or CANCELED;
  // false while it runs.
  bool ended(const nlohmann::json& state, Result& r) const;
  static uint64_t epoch_of(const nlohmann::json& answer);

  Standby& _standby;
  const std::string _host;
};

#endif
