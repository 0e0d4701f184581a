#ifndef PLUGINS_PGSQL_PGSQL_STANDBY_H
#define PLUGINS_PGSQL_PGSQL_STANDBY_H

#include "plugins/pgsql/pgsql_intent.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_settings.h"
#include "standby/standby_status_cache.h"
#include "standby/standby.h"

#include <ace/Event_Handler.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class Pgsql_Connection;
class Far_Step;
typedef Pgsql_Cluster_Files::Settings Pgsql_Cluster_Files_Settings;

// A streaming-replication standby of a PostgreSQL cluster: the definition's
// source and target are two clusters of this host (by address and data
// directory). The activity record's roles are the clusters' real roles: the
// one recorded Primary serves, the one recorded Standby follows it. So after
// a switch the source is the standby, and opening read-only, activating and
// removing act on whichever cluster is the standby. Submitting the
// definition again with source and target exchanged (same id) carries the
// roles over, so the pair can sync and switch in the new direction.
//
// Every hook reads its settings afresh from the definition and the
// creator's configuration and refuses anything they do not allow; hooks
// never throw and log every failure with the tool's exit status and last
// error lines. Every wait and tool run watches the servers it relies on and
// ends as soon as one stops. A create records its clone (started, complete)
// beside the activity record: a standby whose create was cut short starts
// in Error, and its next action discards the half-made copy and clones
// again.
//
// A copy or a deletion touches only the cluster the clone record names as
// this standby's, and only while it is as the plug-in left it
// (is_own_copy); the roles follow that record, not the activity record's
// positions.
class Pgsql_Standby : public Standby {
public:
  Pgsql_Standby(Standby_Def_var def, const Pgsql_Creator_Conf& conf);
  Pgsql_Standby(const Pgsql_Standby&) = delete;
  Pgsql_Standby& operator=(const Pgsql_Standby&) = delete;
  ~Pgsql_Standby() override;

  // A definition with source and target exchanged carries the recorded
  // roles over, under the standby's lock so roles never change under an
  // action; while an action runs it is refused rather than waited for (the
  // manager's lock is held around this call).
  bool update(Standby_Def_var def) override;

protected:
  bool create_i() override;
  bool sync_i() override;
  bool switch_i() override;
  bool activate_i() override;
  bool open_readonly_i() override;
  bool remove_i() override;
  bool info_i(nlohmann::json& info) override;
  // info_i measures the replication figures (at most 250 ms, once a second).
  bool info_may_wait() const override { return true; }
  // info_i only adds members of its own (the roles it reads are the
  // record's): a status of thousands need not build the base's for it.
  Info_Use info_use() const override { return INFO_ADDS_OWN; }
  bool enable_i() override;
  bool disable_i() override;
  bool clean_up_i() override;
  // After a damaged activity record: the roles the clone record gives the
  // definition's two data directories (as follow_record sets them).
  bool confirm_roles_i(Role& source, Role& target, std::string& why) override;
  // At start-up, for an action the daemon died in: a switch or activation
  // cut short is finished or undone here (see resolve_intent), and what was
  // found and done is the finding.
  std::string interrupted_i(Action_Type type) override;
  // What clean_up_i would do now (pgsql_removal_plan.cpp).
  bool removal_plan_i(std::vector<Standby_Removal_Step>& steps) override;

  // For a pair whose other cluster is on another host (Pgsql_Pair_Standby):
  // only the members are set up; nothing of either side is looked at,
  // started or watched here.
  struct Cross_Host {};
  Pgsql_Standby(Standby_Def_var def, const Pgsql_Creator_Conf& conf, Cross_Host);

  // Settings a standby's cluster gets besides port, primary_conninfo and the
  // slot whenever follow() writes them (after a clone, a rewind, a switch):
  // a cluster of another host's copy must not keep the other host's listen
  // address or socket directory. Base: none.
  virtual Pgsql_Cluster_Files_Settings own_settings(const Pgsql_Settings& s, const Pgsql_Side& standby) const;

  // The helpers below are shared with Pgsql_Pair_Standby.
  // Between actions, whether the pair's servers run, looked at every
  // HEALTH_SECONDS on the reactor thread: postmaster.pid and /proc only, no
  // connection, so it never waits on a server; skipped while an action
  // runs (its servers stop and start on purpose). A primary or standby
  // lost, and one back, raises an alert and a journal event.
  class Health_Watch : public ACE_Event_Handler {
  public:
    explicit Health_Watch(Pgsql_Standby& owner) : _owner(owner) {}
    int handle_timeout(const ACE_Time_Value& tv, const void* arg) override;

  private:
    Pgsql_Standby& _owner;
    int _seen[2] = {-1, -1};            // source, target: -1 not looked at, 0 down, 1 running
  };
  static const int HEALTH_SECONDS = 2;
  void watch_health(int seen[2]);

  // The two sides as the record's roles assign them.
  struct Pair {
    Pgsql_Side* primary;
    Pgsql_Side* standby;
    bool source_is_primary;
  };

  // The servers a wait or a tool run relies on: when one of them stops, the
  // wait ends at once with the reason. The standby's server log is read as
  // it grows, for a cause the server gives (a full disk, a PANIC).
  struct Watch {
    const Pgsql_Side* primary = nullptr;
    const Pgsql_Side* standby = nullptr;
    const Pgsql_Side* server = nullptr;   // a server of either role
    long long log_offset = -1;          // standby's server log read up to here
    std::string log_partial;            // its last, unfinished line
    long next_check_ms = 0;             // checks are rate-limited
    std::string stopped;                // "primary", "standby" or "server" once one stopped
  };
  static Watch watch(const Pgsql_Side* primary, const Pgsql_Side* standby);

  bool settings(Pgsql_Settings& s);
  // The roles follow the clone record, which names the cluster this
  // standby made (or fenced): a lost or zeroed activity record, or a
  // definition submitted disabled, never makes a primary the copy's target.
  // With no record nothing is this standby's copy yet, and the source is
  // the one a create clones.
  void follow_record(const std::string& source_dir, const std::string& target_dir);
  Pair pair_of(Pgsql_Settings& s) const;
  Role role_of(bool source) const;
  void roles(bool source_is_primary, Role standby_role);

  bool do_create(Pgsql_Settings& s);
  bool do_sync(Pgsql_Settings& s);
  bool do_switch(Pgsql_Settings& s);
  bool do_activate(Pgsql_Settings& s);
  bool do_open_readonly(Pgsql_Settings& s);
  bool do_remove(Pgsql_Settings& s);
  bool remove_nothing_made(const std::string& dir);
  bool guarded(const char* action, bool (Pgsql_Standby::*step)(Pgsql_Settings&));
  // Around every guarded action (this class's and the pair's): the action's
  // flags set, then cleared with its cause recorded; returns ok.
  void begin_guarded();
  bool end_guarded(const char* action, bool ok);

  // A switch or activation cut short (its intent is still recorded) is
  // finished or undone from what the clusters say: the new primary promoted
  // (or the standby replayed past the old primary's stop: promoted now)
  // finishes it, otherwise the old primary runs again. Never stopped by a
  // cancel. False when no primary could be made to run or the record could
  // not be read; `finding` says what was found and done (empty: nothing
  // was under way).
  bool resolve_intent(Pgsql_Settings& s, std::string& finding);
  // Records the next step of a switch or activation, flushed; false (with
  // the cause logged) when it cannot be.
  bool note_intent(const Pgsql_Intent_Record::Intent& intent);
  void clear_intent();
  // Undoes a switch or activation that did not promote: the old primary
  // runs again. Never stopped by a cancel; when the start fails, that is
  // the action's cause and the intent stays for the next try.
  bool restart_old_primary(const Pgsql_Settings& s, const Pgsql_Side& old_primary);
  // The end of a switch once `primary` serves: the old primary, fenced on
  // disk, follows it as a standby (or stays fenced and says so).
  bool follow_new_primary(const Pgsql_Settings& s, const Pgsql_Side& old_primary, const Pgsql_Side& primary,
                          bool source_is_primary);
  // True when `standby` runs in recovery and streams from `primary` on the
  // primary's timeline (given `seconds` to get there; false at once when it
  // answers out of recovery); `tli` is that timeline.
  bool streams_from(const Pgsql_Settings& s, const Pgsql_Side& standby, const Pgsql_Side& primary, int seconds,
                    long& tli);
  // The fence on disk of a stopped old primary: standby.signal and no
  // primary_conninfo, so that whoever starts it gets a read-only server.
  bool fence_on_disk(const Pgsql_Settings& s, const Pgsql_Side& old_primary);
  // What the status says of a fenced old primary.
  static std::string fence_note(const std::string& address, const std::string& data_dir, const std::string& checkpoint);

  // The one place that decides whether the running action stops waiting:
  // a watched server stopped or reported a fatal cause. A cancel request
  // is to be asked here too. True with the reason.
  bool stop_requested(const Pgsql_Settings& s, Watch& w, std::string& why);
  // Polls `done` until it holds (true), `seconds` pass or stop_requested()
  // says to stop (false, the reason in `why`).
  bool wait_for(const Pgsql_Settings& s, Watch& w, int seconds, const std::function<bool()>& done, std::string& why,
                int interval_ms = 20);

  // The clone: its record, the discarding of a copy a create did not
  // finish, and the copy itself.
  // False when the record cannot be read; `started`: the standby's copy is
  // one a create did not finish.
  bool clone_complete(const Pair& p, bool& started);
  bool finish_clone(Pgsql_Settings& s, bool clone_again);
  bool discard_clone(const Pgsql_Settings& s, const Pair& p);
  bool clone(Pgsql_Settings& s, const Pair& p);
  bool prepare_target(const Pgsql_Settings& s, const std::string& dir, bool& made_dir);
  void restore_unfinished_create();

  // Tools. run() logs a failure unless `quiet`; the watched servers and
  // stop_requested() can end the tool early.
  bool run(const Pgsql_Settings& s, std::vector<std::string> argv, Pgsql_Tool_Result* result = nullptr,
           bool quiet = false, std::function<void(const std::string&)> sink = nullptr, Watch* w = nullptr);
  bool running(const Pgsql_Settings& s, const Pgsql_Side& side);
  bool start(const Pgsql_Settings& s, const Pgsql_Side& side);
  bool stop(const Pgsql_Settings& s, const Pgsql_Side& side, const char* mode);
  // Stops a server that runs (fast, else immediate), then whatever a
  // pg_ctl start that was stopped set off there (end_servers_in).
  bool stop_any(const Pgsql_Settings& s, const Pgsql_Side& side);
  // Ends every server of `side`'s data directory, and every process on its
  // way to be one: a pg_ctl start that was cancelled, timed out or lost a
  // watched server is killed with its group, but the server it forked
  // leads its own session and goes on starting. One that has written
  // postmaster.pid is stopped (immediate); one that has not within
  // SET_OFF_SECONDS (no shared memory, no children yet) is killed. Never
  // stopped by a cancel. False, with the cause logged, while any is left.
  bool end_servers_in(const Pgsql_Settings& s, const Pgsql_Side& side);
  static constexpr int SET_OFF_SECONDS = 10;
  bool control_data(const Pgsql_Settings& s, const Pgsql_Side& side, std::string& state, std::string& checkpoint);
  // What pg_control says of a cluster; false when it cannot be read
  // (logged unless `quiet`).
  struct Control {
    std::string state, checkpoint, system_id;
    long timeline = 0;
  };
  bool control(const Pgsql_Settings& s, const Pgsql_Side& side, Control& c, bool quiet = true);
  // True when `side` is the cluster the clone record names and it is as the
  // plug-in left it: its system identifier, its marker and a standby's state
  // on a timeline the record knows, or, for a fenced old primary, stopped at
  // the checkpoint it was fenced at. Otherwise false with what did not match.
  bool is_own_copy(const Pgsql_Settings& s, const Pgsql_Side& side, std::string& why);
  // Records `standby` as this standby's copy following `primary`: writes a
  // new marker into it, then the clone record.
  bool record_copy(const Pgsql_Settings& s, const Pgsql_Side& standby, const Pgsql_Side& primary, long timeline);
  // Stops an old primary (an activation's; a switch's whose old primary
  // cannot follow), fences it on disk, records it as fenced and raises the
  // alert that says it must not be started as a primary.
  void fence(const Pgsql_Settings& s, const Pgsql_Side& old_primary, const Pgsql_Side& primary, const char* action);

  // SQL. connect() waits up to `seconds` for a server that is starting.
  bool connect(Pgsql_Connection& c, const Pgsql_Settings& s, const Pgsql_Side& side, int seconds);
  bool wait_streaming(const Pgsql_Settings& s, const Pgsql_Side& primary, const Pgsql_Side& standby);
  bool ensure_slot(Pgsql_Connection& primary, const Pgsql_Settings& s);
  bool drop_slot(Pgsql_Connection& c, const Pgsql_Settings& s, int seconds);
  bool current_wal(Pgsql_Connection& c, std::string& lsn, long& timeline);
  bool checkpoint(const Pgsql_Settings& s, const Pgsql_Side& side);

  bool follow(const Pgsql_Settings& s, const Pgsql_Side& standby, const Pgsql_Side& primary);
  bool rejoin(Pgsql_Settings& s, const Pair& p);
  // Waits until `standby` replayed past `lsn` on timeline `timeline`;
  // `diverged` is set when its log says it cannot follow.
  // Watches `primary` meanwhile: one that shut down cleanly after sending
  // `lsn` still lets the wait succeed, one that crashed ends it.
  bool wait_replay(const Pgsql_Settings& s, const Pgsql_Side& standby, const Pgsql_Side& primary,
                   const std::string& lsn, long timeline, int seconds, bool& diverged);

  // The replication figures of the status (see pgsql_replication.h),
  // measured on the reading thread; no standby lock is taken.
  nlohmann::json measure_replication();

  void progress(int percent);
  void clone_progress(const std::string& chunk);
  // Logs an error; the first of an action is its failure cause, shown in
  // the status object until an action succeeds.
  void log_error(const std::string& msg);
  void log_warning(const std::string& msg) const;
  void log_info(const std::string& msg) const;

  Pgsql_Creator_Conf _conf;
  // Only the running action touches these (a hook, or clean_up_i), under
  // the standby's lock.
  std::string _clone_text;
  int _clone_percent;
  int _progress_floor;                  // progress never goes below it
  bool _in_action;
  std::string _action_cause;
  // Past an action's point of no return, and while undoing: a cancel is no
  // longer honoured (stop_requested ignores it).
  bool _cancel_ignored;

  // Guards _failure: info() reads it without the standby's lock.
  mutable std::mutex _failure_lock;
  std::string _failure;                 // why the last action failed; empty after a success
  std::string _old_primary;             // a fenced old primary: which, and that it must not be started
  std::string _interrupted;             // what the last recovery of a cut-short action found and did

  // Status readers' figures; invalidated when an action ends or the
  // definition changes.
  Standby_Status_Cache _replication;

  // Its timer is withdrawn (and the reactor fenced) before close().
  Health_Watch _health;
  bool _health_armed;
  // A hook, a removal's clean-up or the settling of an intent is changing
  // the servers: the health watch does not look meanwhile.
  std::atomic<bool> _acting;

  // Of a cross-host pair only, set by the running action or far step
  // under the standby's lock: the far step being run (its progress and
  // cancel stand for the action's), and the address of the cluster of the
  // other host, whose files are never looked at here (a wait watches it
  // through a connection or its host).
  Far_Step* _far_step = nullptr;
  std::string _far_address;
};

#endif
