#ifndef CONTRACTS_SIMPLE_REACTOR_H
#define CONTRACTS_SIMPLE_REACTOR_H

#include "contracts/contracts_export.h"

#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>

#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ACE_Reactor;

// The host reactor: one ACE_TP_Reactor run by a thread of its own. The TP
// reactor is chosen because it releases its token before every upcall, so a
// handler may take its own locks while another thread that holds them calls
// cancel_timer or notify (the select reactor would deadlock there).
//
// Timers are kept in a table and a heap of our own, due on the monotonic
// clock; one ACE timer stands for the earliest of them and fires them all
// through an internal trampoline that looks each timer up just before its
// upcall: a timer cancelled before its upcall began never fires, also when
// it was already due. Arming a timer from another thread therefore touches
// the ACE reactor (and wakes its thread) only when the new timer is due
// before every armed one; cancelling never does. With a Manual_Clock
// installed, timers are due on the manual clock's time and fire (on the
// reactor thread) when Manual_Clock::advance reaches them.
//
// notify takes no reference on the handler: a handler must outlive its
// queued notifications (purge_pending_notifications drops them) and the
// upcall in progress (fence waits for it).
class CONTRACTS_EXPORT Simple_Reactor {
public:
  static Simple_Reactor* instance();
  static void close_instance();
  ~Simple_Reactor();
  Simple_Reactor(const Simple_Reactor&) = delete;
  Simple_Reactor& operator=(const Simple_Reactor&) = delete;

  // Start/stop the reactor thread (host daemon or test fixture); stop joins.
  int start();
  int stop();
  bool running() const;
  bool is_reactor_thread() const;

  int notify(ACE_Event_Handler* h, ACE_Reactor_Mask mask = ACE_Event_Handler::EXCEPT_MASK,
             ACE_Time_Value* timeout = nullptr);
  // Timer id, or -1.
  long schedule_timer(ACE_Event_Handler* h, const void* arg, const ACE_Time_Value& delay,
                      const ACE_Time_Value& interval = ACE_Time_Value::zero);
  // Number cancelled, -1 on failure.
  int cancel_timer(ACE_Event_Handler* h, int dont_call_handle_close = 1);
  // cancel_timer(h, 1) of each of n handlers under one hold of the table's
  // lock, the heap compacted once (closing 10,000 standbys). Count.
  int cancel_timers(ACE_Event_Handler* const* hs, size_t n);
  // Drops queued notifications for h; count or -1.
  int purge_pending_notifications(ACE_Event_Handler* h);
  // Returns once the reactor thread has finished every dispatch begun before
  // the call (0 at once when called on the reactor thread or when not running).
  int fence();

  // Number of armed timers (tests, diagnostics).
  size_t timers() const;
  // How often the ACE timer behind ours was armed (tests, diagnostics).
  unsigned long reactor_timer_arms() const;

  // Called by Manual_Clock::advance with the new manual time: fires the due
  // manual timers on the reactor thread and waits for them (unless called on
  // the reactor thread, which fires them itself). No-op without an instance.
  static void manual_time_advanced(time_t now);

private:
  class Trampoline;
  class Notify_Step;
  struct Timer {
    ACE_Event_Handler* handler;
    const void* arg;
    ACE_Time_Value interval;
    bool manual;               // due on manual time (no ACE timer behind it)
    ACE_Time_Value due;        // manual time, or the monotonic clock's
  };
  // A real timer's place in the heap; stale once the timer is gone or due
  // at another time (entries are dropped when they reach the top).
  struct Due {
    ACE_Time_Value due;
    long id;
  };
  struct Later {
    bool operator()(const Due& a, const Due& b) const
    {
      return b.due < a.due || (a.due == b.due && b.id < a.id);
    }
  };

  Simple_Reactor();
  void run();
  void fire_manual_due();
  void fire_real(unsigned long generation);
  void upcall_timeout(long id, ACE_Event_Handler* h, const void* arg, const ACE_Time_Value& tv);
  void fence_reached();
  // Drops a timer from both tables; _lock held.
  void forget_timer_i(std::map<long, Timer>::iterator it);
  // Drops h's timers from the table; count. _lock held.
  int forget_timers_i(const ACE_Event_Handler* h);
  // Rebuilds the heap without its stale entries when they pile up; _lock held.
  void compact_heap_i();
  // Drops stale entries from the heap's top; _lock held.
  void drop_stale_i();
  // Arms the ACE timer for the earliest real timer unless one that fires
  // no later is armed or the reactor thread is firing (it arms when done);
  // _lock held (taken before the reactor's token). False when ACE refused.
  bool arm_i();

  std::unique_ptr<ACE_Reactor> _reactor;
  std::unique_ptr<Trampoline> _trampoline;
  std::unique_ptr<Notify_Step> _fence_handler;
  std::unique_ptr<Notify_Step> _manual_dispatcher;

  // Serialises start/stop; taken before _lock.
  std::mutex _run_lock;
  std::thread _thread;

  // Guards the members below; a leaf lock, never held during an upcall.
  mutable std::mutex _lock;
  std::condition_variable _fenced;
  bool _running;
  std::thread::id _reactor_thread;
  std::map<long, Timer> _timers;
  // The ids of each handler's timers: cancelling by handler (every schedule
  // of a standby does) must not walk all timers, there may be 10,000.
  std::multimap<const ACE_Event_Handler*, long> _handler_timers;
  std::vector<Due> _heap;      // real timers, earliest on top (Later)
  long _ace_timer;             // the ACE timer behind the earliest, or -1
  ACE_Time_Value _ace_due;     // when it fires
  unsigned long _ace_generation;   // its argument: a stale expiry is told apart
  unsigned long _ace_arms;
  bool _firing;                // the reactor thread is firing real timers
  long _next_id;
  unsigned long _fence_issued;
  unsigned long _fence_done;
};

#endif
