#ifndef STANDBY_STANDBY_OUTCOME_H
#define STANDBY_STANDBY_OUTCOME_H

#include "standby/standby_export.h"

#include <nlohmann/json_fwd.hpp>

#include <ctime>
#include <string>

// How one action of a standby ended: what the status shows as "last_action"
// and "last_sync" and what the history keeps.
struct STANDBY_EXPORT Standby_Outcome {
  // Standby::Action_Type; 0 (none) while no action has ended.
  int type = 0;
  // "succeeded", "failed", "cancelled" or "skipped".
  std::string result;
  time_t started_at = 0;
  time_t ended_at = 0;
  long long duration_ms = 0;
  // Why it failed (empty when it did not, or nobody said).
  std::string reason;
  // Its number in the standby's history ("seq"), given when it is recorded;
  // the call that started the action was told it beforehand. 0: none.
  unsigned long long seq = 0;

  bool empty() const { return type == 0; }

  // {"type", "result", "started_at", "ended_at", "duration_ms", "reason"?,
  // "seq"?}.
  nlohmann::json to_json() const;
  // Back from to_json() (a history entry); false when it is not one.
  static bool from_json(const nlohmann::json& j, Standby_Outcome& out);
};

// The action's name in replies and the history: the method's own word
// ("create", "sync", "open_readonly", ...); "" for none.
STANDBY_EXPORT const char* standby_action_word(int type);

// "2026-12-23T21:25:00Z"; empty for 0 or a time that cannot be shown.
STANDBY_EXPORT std::string utc_time_text(time_t t);

#endif
