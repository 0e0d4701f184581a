// What a caller learns of the action it started or met: the history number
// its outcome gets, what runs while a call may not wait, and the outcome of
// an action a second call of the same kind joins instead of running again.

#include "standby/standby.h"
#include "standby/standby_far_step.h"

#include "standby/standby_history.h"
#include "standby/standby_reason.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <string>

void Standby::number_action()
{
  // The history is asked outside the leaf lock, once: from then on the
  // standby counts itself (an append that fails leaves a gap, never a
  // number used twice).
  const unsigned long long from_history = _next_seq == 0 && _history ? _history->next_seq() : 1;
  unsigned long long seq = 0;
  {
    std::lock_guard<std::mutex> guard(_outcome_lock);
    if (_next_seq == 0)
      _next_seq = from_history > 0 ? from_history : 1;
    _pending_type = _action_type;
    _pending_seq = _next_seq;
    seq = _next_seq;
  }
  note_outcome_seq(seq);
}

void Standby::number_outcome(Standby_Outcome& o)
{
  const unsigned long long from_history = _next_seq == 0 && _history ? _history->next_seq() : 1;
  std::lock_guard<std::mutex> guard(_outcome_lock);
  if (_next_seq == 0)
    _next_seq = from_history > 0 ? from_history : 1;
  o.seq = _next_seq++;
  if (_pending_seq == o.seq)
    _pending_type = TYPE_NONE;
}

bool Standby::pending_action(Action_Type& type, unsigned long long& seq) const
{
  std::lock_guard<std::mutex> guard(_outcome_lock);
  if (_pending_type == TYPE_NONE || _pending_seq == 0 || _pending_seq < _last_action.seq)
    return false;
  type = _pending_type;
  seq = _pending_seq;
  return true;
}

bool Standby::outcomes(Standby_Outcome& action, Standby_Outcome& sync, Action_Type& type,
                       unsigned long long& seq) const
{
  std::lock_guard<std::mutex> guard(_outcome_lock);
  action = _last_action;
  sync = _last_sync;
  if (_pending_type == TYPE_NONE || _pending_seq == 0 || _pending_seq < _last_action.seq)
    return false;
  type = _pending_type;
  seq = _pending_seq;
  return true;
}

std::string Standby::busy_text() const
{
  Action_Type type = TYPE_NONE;
  unsigned long long seq = 0;
  if (!pending_action(type, seq))
    {
      std::lock_guard<std::mutex> guard(_outcome_lock);
      if (_far_step != nullptr)
        return "step " + _far_step->step() + " of host " + _far_step->caller() + " running (" +
               std::to_string(_far_step->percent()) + " %)";
      return "an operation is under way";
    }
  std::string text = std::string(standby_action_word(type)) + " running";
  const Standby_Activity* act = _act.get();
  if (act != nullptr && type != TYPE_ENABLE && type != TYPE_DISABLE)
    text += " (" + std::to_string(record_load(act->progress)) + " %)";
  return text;
}

bool Standby::refuse_busy()
{
  const std::string why = "busy: " + busy_text();
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C refused a call that may not wait: %C\n"), def_id().c_str(),
             why.c_str()));
  set_refusal_reason(why);
  return false;
}

void Standby::note_cancelled_outcome()
{
  Action_Type type = TYPE_NONE;
  unsigned long long seq = 0;
  if (!pending_action(type, seq))
    seq = last_action().seq;
  note_outcome_seq(seq);
}

bool Standby::await_outcome(unsigned long long seq, Standby_Outcome& out)
{
  // Not refused while actions are stopped: it starts nothing.
  if (!acquire_for_operation(false))
    return false;
  Lock_Release release{*this};
  complete_due();
  {
    std::lock_guard<std::mutex> guard(_outcome_lock);
    if (_last_action.seq == seq)
      {
        out = _last_action;
        return true;
      }
    // Not recorded (yet): the action never reported. Nothing to join.
    if (_last_action.seq < seq)
      return false;
  }
  // Calls queued before this one ran further actions meanwhile.
  nlohmann::json entries;
  if (!_history || !_history->read(1, seq + 1, entries) || entries.empty())
    return false;
  Standby_Outcome o;
  if (!Standby_Outcome::from_json(entries.front(), o) || o.seq != seq)
    return false;
  out = o;
  return true;
}
