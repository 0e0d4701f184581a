/*
 * Keeps the map of standbys by definition id and, beside it, the set of those whose info() may
 * wait. Both change together under one writer lock, so a member of the set is also in the map and
 * info_may_wait() can answer from the set.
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

std::set<const Standby*>& Standby_Registry::waiting()
{
  static std::set<const Standby*> w;
  return w;
}

void Standby_Registry::add(Standby* standby)
{
  if (standby == nullptr)
    return;
  // Asked here, of the whole object: remove() runs in the base's destructor.
  const bool may_wait = standby->info_may_wait();
  std::unique_lock<std::shared_mutex> guard(lock());
  try
    {
      if (may_wait)
        waiting().insert(standby);
    }
  catch (...)
    {
      // No memory: the standby works, readers do not see it.
      return;
    }
  try
    {
      // If B is added under A's id, the slot turns to B and A leaves the waiting set. Should the
      // insertion throw, the handler takes the new entry out of the set again.
      Standby*& slot = map()[standby->def_id()];
      if (slot != nullptr && slot != standby)
        waiting().erase(slot);   // replaced: it no longer counts
      slot = standby;
    }
  catch (...)
    {
      waiting().erase(standby);
    }
}

void Standby_Registry::remove(const Standby* standby)
{
  if (standby == nullptr)
    return;
  std::unique_lock<std::shared_mutex> guard(lock());
  waiting().erase(standby);
  map_type::iterator it = map().find(standby->def_id());
  // A replaced standby must not withdraw its successor, so the pointer has to match too.
  if (it != map().end() && it->second == standby)
    map().erase(it);
}

bool Standby_Registry::info_may_wait(const std::string* id)
{
  std::shared_lock<std::shared_mutex> guard(lock());
  if (id == nullptr)
    return !waiting().empty();
  map_type::const_iterator it = map().find(*id);
  return it != map().end() && waiting().count(it->second) != 0;
}
