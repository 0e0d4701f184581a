#ifndef PLUGINS_MARIADB_MARIADB_STANDBY_H
#define PLUGINS_MARIADB_MARIADB_STANDBY_H

#include "plugins/mariadb/mariadb_connection.h"
#include "plugins/mariadb/mariadb_copy_record.h"
#include "plugins/mariadb/mariadb_settings.h"
#include "standby/standby_status_cache.h"
#include "standby/standby.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// A GTID replica of a MariaDB server: the definition's source and target are
// two servers of this host (address, data directory, option file). The
// activity record's roles are the servers' real roles, as for the
// PostgreSQL plug-in: after a switch the source is the replica, and
// submitting the definition with source and target exchanged (same id)
// carries the roles over.
//
// A create copies the primary with mariadb-backup streamed through the
// daemon into mbstream, prepares the copy, gives it its own option file
// (server_id, port, socket, read_only) and starts it replicating from the
// copy's GTID position. Every server the plug-in starts starts read-only;
// only a promotion makes one writable, and never a fenced old primary.
//
// A copy or a deletion touches only the server the copy record names as this
// standby's, and only while it is as the plug-in left it (is_own_copy).
class Mariadb_Standby : public Standby {
public:
  Mariadb_Standby(Standby_Def_var def, const Mariadb_Creator_Conf& conf);
  Mariadb_Standby(const Mariadb_Standby&) = delete;
  Mariadb_Standby& operator=(const Mariadb_Standby&) = delete;
  ~Mariadb_Standby() override;

  // The module carries the roles over an exchanged re-submission; this
  // drops the cached figures of the servers.
  bool update(Standby_Def_var def) override;

protected:
  bool create_i() override;
  bool sync_i() override;
  bool switch_i() override;
  bool activate_i() override;
  bool open_readonly_i() override;
  bool remove_i() override;
  bool info_i(nlohmann::json& info) override;
  // info_i asks both servers for their replication figures.
  bool info_may_wait() const override { return true; }
  // info_i only adds members of its own (the roles it reads are the
  // record's): a status of thousands need not build the base's for it.
  Info_Use info_use() const override { return INFO_ADDS_OWN; }
  bool enable_i() override { return true; }
  bool disable_i() override { return true; }
  bool clean_up_i() override;
  bool confirm_roles_i(Role& source, Role& target, std::string& why) override;
  std::string interrupted_i(Action_Type type) override;
  // What clean_up_i would do now (mariadb_removal_plan.cpp).
  bool removal_plan_i(std::vector<Standby_Removal_Step>& steps) override;

private:
  struct Pair {
    Mariadb_Side* primary;
    Mariadb_Side* standby;
    bool source_is_primary;
  };
  typedef Mariadb_Connection::Row Row;

  // --- common ground (mariadb_standby.cpp)
  bool settings(Mariadb_Settings& s);
  void follow_record(const std::string& source_dir, const std::string& target_dir);
  Pair pair_of(Mariadb_Settings& s) const;
  Role role_of(bool source) const;
  void roles(bool source_is_primary, Role standby_role);
  bool guarded(const char* action, bool (Mariadb_Standby::*step)(Mariadb_Settings&));
  void progress(int percent);
  void log_error(const std::string& msg);
  void log_warning(const std::string& msg) const;
  void log_info(const std::string& msg) const;

  // --- servers and waits (mariadb_server.cpp)
  // The pid of the server running on a side (its pid file, checked against
  // the live processes); 0 when none runs.
  static long server_pid(const Mariadb_Side& side);
  bool run(const Mariadb_Settings& s, std::vector<std::string> argv, Mariadb_Tool_Result* result = nullptr);
  // Starts a side's server read-only, its replication not started, and
  // waits until it answers on its socket.
  bool start_server(const Mariadb_Settings& s, const Mariadb_Side& side);
  bool stop_server(const Mariadb_Settings& s, const Mariadb_Side& side);
  bool connect(Mariadb_Connection& c, const Mariadb_Settings& s, const Mariadb_Side& side, int seconds);
  // True with why when the running action must stop: a cancel, or a
  // watched server stopped.
  bool stop_requested(const Mariadb_Side* primary, const Mariadb_Side* standby, std::string& why);
  // True when the side's server has ended or ends within `ms` (after a
  // lost connection: a crashing server writes its report first), with why
  // naming it and the last errors of its log (a full disk, a failed write).
  bool server_ended(const Mariadb_Side& side, const std::string& role, int ms, std::string& why);
  bool wait_for(const Mariadb_Side* primary, const Mariadb_Side* standby, int seconds,
                const std::function<bool()>& done, std::string& why, int interval_ms = 20);

  // --- replication (mariadb_replication.cpp)
  // The account holds no privilege to write through read_only; false with why.
  bool check_account(const Mariadb_Settings& s, const Mariadb_Side& side, const std::string& user,
                     const std::string& password, std::string& why);
  // CHANGE MASTER to `primary` from gtid_slave_pos, and START SLAVE.
  bool replicate(const Mariadb_Settings& s, Mariadb_Connection& replica, const Mariadb_Side& primary);
  bool slave_status(Mariadb_Connection& c, Row& row);
  // Waits until the replica applied `pos`; fails with the replica's IO or
  // SQL error as soon as one stops.
  bool wait_position(const Mariadb_Settings& s, Mariadb_Connection& replica, const Mariadb_Side* primary,
                     const Mariadb_Side& standby, const std::string& pos, int seconds);
  // Makes the replica a primary: STOP SLAVE, RESET SLAVE ALL, read_only OFF.
  bool promote(Mariadb_Connection& c, const Mariadb_Side& side);
  // Ends every client session but this connection's and replication's.
  int end_sessions(Mariadb_Connection& c);

  // --- the copy (mariadb_copy.cpp)
  bool do_create(Mariadb_Settings& s);
  bool copy(Mariadb_Settings& s, const Pair& p);
  bool finish_copy(Mariadb_Settings& s, bool copy_again);
  bool discard_copy(const Mariadb_Settings& s, const Pair& p, const Mariadb_Copy_Record::Copy& rec);
  void restore_unfinished_create();

  // --- whose copy (mariadb_own_copy.cpp)
  bool is_own_copy(const Mariadb_Settings& s, const Mariadb_Side& side, std::string& why);
  // `written`: the option file the plug-in wrote, if any (either side's).
  bool record_copy(const Mariadb_Settings& s, const Mariadb_Side& standby, const Mariadb_Side& primary,
                   const std::string& copy_gtid, const std::string& written);
  // The binlog files of a stopped server and their sizes: what changes
  // when it runs again.
  static std::string binlog_files(const Mariadb_Side& side);
  bool delete_copy(const Mariadb_Settings& s, const Mariadb_Side& side, const Mariadb_Copy_Record::Copy& rec);

  // --- the actions
  bool do_sync(Mariadb_Settings& s);
  bool rejoin(Mariadb_Settings& s, const Pair& p);
  bool do_switch(Mariadb_Settings& s);
  bool do_activate(Mariadb_Settings& s);
  bool fence(const Mariadb_Settings& s, const Mariadb_Side& old_primary, const Mariadb_Side& primary);
  // What the status and the alert say of a fenced old primary; `how` as
  // the record's "fence_how", `action` "activate", "switch" or "" (known
  // from the record at a start).
  static std::string fence_note(const std::string& address, const std::string& data_dir, const std::string& action,
                                const std::string& how);
  // Alert 20 ("old primary must not be written") and the status's
  // "old_primary".
  void raise_fence_alert(const Mariadb_Side& old_primary, const std::string& action, bool stopped,
                         const std::string& note);
  // After a restart: a fence the copy record holds shows in the status.
  void restore_fence_note();
  // The replica `next` of an old primary recorded fenced (rec) is promoted
  // unless it serves already, once it applied the position of the fence's
  // binlog state (given 10 s); `done` says which. (mariadb_interrupted.cpp)
  bool finish_promotion(const Mariadb_Settings& s, const Mariadb_Side& old_primary, const Mariadb_Side& next,
                        const Mariadb_Copy_Record::Copy& rec, Mariadb_Connection& n, std::string& done);
  bool do_open_readonly(Mariadb_Settings& s);
  bool do_remove(Mariadb_Settings& s);
  bool remove_nothing_made(const std::string& dir);

  // --- status (mariadb_status.cpp)
  nlohmann::json measure();

  Mariadb_Creator_Conf _conf;
  // Only the running action touches these, under the standby's lock.
  int _progress_floor;
  bool _in_action;
  // Set once an action handed the primary role over: a cancel no longer
  // stops it (it finishes and reports what happened).
  bool _past_no_return;
  std::string _action_cause;

  // Guards the members below: info() reads them without the standby's lock.
  mutable std::mutex _failure_lock;
  std::string _failure;                 // why the last action failed; empty after a success
  std::string _old_primary;             // after an activation: what became of the old primary
  std::string _discarded;               // GTID ranges the last recopy discarded
  // When the replica last showed news from its primary (a heartbeat, an
  // event): steady ms, and what it showed then.
  long long _heard_ms;
  std::string _heard_mark;

  Standby_Status_Cache _replication;
  // The definition's limits of the health member, as the last measurement
  // read them (status readers take them without a lock).
  std::atomic<long long> _lag_limit_transactions;
  std::atomic<long long> _silent_limit_seconds;
};

#endif
