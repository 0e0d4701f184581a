#ifndef PLUGINS_PGSQL_PGSQL_STANDBY_H
#define PLUGINS_PGSQL_PGSQL_STANDBY_H

#include "plugins/pgsql/pgsql_settings.h"
#include "standby/standby.h"

#include <functional>
#include <string>
#include <vector>

class Pgsql_Connection;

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
// error lines.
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
  bool enable_i() override;
  bool disable_i() override;
  bool clean_up_i() override;

private:
  // The two sides as the record's roles assign them.
  struct Pair {
    Pgsql_Side* primary;
    Pgsql_Side* standby;
    bool source_is_primary;
  };

  bool settings(Pgsql_Settings& s);
  Pair pair_of(Pgsql_Settings& s) const;
  Role role_of(bool source) const;
  void roles(bool source_is_primary, Role standby_role);

  bool do_create(Pgsql_Settings& s);
  bool do_sync(Pgsql_Settings& s);
  bool do_switch(Pgsql_Settings& s);
  bool do_activate(Pgsql_Settings& s);
  bool do_open_readonly(Pgsql_Settings& s);
  bool do_remove(Pgsql_Settings& s);
  bool guarded(const char* action, bool (Pgsql_Standby::*step)(Pgsql_Settings&));

  // Tools. run() logs a failure unless `quiet`.
  bool run(const Pgsql_Settings& s, std::vector<std::string> argv, Pgsql_Tool_Result* result = nullptr,
           bool quiet = false, std::function<void(const std::string&)> sink = nullptr);
  bool running(const Pgsql_Settings& s, const Pgsql_Side& side);
  bool start(const Pgsql_Settings& s, const Pgsql_Side& side);
  bool stop(const Pgsql_Settings& s, const Pgsql_Side& side, const char* mode);
  bool stop_any(const Pgsql_Settings& s, const Pgsql_Side& side);
  bool control_data(const Pgsql_Settings& s, const Pgsql_Side& side, std::string& state, std::string& checkpoint);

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
  bool wait_replay(const Pgsql_Settings& s, const Pgsql_Side& standby, const std::string& lsn, long timeline,
                   int seconds, bool& diverged);

  void progress(int percent);
  void clone_progress(const std::string& chunk);
  void log_error(const std::string& msg) const;
  void log_warning(const std::string& msg) const;
  void log_info(const std::string& msg) const;

  Pgsql_Creator_Conf _conf;
  // Only the hook thread touches these, while the action runs.
  std::string _clone_text;
  int _clone_percent;
};

#endif
