#ifndef STANDBY_STANDBY_MANAGER_H
#define STANDBY_STANDBY_MANAGER_H

#include "standby/standby.h"
#include "standby/standby_creator.h"
#include "standby/standby_def.h"
#include "standby/standby_export.h"

#include <ace/RW_Thread_Mutex.h>
#include <boost/ptr_container/ptr_map.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class Standby_Def_Errors;

// The process-wide registry of standbys: one Standby per definition id, made
// by its creator plug-in and owned here, plus the resource ids they claim
// (no resource belongs to two standbys).
//
// Threads. Operations that change the registry hold `_lock` for writing;
// status readers use the status registry (Standby_Registry) instead. A control
// operation finds its standby under `_lock` for reading, takes a hold on it
// and calls it with `_lock` released: waiting for that standby's running
// action blocks no call for another standby, no listing and no stop. A
// held standby is not deleted: removal and close wait until its holds are
// let go. Lock order: `_lock`, then `_hold_lock`, then a standby's own lock,
// then the reactor's. Nothing on the reactor thread takes `_lock`.
//
// Deleting a standby (removal, shutdown) first stops its actions (so a call
// that waited for it starts nothing) and closes it (Standby::close()), so no
// timer, queued notification or action thread refers to it afterwards.
class STANDBY_EXPORT Standby_Manager {
public:
  typedef boost::ptr_map<std::string, Standby> standbys_type;
  typedef ACE_RW_Thread_Mutex lock_type;

  // Control calls under way on one standby (waiting for its running action,
  // as a call on a busy standby does): one more is refused at once ("busy,
  // 16 calls queued"), so that one standby never holds every worker. A
  // cancel is never refused for it.
  static const unsigned long MAX_CALLS_PER_STANDBY = 16;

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
  // What a submit of def would refuse that needs the registry: an agent no
  // creator serves, resources another standby holds, the creator's own
  // check (Standby_Creator::check_submit_fields). Changes nothing.
  void check_standby(Standby_Def_var def, Standby_Def_Errors& errors);

  // For a walk of the registry: hold mutex() for reading meanwhile.
  standbys_type& standbys();
  lock_type& mutex();

  // Control operations: false for an unregistered id (logged), a refused
  // action or a lock not obtained; otherwise the standby's own result. A
  // create, sync, switch, activate or read-only open that meets an action
  // of its own kind already running joins it: it is answered with that
  // action's outcome (true when it succeeded) instead of running again.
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
  // log. A true result that removed nothing says so in why (an id not
  // registered, a removal already under way).
  bool remove_standby(const std::string& id);
  bool remove_standby(const std::string& id, bool force, std::string& why);
  // A removal's choices, and what it did to the data.
  struct Removal {
    bool force = false;
    // Unregister only: the plug-in's clean-up is skipped and every file of
    // it stays (the module's definition, record and history of the id go).
    bool keep_data = false;
    // Set by the removal: this call unregistered the standby; the
    // plug-in said what its clean-up does (Standby::removal_plan), and
    // those steps, done (cleaned) or, with keep_data, left as they are.
    bool unregistered = false;
    bool plan_said = false;
    bool cleaned = false;
    std::vector<Standby_Removal_Step> data;
  };
  bool remove_standby(const std::string& id, Removal& how, std::string& why);
  // Cancels every standby. A standby's cancel waits for its running action,
  // so on return no action runs, whatever `wait` says; with `wait` the
  // standbys are also closed (their action threads joined, timers and
  // queued notifications withdrawn): only the destructor asks for that.
  bool cancel_all_standbys(bool wait);
  // The first half of closing, for a host about to stop: every later call
  // and submission is refused, no standby starts another action (calls that
  // wait for a running one start nothing once they get it) and every
  // standby is cancelled. The destructor does it too. Idempotent.
  void shut_down();

  // Calls under way on the standby of that id (tests, diagnostics).
  unsigned long calls_under_way(const std::string& id);

private:
  Standby_Manager();
  ~Standby_Manager();

  Standby_Def_var load_def(const char* path);
  // Deletes the definition file of id when it is one kept for another host
  // (saved at submit, no plug-in here); true when none is left to delete.
  bool remove_kept_def(const std::string& id, std::string& why);
  // The file `name` of the directory open as `dir_fd`, known as `path`.
  Standby_Def_var load_def(int dir_fd, const char* name, const char* path);
  // The following take no lock: callers hold `_lock` for writing.
  Standby* get_standby(const std::string& id);
  struct Hold;
  enum Found { FOUND, NOT_FOUND, BEING_REMOVED, REFUSED, BUSY };
  // Finds the standby under `_lock` and holds it (see the class comment);
  // FOUND with the standby in out, or why not (logged). A removal marks
  // it as being removed: later finds refuse it. bounded: BUSY when
  // MAX_CALLS_PER_STANDBY calls hold it already.
  Found hold_standby(const std::string& id, bool removing, Standby*& out, bool bounded = false);
  // Lets a hold go; `removed` drops the standby's entry (removal's end).
  void let_go(const Standby* standby, bool removed);
  struct Holds;
  // Under `_hold_lock`: one call on the entry of standby is over; the entry
  // goes with its last call (at once when removed) and the waiters wake.
  void drop_call(const Standby* standby, Holds& holds, bool removed);
  // A removal that failed: the standby takes calls and actions again.
  void end_removal(Standby* standby);
  bool being_removed(const Standby* standby);
  // Holds every standby not being removed; false when closing.
  bool hold_all(std::vector<Standby*>& held);
  // Waits until every hold but the caller's own is let go (0 or 1 own).
  void wait_for_holds(const Standby* standby, unsigned long own);
  // kind: the action op starts, which a call joins when it runs already
  // (TYPE_NONE: never joined).
  bool forward(const std::string& id, bool (Standby::*op)(), Standby::Action_Type kind = Standby::TYPE_NONE);
  // Answers the call with the outcome of the action of that kind under way
  // on standby; false when there is none to join.
  bool join_running(Standby& standby, Standby::Action_Type kind, bool& result);
  // A refusal's reason goes to why.
  bool add_standby(Standby_Def_var def, bool create, std::string& why);
  bool update_standby(Standby& standby, Standby_Def_var def, std::string& why);
  bool check_conflict(Standby_Def_var def, std::string& why);
  // For a new id that has no definition file: deletes the activity record
  // and history an earlier standby of that id left (a removal cut short
  // before its last step). false with why when one stays.
  bool discard_leftovers(const Standby_Def& def, std::string& why);
  // The creator's word on a submitted definition (Standby_Creator::check_submit).
  bool creator_accepts(Standby_Creator* creator, const Standby_Def& def, const Standby* current, std::string& why);
  void release(const Standby_Def& def);

  // Guarded by `_lock` (see the class comment for the lock order).
  standbys_type _standbys;
  std::set<std::string> _resources;
  bool _closing;                  // shut_down() began: calls are refused
  lock_type _lock;

  // Guarded by `_hold_lock` (after `_lock`, before a standby's lock). Only
  // held standbys have an entry: calls under way (a bulk cancel counts one
  // per standby), and whether a removal has it.
  struct Holds {
    unsigned long calls;
    bool removing;
  };
  std::mutex _hold_lock;
  std::condition_variable _hold_released;
  std::map<const Standby*, Holds> _holds;
};

#endif
