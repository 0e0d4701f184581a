/*
 * Keeps one process-wide map of standbys by definition id, created on first use and changed only
 * under its exclusive lock.
 */
#include "standby/standby_registry.h"

#include "standby/standby.h"

#include <mutex>

std::shared_mutex& Standby_Registry::lock()
{
  static std::shared_mutex l;
  return l;
}

Standby_Registry::map_type& Standby_Registry::map()
{
  static map_type m;
  return m;
}

void Standby_Registry::add(Standby* standby)
{
  if (standby == nullptr)
    return;
  try
    {
      std::unique_lock<std::shared_mutex> guard(lock());
      map()[standby->def_id()] = standby;
    }
  catch (...)
    {
      // No memory: the standby works, readers do not see it.
    }
}

void Standby_Registry::remove(const Standby* standby)
{
  if (standby == nullptr)
    return;
  std::unique_lock<std::shared_mutex> guard(lock());
  map_type::iterator it = map().find(standby->def_id());
  // The pointer is compared too: a newer standby added under the same id has replaced this one and
  // must stay listed.
  if (it != map().end() && it->second == standby)
    map().erase(it);
}
