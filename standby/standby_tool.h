#ifndef STANDBY_STANDBY_TOOL_H
#define STANDBY_STANDBY_TOOL_H

#include "standby/standby_export.h"

#include <sys/types.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

// The OS account that runs a database's tools. Never root: the daemon may
// run as root, the database tools must not.
struct STANDBY_EXPORT Standby_Tool_User {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;

  // Looks the account up; false (with the reason) for an unknown account or
  // for one with uid 0.
  static bool lookup(const std::string& name, Standby_Tool_User& user, std::string& why);
};

// How one run of a tool ended.
struct STANDBY_EXPORT Standby_Tool_Result {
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
// process group and gets SIGKILL when its parent dies. Its own children do
// not inherit that signal: once the tool has ended, however it ended, what
// is left of its group is killed. With a registry directory set, the group
// is recorded there from its start until it is empty, and reap_orphans()
// at the next start ends whatever a killed daemon left.
//
// Any thread; one run at a time per object.
class STANDBY_EXPORT Standby_Tool {
public:
  // Called with each piece of error output as it arrives (for progress).
  typedef std::function<void(const std::string& chunk)> Error_Sink;
  // Asked about every 100 ms while the tool runs; true (with the reason)
  // ends the tool and its process group at once.
  typedef std::function<bool(std::string& why)> Stop_Check;

  Standby_Tool(std::vector<std::string> argv, std::vector<std::string> env, const Standby_Tool_User& user);
  Standby_Tool(const Standby_Tool&) = delete;
  Standby_Tool& operator=(const Standby_Tool&) = delete;
  virtual ~Standby_Tool() = default;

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
  Standby_Tool_Result run();

  // "pg_ctl stop -D /x": the program's base name and arguments, for logs.
  std::string text() const;

  // The last lines of a stream that arrives in pieces; '\r' ends a line
  // too (progress lines are redrawn with it).
  class STANDBY_EXPORT Tail {
  public:
    void add(const char* data, size_t n);
    std::vector<std::string> lines();

  private:
    void flush();
    std::deque<std::string> _lines;
    std::string _partial;
  };

protected:
  // For runners of other shapes (two tools piped, a detached server).
  //
  // Forks the child with `in`, `out` and `err` as its standard descriptors
  // and returns once it was exec'ed or failed to be (exec_errno 0 when it
  // was); -1 when it could not be forked. `detached`: a session of its own
  // (the child forks once more and the pid returned is the intermediate
  // one, which exits at once), no parent-death signal.
  pid_t spawn(int in, int out, int err, bool detached, int& exec_errno);

  // A group that leads with `pid`, recorded in `dir` (empty: not recorded)
  // while it has members; the record's path ("" when none was written) and
  // the leader's start time (0 when /proc does not tell it).
  struct Group {
    pid_t pid = -1;
    unsigned long long start = 0;
    bool known = false;
    std::string record;
  };
  static Group record_group(const std::string& dir, pid_t pid);
  // Ends what is left of the group; its record goes once it is empty.
  static void end_group(const Group& group);

  // argv[0] is an absolute path.
  bool has_program() const { return !_argv.empty() && !_argv[0].empty() && _argv[0][0] == '/'; }
  const Standby_Tool_User& user() const { return _user; }
  int timeout_seconds() const { return _timeout; }
  const Error_Sink& sink() const { return _sink; }
  const Stop_Check& stop() const { return _stop; }
  const std::string& registry_dir() const { return _registry; }

private:
  std::vector<std::string> _argv;
  std::vector<std::string> _env;
  Standby_Tool_User _user;
  int _timeout = 600;
  Error_Sink _sink;
  Stop_Check _stop;
  std::string _registry;
};

#endif
