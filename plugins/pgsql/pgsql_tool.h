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
  int exit_status = -1;                 // when it exited
  int signal = 0;                       // when a signal ended it
  std::string output;                   // standard output (bounded)
  std::vector<std::string> error_tail;  // last lines of the error output

  bool ok() const { return started && !timed_out && signal == 0 && exit_status == 0; }
  // "exit status 1; last error output: ..." for the log.
  std::string describe() const;
};

// One tool run as an argument vector, without a shell: argv[0] is the
// program's absolute path. The child gets exactly `env` as its environment,
// "/" as its working directory and no descriptor but its three standard
// ones. When the process runs as root, the child switches to `user` (its
// groups, gid, uid) before exec; otherwise it runs as the process's own
// user, which must then be that user.
class PGSQL_EXPORT Pgsql_Tool {
public:
  // Called with each piece of error output as it arrives (for progress).
  typedef std::function<void(const std::string& chunk)> Error_Sink;

  Pgsql_Tool(std::vector<std::string> argv, std::vector<std::string> env, const Pgsql_Tool_User& user);
  Pgsql_Tool(const Pgsql_Tool&) = delete;
  Pgsql_Tool& operator=(const Pgsql_Tool&) = delete;

  void timeout(int seconds) { _timeout = seconds; }
  void error_sink(Error_Sink sink) { _sink = std::move(sink); }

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
};

#endif
