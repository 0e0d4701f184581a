#ifndef RUNTIME_SCHEDULE_INTERVAL_H
#define RUNTIME_SCHEDULE_INTERVAL_H

#include "runtime/runtime_export.h"

#include <ace/Basic_Types.h>

#include <ctime>

// A series of sync times.
class RUNTIME_EXPORT Schedule_Interval {
public:
  Schedule_Interval() = default;
  Schedule_Interval(const Schedule_Interval&) = delete;
  Schedule_Interval& operator=(const Schedule_Interval&) = delete;
  virtual ~Schedule_Interval();

  virtual bool valid() const = 0;  // true when the series can produce times
  // The first time of the series not before base and not before now.
  virtual time_t first_time(time_t base, time_t now) const = 0;
  // The first time of the series after last and not before now.
  virtual time_t next_time(time_t last, time_t now) const = 0;
};

// Syncs every `interval` hours inside a daily window, in UTC.
//
// start and end are seconds after midnight UTC. Each day the series holds
// start, start + interval h, start + 2 * interval h, ... for as long as the
// time stays before end; the next day begins again at start. end 0 means the
// end of the day (86400). A window with end before start runs over midnight
// (start 22:00, end 04:00 syncs at 22:00, 00:00, 02:00 with interval 2).
// An interval longer than the window gives one sync a day, at start.
//
// valid() is false for interval 0 or above 24, start of 86400 or more, end
// above 86400, and start equal to a non-zero end (an empty window).
//
// first_time and next_time never return a time before now: a missed slot
// is not made up, the next slot to come is returned. Where the series would
// leave the range of time_t, now itself is returned.
class RUNTIME_EXPORT Schedule_Hourly_Interval : public Schedule_Interval {
public:
  Schedule_Hourly_Interval(ACE_UINT32 interval, ACE_UINT32 start, ACE_UINT32 end);

  bool valid() const override;
  time_t first_time(time_t base, time_t now) const override;
  time_t next_time(time_t last, time_t now) const override;

  ACE_UINT32 interval() const;
  ACE_UINT32 start() const;
  ACE_UINT32 end() const;

private:
  // The first slot at or after t.
  time_t slot_at_or_after(time_t t) const;

  ACE_UINT32 interval_;
  ACE_UINT32 start_;
  ACE_UINT32 end_;
};

#endif
