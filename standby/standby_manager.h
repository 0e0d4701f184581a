#ifndef STANDBY_STANDBY_MANAGER_H
#define STANDBY_STANDBY_MANAGER_H

#include "standby/standby.h"
#include "standby/standby_creator.h"
#include "standby/standby_def.h"
#include "standby/standby_export.h"

#include <ace/RW_Thread_Mutex.h>
#include <boost/ptr_container/ptr_map.hpp>

#include <set>
#include <string>

// The process-wide registry of standbys: one Standby per definition id, made
// by its creator plug-in and owned here, plus the resource ids they claim
// (no resource belongs to two standbys).
//
// Threads. Every operation that changes the registry or acts on a standby
// holds `_lock` for writing for its whole length, also while a standby's
// operation waits for its running action. The list handler walks
// standbys() holding mutex() for reading. Lock order: `_lock`, then a
// standby's own lock, then the reactor's. Nothing on the reactor thread
// takes `_lock`.
//
// Deleting a standby (removal, shutdown) first closes it (Standby::close()),
// so no timer, queued notification or action thread refers to it afterwards.
class STANDBY_EXPORT Standby_Manager {
public:
  typedef boost::ptr_map<std::string, Standby> standbys_type;
  typedef ACE_RW_Thread_Mutex lock_type;

  // Created by the first call (the service's init, before any request).
  static Standby_Manager* instance();
  static void close_instance();

  Standby_Manager(const Standby_Manager&) = delete;
  Standby_Manager& operator=(const Standby_Manager&) = delete;

  // Loads every regular file of the definition directory; always true.
  bool open();
  bool submit_standby(Standby_Def_var def);
  // The same; a refusal's reason (one line, as logged) goes to why.
  bool submit_standby(Standby_Def_var def, std::string& why);

  // For the list handler: hold mutex() for reading while walking.
  standbys_type& standbys();
  lock_type& mutex();

  // Control operations: false for an unregistered id (logged), a refused
  // action or a lock not obtained; otherwise the standby's own result.
  bool create_standby(const std::string& id);
  bool sync_standby(const std::string& id);
  bool switch_standby(const std::string& id);
  bool activate_standby(const std::string& id);
  bool open_readonly(const std::string& id);
  bool cancel_standby(const std::string& id);
  bool enable_standby(const std::string& id);
  bool disable_standby(const std::string& id);
  // Unregisters the standby and deletes its definition file and activity
  // record, after its clean-up; true also for an unregistered id (a deleted
  // event is queued either way). A clean-up or a deletion that fails gives
  // false and keeps the standby registered, the reason in why, the log and
  // its status ("remove_failed"), so the removal can be retried; force
  // unregisters it anyway, true, with what was left behind in why and the
  // log.
  bool remove_standby(const std::string& id);
  bool remove_standby(const std::string& id, bool force, std::string& why);
  // Cancels every standby. A standby's cancel waits for its running action,
  // so on return no action runs, whatever `wait` says; with `wait` the
  // standbys are also closed (their action threads joined, timers and
  // queued notifications withdrawn): only the destructor asks for that.
  bool cancel_all_standbys(bool wait);

private:
  Standby_Manager();
  ~Standby_Manager();

  Standby_Def_var load_def(const char* path);
  // The following take no lock: callers hold `_lock` for writing.
  Standby* get_standby(const std::string& id);
  bool forward(const std::string& id, bool (Standby::*op)());
  // A refusal's reason goes to why.
  bool add_standby(Standby_Def_var def, bool create, std::string& why);
  bool update_standby(Standby& standby, Standby_Def_var def, std::string& why);
  bool check_conflict(Standby_Def_var def, std::string& why);
  // The creator's word on a submitted definition (Standby_Creator::check_submit).
  bool creator_accepts(Standby_Creator* creator, const Standby_Def& def, const Standby* current, std::string& why);
  void release(const Standby_Def& def);
  void close_and_erase(standbys_type::iterator it);

  // Guarded by `_lock` (see the class comment for the lock order).
  standbys_type _standbys;
  std::set<std::string> _resources;
  lock_type _lock;
};

#endif
