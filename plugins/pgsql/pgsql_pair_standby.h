#ifndef PLUGINS_PGSQL_PGSQL_PAIR_STANDBY_H
#define PLUGINS_PGSQL_PGSQL_PAIR_STANDBY_H

#include "plugins/pgsql/pgsql_standby.h"
#include "standby/standby_far.h"

#include <nlohmann/json.hpp>

#include <string>
#include <thread>

// A streaming-replication pair whose two clusters are on two hosts: this
// host's daemon holds one object of it, the other host's daemon the other
// (the same definition is submitted to both). Each object acts only on its
// own host's cluster and files; what the other cluster must do is asked of
// its host as a far step (Standby_Far), and every wait watches the far
// cluster through a connection or its host, never through a file.
//
// Which host runs an action: create, sync, switch and remove run on the host
// of the cluster that is Primary now (create: the source's), activate and
// open read-only on the host of the cluster that is Standby now. The other
// host's hooks fail at once naming the host that acts. Far steps served
// here: "clone", "wait_replay" (a rejoin with pg_rewind when the copy has
// diverged), "promote", "fence", "remove"; far query "state".
//
// A switch whose promote was sent but not answered is "in doubt": the old
// primary stays stopped and fenced on disk, the operation is recorded
// (pgsql/pair_op/<id>.json) and the next action, or the start-up, asks the
// far host what became of it before anything else (see settle_doubt).
class Pgsql_Pair_Standby : public Pgsql_Standby {
public:
  Pgsql_Pair_Standby(Standby_Def_var def, const Pgsql_Creator_Conf& conf);
  ~Pgsql_Pair_Standby() override;

  // The operation record of a switch in doubt: the op id, the far host and
  // the checkpoint the local old primary stopped at.
  struct Doubt {
    std::string op;
    std::string host;
    std::string checkpoint;
  };
  PGSQL_EXPORT static bool load_doubt(const std::string& def_id, Doubt& d, std::string& why);
  PGSQL_EXPORT static bool store_doubt(const std::string& def_id, const Doubt& d, std::string& why);
  PGSQL_EXPORT static bool erase_doubt(const std::string& def_id, std::string& why);

  // "0/3000060" as a number; false when it is not an LSN.
  PGSQL_EXPORT static bool lsn_value(const std::string& lsn, unsigned long long& v);
  // The fork point pg_rewind names ("servers diverged at WAL location X on
  // timeline N"); empty when its output has none.
  PGSQL_EXPORT static std::string fork_point(const std::string& output);

protected:
  bool create_i() override;
  bool sync_i() override;
  bool switch_i() override;
  bool activate_i() override;
  bool open_readonly_i() override;
  bool remove_i() override;
  bool clean_up_i() override;
  bool info_i(nlohmann::json& info) override;
  bool confirm_roles_i(Role& source, Role& target, std::string& why) override;
  std::string interrupted_i(Action_Type type) override;
  bool removal_plan_i(std::vector<Standby_Removal_Step>& steps) override;
  void newer_epoch_i(uint64_t theirs, uint64_t ours, const std::string& peer_host) override;
  bool far_step_i(Far_Step& step) override;
  bool far_query_i(const std::string& query, const nlohmann::json& args, nlohmann::json& answer,
                   std::string& why) override;
  Pgsql_Cluster_Files_Settings own_settings(const Pgsql_Settings& s, const Pgsql_Side& standby) const override;
  // Roles set while _keep_epoch holds raise no epoch: they follow a
  // decision whose epoch was raised or adopted already (a fence for a
  // newer epoch, a switch settled at start-up, a promotion cut short).
  void set_role(Role source, Role target) override;

private:
  // This host's side and the other host's, as the definition names them.
  struct Sides {
    Pgsql_Side* local;
    Pgsql_Side* far;
    bool local_is_source;
    std::string far_host;
  };
  Sides sides_of(Pgsql_Settings& s) const;
  bool local_is_primary(const Sides& sd) const;
  // The roles with this host's side in `local` and the other's in `far`.
  void set_roles(const Sides& sd, Role local, Role far);

  // Runs one action or far step: settings, the hosts' check, no exception
  // out, the first error as the cause. `driver`: the action must run on
  // the host of the Primary (true) or of the Standby (false).
  typedef bool (Pgsql_Pair_Standby::*Step)(Pgsql_Settings&, Sides&);
  bool pair_guarded(const char* action, bool on_primary_host, Step step);
  bool far_guarded(Far_Step& far, Step step, bool caller_is_primary_host);
  // A switch in doubt is settled before anything else: finished when the
  // far side promoted, undone when it did not, still in doubt otherwise
  // (false). `action`: the one asked for, which does not run once the
  // roles moved (false); null at start-up (true once settled).
  bool settle_doubt(Pgsql_Settings& s, Sides& sd, const char* action);
  std::string new_op_id(const char* action) const;
  // At start-up: this host's cluster serves as a primary while the record
  // says Standby (a promote step cut short): the roles follow the server.
  void reconcile_promoted();

  // Actions (this host drives).
  bool pair_create(Pgsql_Settings& s, Sides& sd);
  bool pair_sync(Pgsql_Settings& s, Sides& sd);
  bool pair_switch(Pgsql_Settings& s, Sides& sd);
  bool pair_activate(Pgsql_Settings& s, Sides& sd);
  bool pair_open_readonly(Pgsql_Settings& s, Sides& sd);
  bool pair_remove(Pgsql_Settings& s, Sides& sd);
  // Far steps (the other host drives).
  bool step_clone(Pgsql_Settings& s, Sides& sd);
  bool step_wait_replay(Pgsql_Settings& s, Sides& sd);
  bool step_promote(Pgsql_Settings& s, Sides& sd);
  bool step_fence(Pgsql_Settings& s, Sides& sd);
  bool step_remove(Pgsql_Settings& s, Sides& sd);

  // What a promote's outcome means for the old primary: a failed or
  // cancelled step is checked against the far cluster's state (still in
  // recovery: not promoted; serving: done; unknown: in doubt).
  Standby_Far::Outcome promote_outcome(Standby_Far& far, const Standby_Far::Result& r);
  // The switch's end once the far side serves: the local old primary,
  // fenced on disk, follows it (or stays fenced and says so).
  bool follow_far_primary(Pgsql_Settings& s, Sides& sd);
  // The switch undone: the fence on disk goes and the old primary serves.
  bool unfence_and_restart(Pgsql_Settings& s, Sides& sd);
  // Stops and fences the local cluster on disk, records it fenced and
  // raises the alert; `why` for the log.
  bool fence_local(Pgsql_Settings& s, Sides& sd, const char* action, std::string& checkpoint);
  // pg_rewind of the local copy from the far primary, its own settings
  // written again, and how much it discarded said in `discarded`.
  bool pair_rejoin(Pgsql_Settings& s, Sides& sd, unsigned long long& discarded);
  // The local copy deleted while it is the copy this standby made.
  bool remove_local_copy(Pgsql_Settings& s, Sides& sd);

  Standby_Far far_of(const Sides& sd) { return Standby_Far(*this, sd.far_host); }
  // One call before a far step: a host that cannot be reached is known
  // within a call's deadline, not after the step's retries. False (logged
  // as the cause, naming `what`) only when nothing reached it.
  bool far_reachable(Standby_Far& far, const std::string& what);

  // See set_role; under `_lock`.
  bool _keep_epoch = false;

  // The far step under way (its args), set by far_guarded.
  const nlohmann::json* _far_args = nullptr;
  std::string _far_caller;

  // The fence a newer epoch asks for runs here, joined before destruction.
  std::thread _fence_thread;
  std::atomic<bool> _fence_running{false};
};

#endif
