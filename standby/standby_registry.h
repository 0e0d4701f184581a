#ifndef STANDBY_STANDBY_REGISTRY_H
#define STANDBY_STANDBY_REGISTRY_H

#include "standby/standby_export.h"

#include <map>
#include <set>
#include <shared_mutex>
#include <string>

class Standby;

// The standbys that status readers (standby.status, standby.history) see,
// by definition id, under a lock of their own: the manager's lock is held
// for writing by submissions, updates and removals, and a reader that took
// it would wait behind them (and their creator's checks). This one is held for writing only to add a standby (once the manager owns
// it, fully constructed) and to withdraw it (Standby::close(), before it is
// deleted), so a reader never waits for an action and never meets a
// standby being destroyed. A leaf lock: readers call only lock-free parts
// of a standby (see standby_status_object) while they hold it.
class STANDBY_EXPORT Standby_Registry {
public:
  typedef std::map<std::string, Standby*> map_type;

  static void add(Standby* standby);
  // Waits for the readers in progress; a standby not registered is fine.
  static void remove(const Standby* standby);

  // Whether the standby of this id (null: any standby) is of a type whose
  // info() may wait (Standby::info_may_wait, asked once when it is added):
  // a status reader need not walk thousands to know.
  static bool info_may_wait(const std::string* id);

  // Calls f(const map_type&) with the registry held for reading.
  template <class F>
  static void read(F&& f)
  {
    std::shared_lock<std::shared_mutex> guard(lock());
    f(static_cast<const map_type&>(map()));
  }

private:
  static std::shared_mutex& lock();
  // Under lock(): the standbys, and those of them whose info() may wait.
  static map_type& map();
  static std::set<const Standby*>& waiting();
};

#endif
