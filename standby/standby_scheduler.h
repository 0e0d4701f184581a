#ifndef STANDBY_STANDBY_SCHEDULER_H
#define STANDBY_STANDBY_SCHEDULER_H

#include "standby/standby_export.h"

class Schedule_Interval;
class Standby;
class Standby_Def;

// Arms and disarms the one-shot reactor timer that starts a standby's next
// sync. Keeps no state: the timer belongs to the standby as event handler and
// the computed time is stored in the standby (next_run_time). Takes no lock:
// callers hold the manager's or the standby's lock, which also guards the
// activity record's state written by schedule().
class STANDBY_EXPORT Standby_Scheduler {
public:
  // Created on first use (during the service's init, before any request).
  static Standby_Scheduler* instance();
  static void close_instance();

  Standby_Scheduler(const Standby_Scheduler&) = delete;
  Standby_Scheduler& operator=(const Standby_Scheduler&) = delete;

  // (Re)arms the timer of an enabled standby with an hourly schedule. 0 also
  // for a disabled standby (nothing armed or disarmed); -1 when no interval
  // can be made (an earlier timer stays; logged unless the schedule is
  // on-demand or continuous) or the reactor refuses the timer.
  int schedule(Standby* standby);
  // After a definition changed: arms the timer for the new schedule as
  // schedule() does, or withdraws it (next run time 0) when the standby is
  // disabled, not scheduled or its schedule has no interval.
  int reschedule(Standby* standby);
  // Disarms the standby's timer; 0 also when none was armed.
  int cancel(Standby* standby);

  // The standby's series of sync times, owned by the caller; null for
  // continuous and on-demand schedules, unusable values and unknown types.
  Schedule_Interval* make_interval(Standby* standby);

private:
  static bool has_no_interval(const Standby_Def& def);

  Standby_Scheduler() = default;
  ~Standby_Scheduler() = default;
};

#endif
