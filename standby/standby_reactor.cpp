// The reactor thread's callbacks on a standby: the completion call and the
// sync timer, which never wait for a running action.

#include "standby/standby.h"

#include "contracts/simple_reactor.h"
#include "standby/standby_state.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_Thread.h>

#include <cerrno>

namespace {

// How often the reactor thread tries the standby's lock before it leaves the
// callback to a later turn.
const int REACTOR_LOCK_ATTEMPTS = 64;

// Releases a lock acquired by tryacquire_write().
struct Adopted_Lock {
  ACE_RW_Thread_Mutex& lock;
  ~Adopted_Lock() { lock.release(); }
};

} // namespace

bool Standby::acquire_for_reactor()
{
  // The reactor thread runs every standby's callbacks: it waits a moment
  // for a public operation, never for an action (as long as its hook) nor
  // for the length of an operation's own hooks; the callers ask again later.
  for (int attempt = 0; attempt < REACTOR_LOCK_ATTEMPTS; ++attempt)
    {
      if (_lock.tryacquire_write() == 0)
        {
          // An action started but not yet holding the lock is as busy as
          // one that holds it.
          if (!action_running())
            return true;
          _lock.release();
          return false;
        }
      if (_closing || action_running())
        return false;
      ACE_OS::thr_yield();
    }
  return false;
}

void Standby::retry_later(Retry_Handler& h)
{
  std::lock_guard<std::mutex> guard(_thr_lock);
  if (_closing)
    return;
  if (Simple_Reactor::instance()->schedule_timer(&h, nullptr, ACE_Time_Value(RETRY_SECONDS)) == -1)
    {
      int err = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to schedule a retry for standby %C, errno=%d, %m\n"),
                 def_id().c_str(), err));
    }
}

void Standby::cancel_sync_retry()
{
  Simple_Reactor::instance()->cancel_timer(&_sync_retry, 1);
}

int Standby::Retry_Handler::handle_timeout(const ACE_Time_Value& tv, const void*)
{
  return _owner.handle_timeout(tv, nullptr);
}

int Standby::handle_exception(ACE_HANDLE)
{
  if (_closing)
    return 0;

  if (!acquire_for_reactor())
    {
      // An action running now was started by an operation that first
      // reported the completion this call was asked for: nothing is left.
      // Otherwise an operation holds the lock, maybe for as long as a hook
      // of the concrete type (enable_i, clean_up_i): it reports what is due
      // itself, or leaves it (cancel, clean_up) to this call.
      // The holder calls again when it lets go (release_lock), so this
      // thread neither waits nor spins on a lock held for long.
      if (_closing || action_running())
        return 0;
      _reactor_missed = true;
      // Let go just before the flag was set: the holder did not see it.
      if (!acquire_for_reactor())
        return 0;
      _reactor_missed = false;
    }
  Adopted_Lock adopt{_lock};
  return complete_due();
}

int Standby::handle_timeout(const ACE_Time_Value&, const void*)
{
  if (_closing)
    return 0;

  // Busy with an action or a long operation: try again shortly rather than
  // wait, so no scheduled sync is lost.
  if (!acquire_for_reactor())
    {
      retry_later(_sync_retry);
      return 0;
    }
  Adopted_Lock adopt{_lock};

  // An action that ended is reported before this timer decides anything.
  complete_due();

  // Being removed or stopping: no sync starts now. It is tried again
  // shortly, so that a removal that fails and keeps the standby loses no
  // scheduled sync; close() withdraws the retry otherwise.
  if (_stopping)
    {
      retry_later(_sync_retry);
      return 0;
    }

  switch (_job_state.load())
    {
    case JOB_STATE_STARTING:
    case JOB_STATE_DELETING:
    case JOB_STATE_CREATING:
    case JOB_STATE_SYNCING:
    case JOB_STATE_SWITCHING:
    case JOB_STATE_ACTIVATING:
      post(Standby_Ev_Success());
      break;
    default:
      sync_locked();
      break;
    }
  return 0;
}
