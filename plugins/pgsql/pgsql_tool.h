#ifndef PLUGINS_PGSQL_PGSQL_TOOL_H
#define PLUGINS_PGSQL_PGSQL_TOOL_H

#include "plugins/pgsql/pgsql_export.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The OS account that runs the server tools. Never root: the daemon may run
// as root, the database tools must not.
struct PGSQL_EXPORT Pgsql_Tool_User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;

  // Looks the account up; false (with the reason) for an unknown account or
  // for one with uid 0.
  static bool lookup(const std::string& name, Pgsql_Tool_User& user, std::string& why);
};

// How one run of a tool ended.
struct PGSQL_EXPORT Pgsql_Tool_Result {
  bool started = false;                 // fork and exec succeeded
  bool timed_out = false;               // killed after the time limit
  bool stopped = false;                 // killed because the stop check said so
  std::string stop_reason;              // what the stop check said
  int exit_status = -1;                 // when it exited
  int signal = 0;                       // when a signal ended it
  std::string output;                   // standard output (bounded)
  std::vector<std::string> error_tail;  // last lines of the error output

  bool ok() const { return started && !timed_out && !stopped && signal == 0 && exit_status == 0; }
  // "exit status 1; last error output: ..." for the log.
  std::string describe() const;
};

// One tool run as an argument vector, without a shell: argv[0] is the
// program's absolute path. The child gets exactly `env` as its environment,
// "/" as its working directory and no descriptor but its three standard
// ones. When the process runs as root, the child switches to `user` (its
// groups, gid, uid) before exec; otherwise it runs as the process's own
// user, which must then be that user.
//
// A tool never outlives the daemon that started it: it leads its own
// process group and gets SIGKILL when its parent dies. Its own children
// (pg_basebackup's WAL streamer) do not inherit that signal: once the tool
// has ended, however it ended, what is left of its group is killed. With a
// registry directory set, the group is recorded there from its start until
// it is empty, and reap_orphans() at the next start ends whatever a killed
// daemon left.
class PGSQL_EXPORT Pgsql_Tool {
public:
  // Called with each piece of error output as it arrives (for progress).
  typedef std::function<void(const std::string& chunk)> Error_Sink;
  // Asked about every 100 ms while the tool runs; true (with the reason)
  // ends the tool and its process group at once.
  typedef std::function<bool(std::string& why)> Stop_Check;

  Pgsql_Tool(std::vector<std::string> argv, std::vector<std::string> env, const Pgsql_Tool_User& user);
  Pgsql_Tool(const Pgsql_Tool&) = delete;
  Pgsql_Tool& operator=(const Pgsql_Tool&) = delete;

  void timeout(int seconds) { _timeout = seconds; }
  void error_sink(Error_Sink sink) { _sink = std::move(sink); }
  void stop_check(Stop_Check check) { _stop = std::move(check); }
  void registry(const std::string& dir) { _registry = dir; }

  // Kills every process still in a group recorded in `dir` (a group whose
  // daemon was killed) and forgets the records; how many were killed, and
  // what they were, in `report`.
  static int reap_orphans(const std::string& dir, std::string& report);

  // Runs the tool to its end (or its time limit). The tool's exit decides
  // the result: descendants that keep its output open are not waited for.
  Pgsql_Tool_Result run();

  // "pg_ctl stop -D /x": the program's base name and arguments, for logs.
  std::string text() const;

private:
  std::vector<std::string> _argv;
  std::vector<std::string> _env;
  Pgsql_Tool_User _user;
  int _timeout = 600;
  Error_Sink _sink;
  Stop_Check _stop;
  std::string _registry;
};

#endif
