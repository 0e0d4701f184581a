#include "runtime/schedule_interval.h"

#include <limits>

namespace {

const time_t DAY = 86400;
const time_t HOUR = 3600;
const ACE_UINT32 MAX_INTERVAL_HOURS = 24;

time_t floor_div(time_t a, time_t b) {
  time_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

Schedule_Interval::~Schedule_Interval() = default;

Schedule_Hourly_Interval::Schedule_Hourly_Interval(ACE_UINT32 interval, ACE_UINT32 start, ACE_UINT32 end)
    : interval_(interval), start_(start), end_(end) {}

ACE_UINT32 Schedule_Hourly_Interval::interval() const { return interval_; }
ACE_UINT32 Schedule_Hourly_Interval::start() const { return start_; }
ACE_UINT32 Schedule_Hourly_Interval::end() const { return end_; }

bool Schedule_Hourly_Interval::valid() const {
  if (interval_ == 0 || interval_ > MAX_INTERVAL_HOURS) return false;
  if (start_ >= DAY || end_ > DAY) return false;
  return end_ == 0 || start_ != end_;
}

time_t Schedule_Hourly_Interval::slot_at_or_after(time_t t) const {
  // Near the ends of time_t the day arithmetic below would overflow.
  if (t > std::numeric_limits<time_t>::max() - 3 * DAY || t < std::numeric_limits<time_t>::min() + 3 * DAY)
    return t;
  const time_t end = end_ == 0 ? DAY : static_cast<time_t>(end_);
  const time_t start = start_;
  const time_t window = end > start ? end - start : end + DAY - start;
  const time_t step = static_cast<time_t>(interval_) * HOUR;

  // A window that runs over midnight may still be open from the day before;
  // the windows of successive days do not overlap, so the first slot found
  // going forward day by day is the earliest.
  const time_t day = floor_div(t, DAY);
  for (time_t d = day - 1; d <= day + 1; ++d) {
    const time_t opens = d * DAY + start;
    if (t <= opens) return opens;
    const time_t k = (t - opens + step - 1) / step;
    if (k * step < window) return opens + k * step;
  }
  return t;  // not reached: the next day's window opens after t
}

time_t Schedule_Hourly_Interval::first_time(time_t base, time_t now) const {
  if (!valid()) return now;
  return slot_at_or_after(base > now ? base : now);
}

time_t Schedule_Hourly_Interval::next_time(time_t last, time_t now) const {
  if (!valid()) return now;
  const time_t after_last = last < std::numeric_limits<time_t>::max() ? last + 1 : last;
  return slot_at_or_after(after_last > now ? after_last : now);
}
