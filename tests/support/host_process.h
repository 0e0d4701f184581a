#ifndef TESTS_SUPPORT_HOST_PROCESS_H
#define TESTS_SUPPORT_HOST_PROCESS_H


#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// What a program run to its end left behind.
struct Program_Result {
  int status = -1;   // exit status; 128 + n when killed by signal n
  std::string out;
  std::string err;
};

// Runs path with args (argv[0] is path), stdin from in_text; waits.
Program_Result run_program(const std::string& path, const std::vector<std::string>& args,
                           const std::string& in_text = std::string());

// Starts path with args, its standard output and error appended to the
// files named (stdin empty); -1 on failure. wait_program reaps it and gives
// its exit status as run_program does.
pid_t start_program(const std::string& path, const std::vector<std::string>& args, const std::string& out_file,
                    const std::string& err_file);
int wait_program(pid_t pid);

// The real standby-host of this build, run as its own process on a private
// directory: root, creators file, journal, alerts, log and port file all
// live in it, so a restart over the same directory restores what the last
// run left. Its plain HTTP listener takes any free loopback port. The
// creators file registers the host_standby test plug-in under AGENT.
class Host_Process {
public:
  explicit Host_Process(const std::string& dir);
  Host_Process(const Host_Process&) = delete;
  Host_Process& operator=(const Host_Process&) = delete;
  ~Host_Process();   // kills a daemon still running

  // Starts the daemon with the standard options (root, host id "host-1",
  // creators file, journal, alerts, log, port file, and authorize-all
  // unless extra has --resources) plus extra, and waits until its port file shows it serves. false when it
  // exited or did not come up (its log is then in log()).
  bool start(const std::vector<std::string>& extra = {});
  // Sends sig and waits for the exit; the exit status as run_program
  // reports it, -1 when it did not exit in time.
  int stop(int sig = 15);
  bool running() const { return _pid > 0; }
  pid_t pid() const { return _pid; }

  int port() const { return _port; }
  int tls_port() const { return _tls_port; }
  std::string url() const;

  // standbyctl of this build against this daemon (--url first).
  Program_Result ctl(const std::vector<std::string>& args, const std::string& in_text = std::string()) const;
  // The same, left running with its output going to the files named.
  pid_t start_ctl(const std::vector<std::string>& args, const std::string& out_file,
                  const std::string& err_file) const;

  // The host_standby plug-in's control files: while hold_file() exists
  // actions wait, while fail_file() exists they fail, while lag_file()
  // holds a JSON object the status shows it as the plug-in's "pgsql".
  std::string hold_file() const { return path("hold"); }
  std::string fail_file() const { return path("fail"); }
  std::string lag_file() const { return path("lag"); }
  // While it holds a JSON object, its members are set in the status beside
  // the base's ("health", "lag_seconds", ...).
  std::string status_file() const { return path("status"); }

  std::string path(const std::string& name) const { return _dir + "/" + name; }
  std::string log() const;
  std::string stderr_text() const;
  std::vector<nlohmann::json> journal() const;
  // The status object of id through standbyctl, null when it is not
  // registered; its "state", empty then.
  nlohmann::json status(const std::string& id) const;
  std::string state_of(const std::string& id) const;

  static const char* const AGENT;
  static const char* const HOST_ID;

private:
  std::string _dir;
  pid_t _pid;
  int _port;
  int _tls_port;
};

// A definition of the host_standby plug-in whose source is on HOST_ID.
nlohmann::json host_def(const std::string& id, bool enabled = true);

// Writes text to path (truncating); false on failure.
bool write_file(const std::string& path, const std::string& text);
// The same, readable by its owner only (a token, a key).
bool write_secret_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// Polls pred every 10 ms, at most tries times; true once it held.
template <class Pred>
bool eventually(Pred pred, int tries = 2000)
{
  for (int i = 0; i < tries; ++i)
    {
      if (pred())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  return pred();
}

#endif
