// Calls on registered standbys: the holds that keep a standby while a call
// runs without the manager's lock, the control calls, the cancel of all and
// the shut-down.

#include "standby/standby_manager.h"

#include "standby/standby_reason.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <mutex>

// A call in flight on a standby: let go when the call returns.
struct Standby_Manager::Hold {
  Standby_Manager& owner;
  const Standby* standby;
  ~Hold() { owner.let_go(standby, false); }
};

const unsigned long Standby_Manager::MAX_CALLS_PER_STANDBY;

Standby_Manager::Found Standby_Manager::hold_standby(const std::string& id, bool removing, Standby*& out,
                                                     bool bounded)
{
  out = nullptr;
  ACE_Read_Guard<lock_type> guard(_lock);
  if (!guard.locked())
    return REFUSED;
  if (_closing)
    {
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C refused: the standby service is stopping\n"), id.c_str()),
                       REFUSED);
    }
  Standby* standby = get_standby(id);
  if (standby == nullptr)
    return NOT_FOUND;
  try
    {
      std::lock_guard<std::mutex> hold(_hold_lock);
      std::map<const Standby*, Holds>::iterator it = _holds.find(standby);
      if (it != _holds.end() && it->second.removing)
        {
          ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C is being removed\n"), id.c_str()), BEING_REMOVED);
        }
      if (bounded && it != _holds.end() && it->second.calls >= MAX_CALLS_PER_STANDBY)
        {
          const std::string why = "busy, " + std::to_string(it->second.calls) + " calls queued";
          set_refusal_reason(why + ": " + standby->busy_text());
          ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C refused a call: %C\n"), id.c_str(), why.c_str()), BUSY);
        }
      if (it == _holds.end())
        it = _holds.emplace(standby, Holds{0, false}).first;
      ++it->second.calls;
      if (removing)
        it->second.removing = true;
    }
  catch (const std::exception&)
    {
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Standby %C refused: out of memory\n"), id.c_str()), REFUSED);
    }
  out = standby;
  return FOUND;
}

void Standby_Manager::let_go(const Standby* standby, bool removed)
{
  std::lock_guard<std::mutex> hold(_hold_lock);
  std::map<const Standby*, Holds>::iterator it = _holds.find(standby);
  if (it == _holds.end())
    return;
  drop_call(standby, it->second, removed);
}

void Standby_Manager::drop_call(const Standby* standby, Holds& holds, bool removed)
{
  if (holds.calls > 0)
    --holds.calls;
  if (removed || (holds.calls == 0 && !holds.removing))
    _holds.erase(standby);
  // Under the lock: a waiter may delete the manager as soon as it wakes.
  _hold_released.notify_all();
}

bool Standby_Manager::being_removed(const Standby* standby)
{
  std::lock_guard<std::mutex> hold(_hold_lock);
  std::map<const Standby*, Holds>::const_iterator it = _holds.find(standby);
  return it != _holds.end() && it->second.removing;
}

bool Standby_Manager::hold_all(std::vector<Standby*>& held)
{
  ACE_Read_Guard<lock_type> guard(_lock);
  if (!guard.locked() || _closing)
    return false;
  held.reserve(_standbys.size());
  std::lock_guard<std::mutex> hold(_hold_lock);
  for (standbys_type::iterator s = _standbys.begin(); s != _standbys.end(); ++s)
    {
      std::map<const Standby*, Holds>::iterator it = _holds.find(s->second);
      if (it != _holds.end() && it->second.removing)
        continue;   // the removal cancels it
      if (it == _holds.end())
        it = _holds.emplace(s->second, Holds{0, false}).first;
      ++it->second.calls;
      held.push_back(s->second);
    }
  return true;
}

void Standby_Manager::wait_for_holds(const Standby* standby, unsigned long own)
{
  std::unique_lock<std::mutex> hold(_hold_lock);
  _hold_released.wait(hold, [&] {
    if (standby == nullptr)
      return _holds.empty();
    std::map<const Standby*, Holds>::const_iterator it = _holds.find(standby);
    return it == _holds.end() || it->second.calls <= own;
  });
}

bool Standby_Manager::forward(const std::string& id, bool (Standby::*op)(), Standby::Action_Type kind)
{
  Standby* standby = nullptr;
  // A cancel is never turned away for the calls it may be meant to end.
  switch (hold_standby(id, false, standby, op != &Standby::cancel))
    {
    case FOUND:
      break;
    case BEING_REMOVED:
      set_refusal_reason("the standby is being removed");
      return false;
    case REFUSED:
      set_refusal_reason("the standby service is stopping");
      return false;
    default:
      return false;   // the reason is set (busy) or the id is unknown
    }
  // The manager's lock is not held here: waiting for this standby's
  // running action keeps no other call waiting.
  Hold hold{*this, standby};
  bool result = false;
  if (kind != Standby::TYPE_NONE && call_waits() && join_running(*standby, kind, result))
    return result;
  return (standby->*op)();
}

bool Standby_Manager::join_running(Standby& standby, Standby::Action_Type kind, bool& result)
{
  Standby::Action_Type running = Standby::TYPE_NONE;
  unsigned long long seq = 0;
  // Only an action still running: one that ended (its report perhaps
  // still due) came before this call, which runs its own.
  if (!standby.action_running() || !standby.pending_action(running, seq) || running != kind)
    return false;
  Standby_Outcome o;
  if (!standby.await_outcome(seq, o))
    return false;   // it never reported: the call runs its own
  const std::string word = standby_action_word(kind);
  note_outcome_seq(seq);
  result = o.result == "succeeded" || o.result == "skipped";
  if (result)
    note_result_reason("answered by the " + word + " that was running");
  else
    set_refusal_reason("the " + word + " that was running " + o.result + (o.reason.empty() ? "" : ": " + o.reason));
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: a %C call joined the %C running (seq %Q): %C\n"),
             standby.def_id().c_str(), word.c_str(), word.c_str(), seq, o.result.c_str()));
  return true;
}

bool Standby_Manager::create_standby(const std::string& id)
{
  return forward(id, &Standby::create, Standby::TYPE_CREATE);
}

bool Standby_Manager::sync_standby(const std::string& id)
{
  return forward(id, &Standby::sync, Standby::TYPE_SYNC);
}

bool Standby_Manager::switch_standby(const std::string& id)
{
  return forward(id, &Standby::switch_, Standby::TYPE_SWITCH);
}

bool Standby_Manager::activate_standby(const std::string& id)
{
  return forward(id, &Standby::activate, Standby::TYPE_ACTIVATE);
}

bool Standby_Manager::open_readonly(const std::string& id)
{
  return forward(id, &Standby::open_readonly, Standby::TYPE_OPEN_READONLY);
}

bool Standby_Manager::enable_standby(const std::string& id)
{
  return forward(id, &Standby::enable);
}

bool Standby_Manager::disable_standby(const std::string& id)
{
  return forward(id, &Standby::disable);
}

bool Standby_Manager::cancel_standby(const std::string& id)
{
  return forward(id, &Standby::cancel);
}

bool Standby_Manager::cancel_all_standbys(bool wait)
{
  if (wait)
    {
      shut_down();
      // Calls under way return at once now (nothing new starts); removals
      // under way close and delete their standbys themselves.
      wait_for_holds(nullptr, 0);
      ACE_Write_Guard<lock_type> guard(_lock);
      if (!guard.locked())
        return false;
      std::vector<Standby*> all;
      try
        {
          all.reserve(_standbys.size());
          for (standbys_type::iterator it = _standbys.begin(); it != _standbys.end(); ++it)
            all.push_back(it->second);
          Standby::close_all(all.data(), all.size());
        }
      catch (const std::exception&)
        {
          for (standbys_type::iterator it = _standbys.begin(); it != _standbys.end(); ++it)
            it->second->close();
        }
      return true;
    }

  std::vector<Standby*> held;
  try
    {
      if (!hold_all(held))
        return false;
    }
  catch (const std::exception&)
    {
      for (Standby* s : held)
        let_go(s, false);
      return false;
    }
  for (Standby* s : held)
    {
      Hold hold{*this, s};
      s->cancel();
    }
  return true;
}

unsigned long Standby_Manager::calls_under_way(const std::string& id)
{
  ACE_Read_Guard<lock_type> guard(_lock);
  standbys_type::iterator it = _standbys.find(id);
  if (it == _standbys.end())
    return 0;
  std::lock_guard<std::mutex> hold(_hold_lock);
  std::map<const Standby*, Holds>::const_iterator h = _holds.find(it->second);
  return h == _holds.end() ? 0 : h->second.calls;
}

void Standby_Manager::shut_down()
{
  std::vector<Standby*> all;
  {
    ACE_Write_Guard<lock_type> guard(_lock);
    if (!guard.locked() || _closing)
      return;
    _closing = true;
    // From here on only a removal under way deletes a standby, the one it
    // marked; the others stay until the destructor.
    try
      {
        all.reserve(_standbys.size());
        for (standbys_type::iterator it = _standbys.begin(); it != _standbys.end(); ++it)
          if (!being_removed(it->second))
            all.push_back(it->second);
      }
    catch (const std::exception&)
      {
        ACE_ERROR((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, out of memory stopping the standbys\n")));
      }
  }
  // All of them first: a call that is waiting for a running action must
  // find nothing to start once it gets the standby, whichever order the
  // cancels below take.
  for (Standby* s : all)
    s->stop_actions();
  for (Standby* s : all)
    s->cancel();
}
