#ifndef PLUGINS_MARIADB_MARIADB_TOOL_H
#define PLUGINS_MARIADB_MARIADB_TOOL_H

#include "plugins/mariadb/mariadb_export.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The OS account that runs the server tools. Never root: the daemon may run
// as root, the database tools must not.
struct MARIADB_EXPORT Mariadb_Tool_User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;

  // Looks the account up; false (with the reason) for an unknown account or
  // for one with uid 0.
  static bool lookup(const std::string& name, Mariadb_Tool_User& user, std::string& why);
};

// How one run of a tool ended.
struct MARIADB_EXPORT Mariadb_Tool_Result {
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
// process group and gets SIGKILL when its parent dies. Children it may start
// do not inherit that signal; with a registry directory set, the group is
// recorded there while the tool runs, and reap_orphans() at the next start
// ends whatever a killed daemon left.
//
// A database server is no tool: start_detached() starts it in a session of
// its own, without the parent-death signal, so that it outlives the daemon.
class MARIADB_EXPORT Mariadb_Tool {
public:
  // Called with each piece of error output as it arrives (for progress).
  typedef std::function<void(const std::string& chunk)> Error_Sink;
  // Asked about every 100 ms while the tool runs; true (with the reason)
  // ends the tool and its process group at once.
  typedef std::function<bool(std::string& why)> Stop_Check;

  Mariadb_Tool(std::vector<std::string> argv, std::vector<std::string> env, const Mariadb_Tool_User& user);
  Mariadb_Tool(const Mariadb_Tool&) = delete;
  Mariadb_Tool& operator=(const Mariadb_Tool&) = delete;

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
  Mariadb_Tool_Result run();

  // Runs `producer` and `consumer` side by side, the producer's standard
  // output relayed into the consumer's standard input through this process
  // (which counts it: `bytes` is called with the total so far). The
  // producer's time limit, stop check and registry serve for both; a stop,
  // the time limit or a failure of either ends both.
  typedef std::function<void(long long total)> Byte_Count;
  static void relay(Mariadb_Tool& producer, Mariadb_Tool& consumer, const Byte_Count& bytes,
                    Mariadb_Tool_Result& produced, Mariadb_Tool_Result& consumed);

  // Starts the program detached (its own session, no parent-death signal,
  // standard output and error appended to `output`, handed to the user)
  // and returns once it was exec'ed; false with the reason.
  bool start_detached(const std::string& output, std::string& why);

  // "mariadb-backup --prepare --target-dir=/x": the program's base name
  // and arguments, for logs.
  std::string text() const;

private:
  // Forks the child with `in`, `out` and `err` as its standard descriptors;
  // -1 when fork failed. exec_errno is 0 once the exec succeeded.
  pid_t spawn(int in, int out, int err, bool detached, int& exec_errno);

  std::vector<std::string> _argv;
  std::vector<std::string> _env;
  Mariadb_Tool_User _user;
  int _timeout = 600;
  Error_Sink _sink;
  Stop_Check _stop;
  std::string _registry;
};

#endif
