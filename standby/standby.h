#ifndef STANDBY_STANDBY_H
#define STANDBY_STANDBY_H

#include "contracts/clock.h"
#include "contracts/job.h"
#include "standby/standby_activity.h"
#include "standby/standby_activity_handle.h"
#include "standby/standby_def.h"
#include "standby/standby_export.h"
#include "standby/standby_outcome.h"

#include <ace/Auto_Event.h>
#include <ace/Event_Handler.h>
#include <ace/RW_Thread_Mutex.h>
#include <ace/Thread.h>
#include <nlohmann/json_fwd.hpp>

// Statechart tells event and state types apart by the address of a static
// member per type: with hidden visibility every shared object (the module,
// each plug-in, the host) would get its own, and an event made outside the
// module would match no reaction. Default visibility makes them one.
#pragma GCC visibility push(default)
#include <boost/statechart/event_base.hpp>
#include <boost/statechart/state_machine.hpp>
#pragma GCC visibility pop

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

// The states and events are in standby/standby_state.h, which includes this
// header; here the initial state need only be named.
struct Standby_State_Init;
class Far_Step;
class Standby_History;

// One thing a removal does to the pair's data, as the plug-in says it
// (Standby::removal_plan): action "delete" (a file or directory), "drop"
// (a slot, a user, a server-side object) or another verb; what it acts on
// ("/srv/pg/b", "slot standby_b on pg-a"); what that is ("the standby
// copy"), empty when plain.
struct Standby_Removal_Step {
  std::string action;
  std::string what;
  std::string note;
};

// The base of every standby: its definition, job definition, activity record
// and state machine, and the request side of its actions. Concrete types
// (made by creator plug-ins) implement the *_i hooks.
//
// Threads. Public operations take `_lock` for writing for their whole length;
// so does the action thread for the whole length of an action, and the
// completion (handle_exception) on the reactor thread. info() and the
// accessors take no lock. Hooks run on a helper thread while the action
// thread holds `_lock`: a hook must not call the locked public operations.
//
// Actions. An action belongs to the working state it entered (or to the
// read-only open that started it): its type, hook and result are fixed when
// it starts, under the lock of the operation that started it. The action
// thread takes the lock only after that operation has released it; an
// operation that gets the lock in between waits for the action as it would
// for one that holds the lock, and the reactor thread treats the standby as
// busy, so nothing reaches the machine or the result before the action ran.
//
// Completions. Each action ends in one report (outcome event, record, alerts,
// standby event). The reactor's call makes it, unless an operation that
// starts or records another action takes the lock first: that operation
// makes the report itself before it acts, so a report never carries the next
// action's type or lands in its state. The reactor thread never waits for a
// running action.
//
// Destruction rule for owners: call close() before deleting a standby (and
// with no public operation of it running or about to run). close() waits for
// the running action, makes the report still due (an action that ended
// during a stop or a removal is reported like any other), withdraws the
// standby's reactor timers and queued notifications and waits until the
// reactor thread has left every callback of it; afterwards nothing refers to
// the object. It must run while the concrete part still exists (the action
// thread calls its hooks), so ~Standby calling close() again is only a
// safety net for owners that forgot. Never call close() from the reactor
// thread or from a hook.
//
// A standby whose activity record existed but was damaged keeps it unmarked
// and refuses create, sync, switch_, activate and open_readonly until the
// plug-in confirms the roles (confirm_roles_i); role changes are flushed to
// the record's file before the action reports.
//
// A standby whose activity record could not be opened stays in Init and
// never touches the record: create, sync, switch_, activate, open_readonly,
// remove, enable and disable log "Standby %s has no activity record\n" and
// return false; info() reports both roles as "None" and no "progress";
// scheduled() is false; activity() is null.
//
// Before the first action: _job_state is JOB_STATE_NONE, _action_type
// TYPE_NONE, _action_result false and _enabled false.
class STANDBY_EXPORT Standby
  : public boost::statechart::state_machine<Standby, Standby_State_Init>,
    public ACE_Event_Handler
{
public:
  enum Action_Type : ACE_INT32 {
    TYPE_NONE = 0,
    TYPE_CREATE,
    TYPE_SYNC,
    TYPE_SWITCH,
    TYPE_ACTIVATE,
    TYPE_OPEN_READONLY,
    TYPE_REMOVE,
    TYPE_ENABLE,
    TYPE_DISABLE
  };

  typedef ACE_RW_Thread_Mutex lock_type;

  // Delay before handle_timeout tries again when the standby is busy.
  static const int RETRY_SECONDS = 1;

  Standby(Standby_Def_var def, bool ignore_resource_auth);
  Standby(const Standby&) = delete;
  Standby& operator=(const Standby&) = delete;
  virtual ~Standby();

  virtual nlohmann::json info();
  // True for a type whose info() may wait (measure, ask a server): its
  // status is then read on a handler worker, never on a thread that
  // serves other clients. Default false: info() reads memory only.
  virtual bool info_may_wait() const;
  // What info_i() does with the object info() gives it, so that a status of
  // thousands need not build the base's members for each: INFO_READS_BASE
  // (default; also for a type that overrides info()) reads or changes
  // them; INFO_ADDS_OWN only adds members and may be given an empty
  // object (a member it adds inside the base's "source" or "target", which
  // the status does not show, is added only when the object has them);
  // INFO_ADDS_NOTHING adds nothing and need not be called.
  enum Info_Use { INFO_READS_BASE, INFO_ADDS_OWN, INFO_ADDS_NOTHING };
  virtual Info_Use info_use() const;
  // info() in parts, without the tree of the base's members: the roles
  // from the record, the progress while an action works, and in `own` (made an object) the
  // members info() has besides the base's (the removal's failure, what
  // info_i added). false for INFO_READS_BASE: read info() then.
  struct Info_Parts {
    ACE_INT32 source_role;
    ACE_INT32 target_role;
    bool has_progress;
    ACE_INT32 progress;
  };
  bool info_parts(Info_Parts& parts, nlohmann::json& own);
  // Cache hints (no read, no lock) for the members a status read touches:
  // a status of thousands names the standbys ahead of the one it writes.
  void prefetch_status() const;
  virtual bool update(Standby_Def_var def);
  // The manager's way to a new definition: update(def), and when def names
  // the same two resources with source and target exchanged (exchanges()),
  // the record's roles go with the resources (the one that was primary
  // stays primary, whatever its position), so no plug-in has to carry them;
  // an update override must not exchange them again. An exchange needs the
  // standby between actions: refused with why while one runs, never
  // waiting for it. Takes _lock (without waiting) only for an exchange.
  bool adopt(Standby_Def_var def, std::string& why);
  static bool exchanges(const Standby_Def& from, const Standby_Def& to);
  int handle_exception(ACE_HANDLE) override;

  // Refused ("already created") once the standby copy exists.
  bool create();
  bool sync();
  bool switch_();
  bool activate();
  bool open_readonly();
  bool remove();
  // Asks the running action to stop (see cancel_requested()) and waits for
  // it, then makes its report if it is still due. True when no action ran
  // or the one that ran was stopped and reported as cancelled; false when
  // it ended on its own first (reported as it ended: a sync then arms its
  // next run) or the lock was not obtained. Moves the machine only through
  // that report.
  bool cancel();
  // Also false when the definition cannot be saved: the flag stays as it was.
  bool enable();
  bool disable();
  bool clean_up();
  // The same; a failure's reason (as the plug-in gave it) goes to why.
  bool clean_up(std::string& why);
  // What the clean-up (a removal) would do to the data now, as the plug-in
  // says (removal_plan_i), for the operator to confirm and for the
  // removal's reply; false when the plug-in does not say. Takes no standby
  // lock (as info()), never waits for an action, catches what the hook
  // throws.
  bool removal_plan(std::vector<Standby_Removal_Step>& steps);

  // The manager's removal: why it failed (shown as "remove_failed" in the
  // status until the next attempt; empty clears it), and the deletion of
  // the activity record once the standby goes, so that a later standby of
  // this id starts from a new record. false with why when the file stays.
  void removal_failed(const std::string& why);
  // Deletes the activity record, then the history; later outcomes are not
  // appended (until resume_actions()). false with why when one stays.
  bool discard_record(std::string& why);

  // Held by every writer of the definition file (enable, disable, and the
  // manager's update and removal) from reading def() through the rename or
  // the deletion, so that no writer puts back a definition another has
  // replaced. Counted in queued() while waited for. Lock order: after the
  // manager's lock and _lock, before _def_lock.
  std::unique_lock<std::mutex> lock_def_file();

  // An action that the record shows started and never reported (the last
  // run stopped during it) is reported now, once the concrete standby
  // exists: a failed outcome "interrupted: the daemon stopped during the
  // <action>" with interrupted_i's finding, in the history, a job event and
  // an alert. The manager calls it at start-up after registering the
  // standby. True when there was one; idempotent.
  bool report_interrupted();

  // True once cancel() was called during the running action, until the
  // next action starts. Hooks ask it (any thread, no lock) and stop early,
  // leaving _action_result false: an action that fails after its hook was
  // told of a cancel is reported as cancelled (the machine's cancel path,
  // record state JOB_STATE_CANCELED, alert code 18). A removal or a
  // read-only open cannot be cancelled: false while one runs.
  bool cancel_requested() const;

  // Entry action of the working states; runs inside process_event under the
  // lock held by whoever posted the event.
  bool do_action();

  // See the destruction rule above. Idempotent.
  void close();
  // close() of n standbys at once: the same rule and effect, with two
  // fences of the reactor thread for all of them instead of two each.
  static void close_all(Standby* const* standbys, size_t n);

  // For an owner that is removing the standby or stopping: from now on no
  // action starts, and every operation but cancel and clean_up returns
  // false once it got the lock (so a call that waited for the running
  // action starts nothing). The sync timer tries again a second later; a
  // working state entered meanwhile (a deferred request, a concrete type)
  // ends at once as a failed action with its report. Takes no lock.
  void stop_actions();
  // Undoes stop_actions() for a removal that failed and keeps the standby.
  void resume_actions();
  bool actions_stopped() const;

  // True from the start of an action thread until it has done its work.
  bool action_running() const;
  // True while an action runs or its report (or that of an enable or
  // disable) has not been made yet, or a step for another host runs
  // (far_step). Lock-free; for status and tests.
  bool busy() const;

  // The last action that ended and the last sync that ended (empty before
  // any; restored from the history at construction). Copies made under a
  // leaf lock: never waits for a running action.
  Standby_Outcome last_action() const;
  Standby_Outcome last_sync() const;
  // The last sync that succeeded (empty before any, also when none of the
  // kept history did), the same way.
  Standby_Outcome last_successful_sync() const;
  // Operations waiting for the standby's lock (for a running action) or
  // to write its definition file (lock_def_file()).
  int queued() const;
  // The action started last whose outcome is not recorded yet (running, or
  // its report due): its type and the history seq its outcome will get.
  // false when there is none. A leaf lock: never waits for an action.
  bool pending_action(Action_Type& type, unsigned long long& seq) const;
  // last_action(), last_sync() and pending_action() under one take of the
  // leaf lock, for a status of thousands.
  bool outcomes(Standby_Outcome& action, Standby_Outcome& sync, Action_Type& type, unsigned long long& seq) const;
  // "create running (16 %)": what runs, for a call that may not wait.
  std::string busy_text() const;
  // Waits as an operation does until the outcome numbered seq is recorded
  // (making a due report itself) and gives it: a call that asked for the
  // action already running is answered by it. false when the lock was not
  // obtained or the outcome is no longer known.
  bool await_outcome(unsigned long long seq, Standby_Outcome& out);
  // The kept outcomes of this standby's actions; null when it could not be
  // made (no memory).
  Standby_History* history();

  const std::type_info& state() const;
  Standby_Def_var def() const;
  // The id never changes (an update of another id is refused): the
  // reference stays valid for the standby's life.
  const std::string& def_id() const;
  // The source resource id of the current definition.
  std::string resource_id() const;
  bool enabled() const;
  bool scheduled() const;
  time_t last_run_time() const;
  time_t next_run_time() const;
  void next_run_time(time_t t);
  const Standby_Activity* activity() const;
  Standby_Activity* activity();
  // The job definition of the current definition (a copy: an update may
  // replace it meanwhile).
  Job_Definition job_def() const;

  static ACE_UINT16 get_listen_port(bool ssl);

  // A peer host knows this standby at epoch `theirs`, newer than this
  // host's `ours`, while a resource of this host is Primary here: a role
  // changed over there that this host missed, so this host's primary may
  // be one of two. Calls newer_epoch_i. On a peer worker thread, without
  // `_lock`.
  void newer_epoch(uint64_t theirs, uint64_t ours, const std::string& peer_host);

  // The far side of an action the other host of the pair drives (see
  // Standby_Far): runs far_step_i under `_lock`, taken without waiting: a
  // standby busy with an action of its own, or another step, refuses
  // (false, step.why "busy: ..."). On the operation's own thread.
  bool far_step(Far_Step& step);
  // A question of the other host that changes nothing: far_query_i, without
  // `_lock` (as info_i, it reads only what leaf locks or files guard).
  bool far_query(const std::string& query, const nlohmann::json& args, nlohmann::json& answer, std::string& why);

  // The epoch of the action running now: raised once, the first time an
  // action changes roles or asks the other host for a step, so that the two
  // hosts of a pair meet at one number however many role changes each
  // makes. A far step runs at its caller's epoch (adopted, never raised
  // again here). Under `_lock`; false with why when it cannot be stored.
  bool action_epoch(uint64_t& epoch, std::string& why);

  // The machine's process_event, followed by publishing the state it led
  // to: concrete types that drive the machine themselves (a stopped,
  // cancelled action reported with Standby_Ev_Canceled) keep state() true.
  // Same contract as the machine's: not thread-safe, call it under `_lock`.
  void process_event(const boost::statechart::event_base& ev);

  // Called by the working states' constructors and after every event
  // processed: keeps the active state's identity readable from any thread.
  void publish_state(const std::type_info& ti);

  // "idle", "sync_canceling", ...: the class name after "State_", lower case.
  static std::string state_text(const std::type_info& ti);
  static std::string state_text_made(const std::type_info& ti);   // state_text without its cache

protected:
  virtual bool load_state();
  virtual void change_state(const Init_State& state);
  virtual void set_role(Role source, Role target);
  virtual bool is_active();

  virtual bool create_i() = 0;
  virtual bool sync_i() = 0;
  virtual bool switch_i() = 0;
  virtual bool activate_i() = 0;
  virtual bool open_readonly_i() = 0;
  virtual bool remove_i() = 0;
  virtual bool info_i(nlohmann::json& info) = 0;
  virtual bool enable_i() = 0;
  virtual bool disable_i() = 0;
  virtual bool clean_up_i() = 0;
  // The roles of a standby whose activity record existed but was damaged
  // (zeroed, truncated, out of range): until they are confirmed here from
  // what the plug-in knows of the data, every action but remove is
  // refused. Under _lock. Base: not confirmable (false with why).
  virtual bool confirm_roles_i(Role& source, Role& target, std::string& why);
  // Called by clean_up_i on failure: why the clean-up failed, for the
  // caller of clean_up (the manager's removal reports it).
  void clean_up_failed(const std::string& why);
  // See report_interrupted(): what the plug-in found of the pair after the
  // last run stopped during an action of this type, and what it did about
  // it (finished it, undid it, left it for the operator): one line, the
  // reason's end. Under _lock, before any action of this run. Base: "".
  virtual std::string interrupted_i(Action_Type type);
  // See removal_plan(): the steps clean_up_i would take with the roles and
  // files as they are, without changing anything. Called on a status
  // reader's thread with no standby lock (as info_i): fast, reads only
  // what a leaf lock of its own guards or files. Base: false, "the
  // plug-in does not say".
  virtual bool removal_plan_i(std::vector<Standby_Removal_Step>& steps);
  // See newer_epoch(): a plug-in fences its primary here (makes it
  // read-only or stops it) and says so. Base: logs and raises the critical
  // alert 21; a plug-in's override calls it too. No `_lock` is held (take
  // what the fence needs); the manager's lock is held for reading, so a
  // long fence belongs on a thread of the plug-in's own.
  virtual void newer_epoch_i(uint64_t theirs, uint64_t ours, const std::string& peer_host);
  // A step of an action the other host drives, on this host's side of the
  // pair (a clone, a promotion, a fence...): true when it did what it was
  // asked, otherwise false with step.why. Under `_lock`; asks
  // step.cancel_requested() between its own steps. Base: refuses, "the
  // plug-in runs no steps for other hosts".
  virtual bool far_step_i(Far_Step& step);
  // A question of the other host about this host's side (a position, a
  // server's state): no `_lock`, fast. Base: refuses as far_step_i.
  virtual bool far_query_i(const std::string& query, const nlohmann::json& args, nlohmann::json& answer,
                           std::string& why);
  // A plug-in that fences its primary for a newer epoch `theirs` takes it
  // (kept if higher here), so that this host meets the one that moved on.
  bool adopt_epoch(uint64_t theirs, std::string& why);
  // set_role without raising the epoch: for roles that follow a decision
  // whose epoch is raised or adopted already (a fence for a newer epoch, a
  // switch cut short and settled at start-up). Under `_lock`.
  void set_role_keeping_epoch(Role source, Role target);

  int handle_timeout(const ACE_Time_Value& tv, const void* arg) override;

  bool check_resource_state();
  bool report_progress();

  // A hook that fails says why: _action_result becomes false and the reason
  // goes with the outcome (status, history, journal, alert). The first
  // reason given during an action is kept: later ones are its consequences.
  void fail(const std::string& why);

  static ACE_THR_FUNC_RETURN do_i(void* arg);

  // Posts an event with `_lock` held and publishes the state it led to.
  void post(const boost::statechart::event_base& ev);

  ACE_UINT16 _agent_port;
  ACE_UINT16 _agent_ssl_port;
  bool _ignore_resource_auth;
  // Taken only for writing. Lock order: manager lock, then _lock, then
  // _thr_lock or _def_lock, then the reactor's own locks. The reactor thread
  // only tries it while an action thread runs (see handle_timeout).
  lock_type _lock;
  Standby_Def_var _def;                 // swapped by update(): read through def()
  // Renewed from the current definition under _lock and _def_lock when an
  // action starts or is reported: read it under _lock (a hook may), or
  // through job_def().
  Job_Definition _job_def;
  ACE_Auto_Event _state_event;          // for concrete types; unused by the base
  std::atomic<Job_State> _job_state;    // read without the lock by info() and handle_timeout()
  bool _enabled;                        // for concrete types; unused by the base
  ACE_thread_t _thr_id;                 // guarded by _thr_lock
  bool _action_result;
  Action_Type _action_type;
  std::atomic<time_t> _last_run_time;   // read without the lock by info()
  std::atomic<time_t> _next_run_time;   // read without the lock by info()
  std::string _primary_db_status;
  std::string _standby_db_status;
  Standby_Activity_Handle _act;
  ACE_INT32 _sync_failed_times;
  // Under _lock: the epoch of this action (or far step, or fence) is set
  // already; cleared when an action or a far step starts.
  bool _epoch_set = false;
  bool _report_progress;

private:
  // The retry of a sync timer that met the standby busy with an action; a
  // handler of its own, so the scheduler's cancel_timer(standby) leaves it.
  class Retry_Handler : public ACE_Event_Handler {
  public:
    explicit Retry_Handler(Standby& owner) : _owner(owner) {}
    int handle_timeout(const ACE_Time_Value& tv, const void* arg) override;
  private:
    Standby& _owner;
  };

  // Locks _lock for a public operation: an action started but not yet
  // holding the lock is waited for, as one that holds it would be. An
  // operation that may start or record an action (starts_action) is
  // refused once the lock is got when actions are stopped.
  bool acquire_for_operation(bool starts_action = true);
  // Releases _lock after an operation or an action; calls the reactor again
  // when its completion call found the lock held meanwhile.
  void release_lock();
  struct Lock_Release {
    Standby& owner;
    ~Lock_Release() { owner.release_lock(); }
  };
  // close(): the report still due once no action thread runs, made under
  // _lock before the notifications are withdrawn.
  void report_due_on_close();
  // The reactor timers of n standbys withdrawn in one call.
  static void withdraw_timers(Standby* const* standbys, size_t n);
  void run_action();
  void run_hook(bool (Standby::*hook)());
  void mark_thread_finished();
  void refresh_job_def();
  void publish_active_state();
  bool sync_locked();
  // Posts the event of an action's working state and records its type;
  // false when the state's entry could not start it. Under _lock.
  bool start_action(const boost::statechart::event_base& ev, Action_Type type);
  // An operation whose action needs the source in the role expected.
  bool start_role_action(Role expected, const char* action, const boost::statechart::event_base& ev,
                         Action_Type type);
  // enable() and disable().
  bool set_enabled(bool on);
  // True when the roles may be acted on (see confirm_roles_i); logs a refusal.
  bool roles_confirmed();
  bool has_record() const;
  // Refuses (with the reason for the caller) unless the source has the
  // role expected; action names the operation in the reason.
  bool role_is(Role expected, const char* action) const;
  // The outcome of the action being reported, kept, appended to the
  // history; under _lock, from complete_due. Its result says what the
  // action did (cancelled: its hook stopped for a cancel).
  Standby_Outcome record_outcome(Action_Type type, bool succeeded, bool canceled);
  // Marks the start of an action: its time and no reason yet. Under _lock.
  void start_outcome();
  // The numbers of outcomes (standby_running.cpp), under _lock: the action
  // just started is told the seq its outcome gets (and so is the caller,
  // note_outcome_seq), and an outcome recorded takes it.
  void number_action();
  void number_outcome(Standby_Outcome& o);
  // For a cancel that met an action: the caller learns which outcome tells
  // how it ended. Under _lock.
  void note_cancelled_outcome();
  // A call that may not wait met the running action (logged, reason set).
  bool refuse_busy();
  bool spawn_action_thread();
  void reap_action_thread(bool finished_only);
  void finish_action_thread();
  bool notify_completion(Action_Type type);
  bool call_reactor();
  int complete_due();
  bool acquire_for_reactor();
  void retry_later(Retry_Handler& h);
  void cancel_sync_retry();
  // Sets the enabled flag of the current definition and saves it; on
  // failure the flag is put back, the failure logged, false returned.
  // Under _lock.
  bool save_enabled(bool on);

  std::atomic<const std::type_info*> _state_id;

  // Guards _thr_id, _thr_finished and the setting of _closing, so that the
  // completion and close() never both join the action thread and no thread
  // starts and no notification is queued once closing began.
  // Lock order: _lock, then _thr_lock, then the reactor's own locks.
  mutable std::mutex _thr_lock;
  std::condition_variable _thr_changed; // _thr_finished set: waiting operations go on
  bool _thr_finished;                   // the action thread has done its work
  std::atomic<bool> _closing;
  bool _closed;
  std::atomic<bool> _stopping;          // see stop_actions()

  // Guards the _def pointer itself (update() swaps it without _lock),
  // _def_generation and the writing of _job_def.
  mutable std::mutex _def_lock;
  unsigned long _def_generation;        // counts updates
  unsigned long _job_def_generation;    // the update _job_def was made from
  std::string _id;                      // set once, in the constructor

  // Guarded by _lock: what the action thread runs (set when the action is
  // started), and whether the action just entered could not be started.
  Action_Type _run_type;
  bool _start_failed;
  // Raised when the hook of the running action has returned.
  Clock_Signal _hook_end;

  // True once a successful removal unlinked the record's file; the record
  // stays in memory until the standby is destroyed, so info() can still
  // read it.
  bool _act_unlinked;

  Retry_Handler _sync_retry;

  // Cancel requests (see cancel_requested()); set without the lock.
  std::atomic<bool> _cancel_requested;
  std::atomic<bool> _cancellable;       // the running action has a cancel path
  mutable std::atomic<bool> _cancel_seen;   // a hook of it learned of the cancel
  // How each report ended, and how many were made: cancel() answers by the
  // report of the action it waited for. Written under _lock.
  enum Outcome { OUTCOME_NONE, OUTCOME_SUCCEEDED, OUTCOME_FAILED, OUTCOME_CANCELED };
  // A failed action whose hook had learned of a cancel stopped for it.
  bool stopped_by_cancel(Action_Type type, bool succeeded) const;
  Outcome _last_outcome;
  std::atomic<unsigned long> _reports;
  // The record was damaged and its roles are not confirmed yet; under _lock.
  bool _roles_unconfirmed;
  // The standby copy was made (a create, sync, switch or activate ended
  // well since, and no removal): create refuses "already created". Under
  // _lock; kept in the record (RECORD_COPY_EXISTS), from which the
  // constructor reads it.
  bool _created;
  // Sets _created and the record's flag; flush: on disk before returning.
  void set_copy_exists(bool on, bool flush);
  // The action the last run stopped during (TYPE_NONE: none or reported);
  // under _lock.
  Action_Type _interrupted_type;
  // Set once the removal deleted the history: no outcome is appended.
  std::atomic<bool> _history_discarded;
  // See lock_def_file(); a leaf but for _def_lock.
  std::mutex _def_file_lock;
  // Set by clean_up_i through clean_up_failed(); under _lock.
  std::string _clean_up_why;
  // Why the last removal through the manager failed; a leaf lock.
  mutable std::mutex _removal_lock;
  std::string _removal_why;
  // _removal_why is set (written under the lock; readers lock only then).
  std::atomic<bool> _removal_failed{false};

  // Guarded by _lock. A completion was asked for (an action ended, or enable,
  // disable or a refused resource check) and has not been reported yet. It is
  // reported by the reactor's call, or first thing by the next operation
  // that would start or record another action, whichever takes the lock
  // first; so each action is reported once, with its own type and outcome,
  // and an operation never meets the outcome of an earlier action unreported.
  std::atomic<bool> _completion_due;   // written under _lock, read by busy()
  std::atomic<bool> _reporting;        // complete_due is making a report
  Action_Type _report_type;             // the action whose completion is due
  // Set by the reactor thread when its completion call met the lock held by
  // an operation: the holder calls again when it releases the lock.
  std::atomic<bool> _reactor_missed;

  // Guarded by _lock: when the action being run started.
  std::chrono::steady_clock::time_point _action_started_steady;
  std::atomic<time_t> _action_started_at;
  std::atomic<int> _queued;             // threads inside acquire_for_operation

  // A leaf lock: guards what follows, so that status readers never wait for
  // an action.
  mutable std::mutex _outcome_lock;
  std::string _action_reason;           // of the running action, from fail()
  Standby_Outcome _last_action;
  Standby_Outcome _last_sync;
  Standby_Outcome _last_good_sync;
  // The seq the next outcome gets (0 until the first is needed: then taken
  // from the history), and the action started whose outcome is not
  // recorded yet (TYPE_NONE when none) with the seq it gets.
  unsigned long long _next_seq = 0;
  Action_Type _pending_type = TYPE_NONE;
  unsigned long long _pending_seq = 0;
  // The step for another host that runs under _lock (far_step), for
  // busy_text(); _far_running is its flag for busy() and the calls that
  // may not wait.
  const Far_Step* _far_step = nullptr;
  std::atomic<bool> _far_running{false};

  std::unique_ptr<Standby_History> _history;  // set in the constructor
};

// Marks the record's job as started (state, start time, progress 0) and
// queues the job-starting event, naming the action ("sync", ...; none when
// null). False when no job definition could be made.
STANDBY_EXPORT bool set_starting_state(const Standby_Def& def, Standby_Activity& act, const char* action = nullptr);

#endif
