// A standby following its primary: its own settings, and the waits until it
// streams and until it has replayed a given position.
#include "plugins/pgsql/pgsql_standby.h"

#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_standby_internal.h"

#include <chrono>
#include <cstdlib>

using namespace pgsql_standby_detail;

namespace {

// Messages of a standby that cannot follow its primary's history.
bool says_diverged(const std::string& log)
{
  return log.find("is not a child of") != std::string::npos || log.find("forked off") != std::string::npos ||
         log.find("is behind recovery timeline") != std::string::npos;
}

}  // namespace

bool Pgsql_Standby::wait_streaming(const Pgsql_Settings& s, const Pgsql_Side& primary, const Pgsql_Side& standby)
{
  Pgsql_Connection p, q;
  if (!connect(p, s, primary, s.timeout))
    return false;
  std::string state, why;
  Watch w = watch(&primary, &standby);
  bool streaming = wait_for(s, w, s.timeout, [&] {
    if (!p.is_open() && !p.open(s.endpoint(primary)))
      return false;
    p.value("SELECT coalesce(max(state), '') FROM pg_stat_replication WHERE application_name = $1", {s.slot}, state);
    return state == "streaming";
  }, why);
  if (!streaming)
    {
      log_error(!w.stopped.empty() ? why
                                   : "the primary " + primary.address() + " shows no streaming standby " + s.slot +
                                       (state.empty() ? std::string() : " (state " + state + ")"));
      return false;
    }
  std::string rec;
  if (!connect(q, s, standby, s.timeout) || !q.value("SELECT pg_is_in_recovery()", {}, rec) || rec != "t")
    {
      log_error("the standby " + standby.address() + " is not in recovery" +
                (q.error().empty() ? "" : ": " + q.error()));
      return false;
    }
  return true;
}

// The settings a standby needs of its own: the clone (or the old primary)
// carries the other cluster's.
bool Pgsql_Standby::follow(const Pgsql_Settings& s, const Pgsql_Side& standby, const Pgsql_Side& primary)
{
  Pgsql_Cluster_Files files(standby.data_dir, s.user);
  std::string why;
  Pgsql_Cluster_Files::Settings set = {{"port", standby.port}, {"primary_conninfo", s.conninfo(primary)},
                                       {"primary_slot_name", s.slot}};
  for (const auto& kv : own_settings(s, standby))
    set.push_back(kv);
  if (!files.auto_conf(set, {}, why) ||
      !files.write_standby_signal(why))
    {
      log_error("cannot write the standby settings of " + standby.data_dir + ": " + why);
      return false;
    }
  return true;
}

bool Pgsql_Standby::wait_replay(const Pgsql_Settings& s, const Pgsql_Side& standby, const Pgsql_Side& primary,
                                const std::string& lsn, long timeline, int seconds, bool& diverged)
{
  diverged = false;
  Pgsql_Cluster_Files files(standby.data_dir, s.user);
  const long long log_start = files.size_of(SERVER_LOG);
  Pgsql_Connection c;
  std::string last;
  long seen_tli = 0;          // the timeline the standby last received on
  bool received = false;      // it holds the WAL up to lsn
  bool primary_gone = false;  // the primary shut down cleanly meanwhile
  auto replayed = [&] {
    if (says_diverged(files.read_from(SERVER_LOG, log_start, 1 << 20)))
      {
        diverged = true;
        return true;
      }
    if (!c.is_open() && !c.open(s.endpoint(standby)))
      {
        last = c.error();
        return false;
      }
    std::vector<std::string> row;
    if (!c.query("SELECT pg_is_in_recovery(), coalesce((SELECT received_tli FROM pg_stat_wal_receiver), 0), "
                 "coalesce(pg_last_wal_replay_lsn() >= $1::pg_lsn, false), "
                 "coalesce(pg_last_wal_receive_lsn() >= $1::pg_lsn, false)",
                 {lsn}, &row) ||
        row.size() != 4)
      {
        last = c.error();
        return false;
      }
    if (row[0] != "t")
      {
        diverged = true;
        return true;
      }
    const long tli = std::strtol(row[1].c_str(), nullptr, 10);
    if (tli != 0)
      seen_tli = tli;
    received = received || row[3] == "t";
    last = "received timeline " + row[1] + ", replayed past " + lsn + ": " + row[2];
    // Without its primary the receiver stops and shows no timeline: the one
    // it streamed on counts (none seen: nothing else was streamed since).
    const bool on_timeline = tli == timeline || (tli == 0 && (seen_tli == timeline || (primary_gone && seen_tli == 0)));
    return on_timeline && row[2] == "t";
  };
  const Steady::time_point end = Steady::now() + std::chrono::seconds(seconds);
  Watch w = watch(&primary, &standby);
  std::string why;
  bool ok = wait_for(s, w, seconds, replayed, why);
  if (!ok && !diverged && w.stopped == "primary")
    {
      // A primary that shut down cleanly wrote its last record and sent it:
      // what the standby received it can replay on its own. One that
      // crashed is a fault the sync must report.
      std::string state, ckpt;
      Pgsql_Tool_Result r;
      if (run(s, {s.tool("pg_controldata"), "-D", primary.data_dir}, &r, true))
        state = field(r.output, "Database cluster state:");
      if (state == "shut down" && received)
        {
          log_info("the primary " + primary.address() + " shut down cleanly; the standby " + standby.address() +
                   " has received past " + lsn + " and replays it");
          primary_gone = true;
          const long left = std::chrono::duration_cast<std::chrono::seconds>(end - Steady::now()).count();
          Watch alone = watch(nullptr, &standby);
          ok = wait_for(s, alone, left > 0 ? static_cast<int>(left) : 1, replayed, why);
          if (!ok && alone.stopped.empty())
            why.clear();
        }
      else if (state == "shut down")
        why = "the primary at " + primary.address() + " shut down before the standby " + standby.address() +
              " received " + lsn;
      else
        why += state.empty() ? std::string() : " (its cluster state: " + state + ")";
    }
  if (diverged)
    return false;
  if (!ok)
    log_error(!why.empty() && (w.stopped.size() > 0 || primary_gone)
                ? why
                : "the standby " + standby.address() + " did not replay past " + lsn + " on timeline " +
                    std::to_string(timeline) + " in " + std::to_string(seconds) + " s (" + last + ")");
  return ok;
}

bool pgsql_standby_detail::replayed_past(Pgsql_Connection& c, const Pgsql_Settings& s, const Pgsql_Side& standby,
                                         const std::string& lsn)
{
  if (!c.is_open() && !c.open(s.endpoint(standby)))
    return false;
  std::string past;
  return c.value("SELECT coalesce(pg_last_wal_replay_lsn() > $1::pg_lsn, false)", {lsn}, past) && past == "t";
}
