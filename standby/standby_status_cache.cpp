/*
 * Keeps the last measured figures and answers a read with a copy stamped with time and age. A read
 * decides under the lock whether it measures, runs the callback unlocked, then locks again to
 * store the result and once more to copy the answer. A generation count taken at the start and
 * compared at the store reveals an invalidate() in between.
 */
#include "standby/standby_status_cache.h"

#include "contracts/clock.h"
#include "standby/standby_outcome.h"

#include <chrono>
#include <exception>
#include <utility>

namespace {

long long steady_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

time_t wall_now()
{
  return Clock::instance()->now();
}

}  // namespace

const long long Standby_Status_Cache::FRESH_MS;

Standby_Status_Cache::Standby_Status_Cache(nlohmann::json unmeasured, Steady_Ms steady, Wall wall)
  : _steady(steady ? std::move(steady) : Steady_Ms(&steady_ms)), _wall(wall ? std::move(wall) : Wall(&wall_now)),
    _figures(std::move(unmeasured)), _measured(false), _measured_ms(0), _measured_at(0), _measuring(false),
    _out_of_date(false), _generation(0)
{
}

void Standby_Status_Cache::invalidate()
{
  std::lock_guard<std::mutex> g(_lock);
  _out_of_date = true;
  // The flag alone would be lost, since a measurement in flight overwrites it when it stores.
  ++_generation;
}

nlohmann::json Standby_Status_Cache::read(bool may_measure, const Measure& measure)
{
  bool mine = false;   // this reader measures
  unsigned long generation = 0;
  {
    std::lock_guard<std::mutex> g(_lock);
    // Figures taken at 5000 ms are reused at 5999 and due at 6000.
    const bool due = !_measured || _out_of_date || _steady() - _measured_ms >= FRESH_MS;
    if (due && may_measure && !_measuring && measure)
      {
        _measuring = mine = true;
        generation = _generation;
      }
  }
  if (mine)
    {
      nlohmann::json fresh;
      try
        {
          fresh = measure();
        }
      catch (const std::exception&)
        {
          fresh = nullptr;
        }
      // Both clocks are read after the callback returns, so a slow measurement does not add to the
      // age.
      const long long at_ms = _steady();
      const time_t at = _wall();
      std::lock_guard<std::mutex> g(_lock);
      _measuring = false;
      // Otherwise the old stamps stay, and the next reader allowed to measure tries again at once.
      if (fresh.is_object())
        {
          _figures.swap(fresh);
          _measured = true;
          _measured_ms = at_ms;
          _measured_at = at;
          // Begun before the pair changed: good for this answer only.
          _out_of_date = _generation != generation;
        }
    }

  std::lock_guard<std::mutex> g(_lock);
  nlohmann::json out = _figures;
  if (_measured)
    {
      const std::string text = utc_time_text(_measured_at);
      out["measured_at"] = text.empty() ? nlohmann::json() : nlohmann::json(text);
      const long long age = _steady() - _measured_ms;
      out["measured_age_ms"] = age > 0 ? age : 0;
    }
  else
    {
      out["measured_at"] = nullptr;
      out["measured_age_ms"] = nullptr;
    }
  return out;
}
