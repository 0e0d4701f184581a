// The PostgreSQL tools a standby runs on its clusters: pg_ctl to start,
// stop and ask after a server, pg_controldata to read pg_control.
#include "plugins/pgsql/pgsql_standby.h"

#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_cluster_files.h"
#include "plugins/pgsql/pgsql_server_procs.h"
#include "plugins/pgsql/pgsql_standby_internal.h"
#include "contracts/clock.h"

#include <ace/Log_Msg.h>

#include <signal.h>

#include <cstdlib>
#include <thread>

using namespace pgsql_standby_detail;

// Takes what follows `label` up to the end of its line, without the blanks before it: "Database
// cluster state:   in production" gives "in production". A missing label and an empty value both
// give "".
std::string pgsql_standby_detail::field(const std::string& text, const std::string& label)
{
  size_t p = text.find(label);
  if (p == std::string::npos)
    return "";
  p += label.size();
  size_t e = text.find('\n', p);
  std::string v = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
  size_t b = v.find_first_not_of(" \t");
  return b == std::string::npos ? "" : v.substr(b);
}

// Runs one tool as the settings' OS user. `result`, when given, is filled on failure too. `quiet`
// drops the error line, for calls where a failing exit is an ordinary answer.
bool Pgsql_Standby::run(const Pgsql_Settings& s, std::vector<std::string> argv, Pgsql_Tool_Result* result, bool quiet,
                        std::function<void(const std::string&)> sink, Watch* w)
{
  Pgsql_Tool tool(std::move(argv), s.tool_env(), s.user);
  tool.timeout(s.timeout);
  tool.registry(Pgsql_Clone_Record::tools_dir());
  if (sink)
    tool.error_sink(std::move(sink));
  Watch none;
  Watch& watched = w != nullptr ? *w : none;
  tool.stop_check([&](std::string& why) { return stop_requested(s, watched, why); });
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Standby %C: running %C as %C\n"), def_id().c_str(), tool.text().c_str(),
             s.user.name.c_str()));
  Pgsql_Tool_Result r = tool.run();
  if (!r.ok() && !quiet)
    log_error(tool.text() + " failed: " + r.describe());
  // Taken before `r` is moved from below.
  bool ok = r.ok();
  if (result != nullptr)
    *result = std::move(r);
  return ok;
}

// True only when pg_ctl status succeeds. A status that could not be run gives false as well, so
// false is no proof that nothing runs in the directory.
bool Pgsql_Standby::running(const Pgsql_Settings& s, const Pgsql_Side& side)
{
  // pg_ctl status: 0 running, 3 not running, 4 no cluster there.
  return run(s, {s.tool("pg_ctl"), "status", "-D", side.data_dir}, nullptr, true);
}

bool Pgsql_Standby::start(const Pgsql_Settings& s, const Pgsql_Side& side)
{
  Pgsql_Cluster_Files files(side.data_dir, s.user);
  // The log may hold earlier runs: its size before the start marks where this start's lines begin,
  // so only those are read back after a failure.
  const long long log_start = files.size_of(SERVER_LOG);
  if (run(s, {s.tool("pg_ctl"), "start", "-D", side.data_dir, "-w", "-t", std::to_string(s.timeout), "-l",
              side.data_dir + "/" + SERVER_LOG}))
    return true;
  // pg_ctl only says "could not start server": the server's own words are
  // in its log.
  std::string text = files.read_from(SERVER_LOG, log_start, 1 << 16);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size())
    {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!line.empty())
        lines.push_back(line);
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
  std::string last;
  // Keeps at most the last eight non-empty lines: with 20 lines the loop begins at 12. Testing the
  // size first keeps the unsigned subtraction from wrapping when there are fewer.
  for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i)
    last += "\n    " + lines[i];
  if (!last.empty())
    log_error("the server log of " + side.data_dir + " ends:" + last);
  return false;
}

bool Pgsql_Standby::stop(const Pgsql_Settings& s, const Pgsql_Side& side, const char* mode)
{
  return run(s, {s.tool("pg_ctl"), "stop", "-D", side.data_dir, "-m", mode, "-w", "-t", std::to_string(s.timeout)});
}

// Stops a server that runs: fast first, immediate when fast fails.
bool Pgsql_Standby::stop_any(const Pgsql_Settings& s, const Pgsql_Side& side)
{
  // end_servers_in() follows even when nothing was seen running, because pg_ctl status finds a
  // server by its postmaster.pid and misses one that has not written it yet.
  if (running(s, side) && !stop(s, side, "fast") && !stop(s, side, "immediate"))
    return false;
  return end_servers_in(s, side);
}

namespace {

std::string pids_text(const std::vector<pid_t>& pids)
{
  std::string t;
  for (pid_t p : pids)
    t += (t.empty() ? "" : ", ") + std::to_string(p);
  return t;
}

}  // namespace

// Loops until no server process is left in the directory. A server with a lock file is stopped
// through pg_ctl; one without is given time to write it, and is then killed. False means a server
// or process would not go, which is logged.
bool Pgsql_Standby::end_servers_in(const Pgsql_Settings& s, const Pgsql_Side& side)
{
  Scoped_Flag undoing(_cancel_ignored);
  const std::string& dir = side.data_dir;
  Pgsql_Cluster_Files files(dir, s.user);
  // The limit runs on both clocks, and whichever reaches it first ends the wait.
  const Steady::time_point end = Steady::now() + std::chrono::seconds(SET_OFF_SECONDS);
  // Also on the platform's clock, which a test moves on instead of waiting.
  Clock* clock = Clock::instance();
  const time_t clock_end = clock->now() + SET_OFF_SECONDS;
  bool told = false;
  int stops = 0;
  for (;;)
    {
      // At most two immediate stops are tried in the whole call. After one that worked the loop
      // looks again, since a process without a lock file may remain.
      if (files.server_pid() != 0)
        {
          // It has its lock file: pg_ctl reaches it and waits until it is gone.
          if (stops++ < 2 && stop(s, side, "immediate"))
            continue;
          // A stop can fail because the server ended by itself meanwhile, so only a lock file that
          // is still there counts as failure.
          if (files.server_pid() != 0)
            {
              log_error("the server in " + dir + " could not be stopped; it is left running there");
              return false;
            }
          continue;
        }
      const std::vector<pid_t> left = pgsql_server_processes(dir, s.user.uid);
      if (left.empty())
        return true;
      if (!told)
        {
          log_warning("a server is starting in " + dir + " (process " + pids_text(left) + ") that a pg_ctl start "
                      "which did not finish set off; it is stopped once it has written postmaster.pid, or killed "
                      "after " + std::to_string(SET_OFF_SECONDS) + " s");
          told = true;
        }
      if (Steady::now() >= end || clock->now() >= clock_end)
        {
          // Without its lock file it has made no shared memory and started
          // no child: nothing of it outlives a kill.
          for (pid_t p : left)
            kill(p, SIGKILL);
          // Killed processes may stay in /proc for a moment: up to 100 looks 20 ms apart, about 2
          // s, before the final count.
          for (int i = 0; i < 100 && !pgsql_server_processes(dir, s.user.uid).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          const std::vector<pid_t> still = pgsql_server_processes(dir, s.user.uid);
          if (!still.empty())
            {
              log_error("processes of a server in " + dir + " (" + pids_text(still) + ") would not end");
              return false;
            }
          log_warning("killed the server starting in " + dir + " (process " + pids_text(left) +
                      "): it had not written postmaster.pid within " + std::to_string(SET_OFF_SECONDS) + " s");
          return true;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Pgsql_Standby::control_data(const Pgsql_Settings& s, const Pgsql_Side& side, std::string& state,
                                 std::string& checkpoint)
{
  Pgsql_Tool_Result r;
  if (!run(s, {s.tool("pg_controldata"), "-D", side.data_dir}, &r))
    return false;
  state = field(r.output, "Database cluster state:");
  checkpoint = field(r.output, "Latest checkpoint location:");
  return true;
}

bool Pgsql_Standby::control(const Pgsql_Settings& s, const Pgsql_Side& side, Control& c, bool quiet)
{
  c = Control();
  Pgsql_Tool_Result r;
  if (!run(s, {s.tool("pg_controldata"), "-D", side.data_dir}, &r, quiet))
    return false;
  c.state = field(r.output, "Database cluster state:");
  c.checkpoint = field(r.output, "Latest checkpoint location:");
  c.system_id = field(r.output, "Database system identifier:");
  c.timeline = std::strtol(field(r.output, "Latest checkpoint's TimeLineID:").c_str(), nullptr, 10);
  // Output without a system identifier counts as failure even when the tool succeeded. The other
  // fields may be empty, and a missing timeline reads as 0.
  return !c.system_id.empty();
}
