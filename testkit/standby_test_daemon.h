#ifndef TESTKIT_STANDBY_TEST_DAEMON_H
#define TESTKIT_STANDBY_TEST_DAEMON_H

// The test kit a plug-in's own tests build on, installed with the module
// (find_package(standby), target standby::testkit):
//
//   Standby_Test_Daemon  the installed standby-host on a temporary root with
//                        the plug-in's creator records, driven through the
//                        installed standbyctl; everything it leaves is under
//                        the temporary directory, removed at the end
//   Standby_Test_Clock   a Manual_Clock installed for an in-process test
//                        (the module's service loaded in the test's own
//                        process): schedules, progress ticks and timers then
//                        run on time the test advances, never on sleeps
//
// Header only: POSIX and the standard library, nlohmann-json, and
// contracts/clock.h of the module's platform.

#include "contracts/clock.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// Installs a Manual_Clock for its lifetime and puts the previous clock back.
class Standby_Test_Clock {
public:
  explicit Standby_Test_Clock(time_t start = 1700000000) : _clock(start), _previous(Clock::install(&_clock)) {}
  ~Standby_Test_Clock() { Clock::install(_previous); }
  Standby_Test_Clock(const Standby_Test_Clock&) = delete;
  Standby_Test_Clock& operator=(const Standby_Test_Clock&) = delete;

  Manual_Clock& clock() { return _clock; }
  // Moves time forward, firing what became due (see Manual_Clock::advance).
  void advance(time_t seconds) { _clock.advance(seconds); }

private:
  Manual_Clock _clock;
  Clock* _previous;
};

class Standby_Test_Daemon {
public:
  struct Result {
    int status = -1;   // exit status; 128 + n when killed by signal n
    std::string out;
    std::string err;
  };
  static constexpr const char* HOST_ID = "host-1";

  // bin_dir holds standby-host and standbyctl; the package's own by default.
  explicit Standby_Test_Daemon(std::string bin_dir = default_bin_dir()) : _bin(std::move(bin_dir))
  {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/standby-test.XXXXXX";
    if (::mkdtemp(&tmpl[0]) != nullptr)
      _dir = tmpl;
  }
  ~Standby_Test_Daemon()
  {
    if (_pid > 0)
      {
        ::kill(_pid, SIGKILL);
        int ws = 0;
        ::waitpid(_pid, &ws, 0);
      }
    std::error_code ignored;
    if (!_dir.empty())
      std::filesystem::remove_all(_dir, ignored);
  }
  Standby_Test_Daemon(const Standby_Test_Daemon&) = delete;
  Standby_Test_Daemon& operator=(const Standby_Test_Daemon&) = delete;

  // The temporary directory: root/ (the daemon's --root), the creators file,
  // host.log, journal.jsonl, alerts.jsonl. Empty when it could not be made.
  const std::string& dir() const { return _dir; }
  std::string path(const std::string& name) const { return _dir + "/" + name; }

  // Starts the daemon with creators (a JSON array of creator records:
  // {"agent", "dll", "init", "params"}), every resource authorised, on a free
  // loopback port, plus extra options; waits (at most 30 s) until it serves.
  // false when it did not come up: see log().
  bool start(const nlohmann::json& creators, const std::vector<std::string>& extra = {})
  {
    if (_dir.empty() || _pid > 0 || !creators.is_array())
      return false;
    const std::string ports = path("ports.json");
    std::filesystem::remove(ports);
    std::ofstream(path("creators.json")) << creators.dump();
    std::vector<std::string> args = {"--root", path("root"), "--create-root", "--host-id", HOST_ID,
                                     "--listen", "127.0.0.1:0", "--port-file", ports, "--creators",
                                     path("creators.json"), "--journal", path("journal.jsonl"), "--alerts",
                                     path("alerts.jsonl"), "--log", path("host.log"),
                                     "--authorize-all-resources"};
    args.insert(args.end(), extra.begin(), extra.end());
    _pid = spawn(_bin + "/standby-host", args, "/dev/null", path("daemon.out"), path("daemon.err"));
    if (_pid <= 0)
      return false;
    for (int i = 0; i < 3000; ++i)
      {
        nlohmann::json doc = nlohmann::json::parse(text_of(ports), nullptr, false);
        if (doc.is_object() && doc.contains("http") && doc["http"].is_number())
          {
            _url = "http://127.0.0.1:" + std::to_string(doc["http"].get<int>());
            return true;
          }
        int ws = 0;
        if (::waitpid(_pid, &ws, WNOHANG) == _pid)
          {
            _pid = -1;
            return false;
          }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    return false;
  }

  // SIGTERM, then the exit status (-1 when it did not exit within 60 s).
  int stop()
  {
    if (_pid <= 0)
      return -1;
    ::kill(_pid, SIGTERM);
    for (int i = 0; i < 6000; ++i)
      {
        int ws = 0;
        if (::waitpid(_pid, &ws, WNOHANG) == _pid)
          {
            _pid = -1;
            return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
          }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    return -1;
  }

  const std::string& url() const { return _url; }
  std::string log() const { return text_of(path("host.log")) + text_of(path("daemon.err")); }

  // The installed standbyctl against this daemon, stdin from in_text.
  Result ctl(const std::vector<std::string>& args, const std::string& in_text = std::string()) const
  {
    Result r;
    std::vector<std::string> all = {"--url", _url};
    all.insert(all.end(), args.begin(), args.end());
    const std::string in = path("ctl.in");
    std::ofstream(in) << in_text;
    pid_t pid = spawn(_bin + "/standbyctl", all, in, path("ctl.out"), path("ctl.err"));
    if (pid <= 0)
      return r;
    int ws = 0;
    if (::waitpid(pid, &ws, 0) == pid)
      r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = text_of(path("ctl.out"));
    r.err = text_of(path("ctl.err"));
    return r;
  }

  // standbyctl submit of a definition; its exit status (0: registered).
  int submit(const nlohmann::json& definition) const { return ctl({"submit", "-"}, definition.dump()).status; }
  // Follows the standby's running action to its end (at most timeout_s);
  // standbyctl's exit status (0: it succeeded, or nothing ran).
  int wait(const std::string& id, int timeout_s = 60) const
  {
    return ctl({"--timeout", std::to_string(timeout_s), "wait", id}).status;
  }
  // The standby.status object of id, null when it is not registered.
  nlohmann::json status(const std::string& id) const
  {
    nlohmann::json all = nlohmann::json::parse(ctl({"--json", "list"}).out, nullptr, false);
    if (all.is_array())
      for (const nlohmann::json& s : all)
        if (s.is_object() && s.value("id", std::string()) == id)
          return s;
    return nullptr;
  }

private:
  static std::string default_bin_dir()
  {
#ifdef STANDBY_TESTKIT_BIN_DIR
    return STANDBY_TESTKIT_BIN_DIR;
#else
    return "/usr/bin";
#endif
  }

  static std::string text_of(const std::string& file)
  {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Runs program with args, its standard streams from and to the files
  // named; the child's pid, or -1.
  static pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& in,
                     const std::string& out, const std::string& err)
  {
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
      argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid != 0)
      return pid;
    // The child: only async-signal-safe calls until exec.
    int fd_in = ::open(in.c_str(), O_RDONLY);
    int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fd_err = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd_in < 0 || fd_out < 0 || fd_err < 0 || ::dup2(fd_in, 0) < 0 || ::dup2(fd_out, 1) < 0 ||
        ::dup2(fd_err, 2) < 0)
      ::_exit(127);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }

  std::string _bin;
  std::string _dir;
  std::string _url;
  pid_t _pid = -1;
};

#endif
