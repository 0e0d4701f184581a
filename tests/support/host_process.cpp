/*
 * Runs the programs under test as child processes and gives tests a handle on one host daemon. A
 * Host_Process writes the creator configuration when it is built; start() launches the daemon and
 * learns its ports from a file the daemon writes, and ctl() and the methods built on it then talk
 * to that port. The journal and logs are read back from files in the same directory, so they can
 * still be read after stop(). The pid is the shared state: a positive value means a child not yet
 * reaped.
 */
#include "tests/support/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <sstream>

extern char** environ;

const char* const Host_Process::AGENT = "standby.mssql.host";
const char* const Host_Process::HOST_ID = "host-1";

namespace {

// An exit with 3 gives 3 and a death by SIGKILL (9) gives 137, as in a shell, so an exit code
// above 128 looks the same as a signal.
int decode_status(int wstatus)
{
  if (WIFEXITED(wstatus))
    return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus))
    return 128 + WTERMSIG(wstatus);
  return -1;
}

// The pointers borrow the strings of path and args, which must outlive the vector and stay
// unchanged until the spawn has returned.
std::vector<char*> argv_of(const std::string& path, const std::vector<std::string>& args)
{
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for pid at most tries x 10 ms; its status, or -2 when still running.
int wait_exit(pid_t pid, int tries)
{
  for (int i = 0; i < tries; ++i)
    {
      int wstatus = 0;
      pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
      if (r == pid)
        return decode_status(wstatus);
      // An interrupted wait only uses up a try; another error, such as a child already reaped,
      // ends the wait with -1.
      if (r < 0 && errno != EINTR)
        return -1;
      ::usleep(10 * 1000);
    }
  return -2;
}

}  // namespace

Program_Result run_program(const std::string& path, const std::vector<std::string>& args, const std::string& in_text)
{
  Program_Result result;
  // A child that exits without reading its input makes our write fail
  // with EPIPE; the signal would end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child: with a copy of its own stdin's write
  // end it would never see end of file. The copies made by dup2 below lose the flag and survive
  // the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return result;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv = argv_of(path, args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  // The child's ends are closed here next. While this process held a write end of out or err,
  // reading them would never reach end of file and the loop below would not finish.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0)
    {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      result.err = std::string("spawn failed: ") + std::strerror(rc);
      return result;
    }
  // Feed stdin and drain both outputs together, so no pipe fills up.
  size_t written = 0;
  int in_fd = in[1];
  // With no input the pipe is closed at once, so a child that reads stdin sees end of file instead
  // of waiting.
  if (in_text.empty())
    {
      ::close(in_fd);
      in_fd = -1;
    }
  int open_outputs = 2;
  while (open_outputs > 0 || in_fd >= 0)
    {
      // poll skips negative descriptors and clears their revents, so a finished stream keeps its
      // slot and the indexes stay fixed.
      struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
      int n = ::poll(fds, 3, 60000);
      if (n <= 0)
        break;
      // A hang-up is handled by reading too: output still in the pipe comes out first, and only a
      // read of zero or an error closes the stream.
      for (int i = 0; i < 2; ++i)
        if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
          {
            char buf[4096];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0)
              (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
            else
              {
                ::close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
              }
          }
      if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0)
        {
          ssize_t w = ::write(in_fd, in_text.data() + written, in_text.size() - written);
          if (w > 0)
            written += static_cast<size_t>(w);
          // A failed write means the child has stopped reading; feeding ends without an error and
          // its output is still collected.
          if (w <= 0 || written == in_text.size())
            {
              ::close(in_fd);
              in_fd = -1;
            }
        }
    }
  if (in_fd >= 0)
    ::close(in_fd);
  if (out[0] >= 0)
    ::close(out[0]);
  if (err[0] >= 0)
    ::close(err[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR)
    ;
  result.status = decode_status(wstatus);
  return result;
}

// Returns without waiting, so the caller has to reap the pid. Output is appended, so a daemon
// started again in the same directory adds to the earlier text.
pid_t start_program(const std::string& path, const std::vector<std::string>& args, const std::string& out_file,
                    const std::string& err_file)
{
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> argv = argv_of(path, args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int wait_program(pid_t pid)
{
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR)
      return -1;
  return decode_status(wstatus);
}

Host_Process::Host_Process(const std::string& dir) : _dir(dir), _pid(-1), _port(0), _tls_port(0)
{
  nlohmann::json creators = nlohmann::json::array();
  // The control file paths are fixed here, before any start, so a test can create or remove those
  // files while the daemon runs.
  creators.push_back({{"agent", AGENT},
                      {"dll", std::string(TEST_LIB_DIR) + "/libhost_standby.so"},
                      {"init", "make_host_standby_creator"},
                      {"params", "--hold " + hold_file() + " --fail " + fail_file() + " --lag " + lag_file() +
                                   " --status " + status_file() + " --hold-create " + path("hold-create")}});
  write_file(path("creators.json"), creators.dump(2));
}

// The fixtures declare their directory before the Host_Process, so the daemon is killed and reaped
// before the directory object is destroyed.
Host_Process::~Host_Process()
{
  if (_pid > 0)
    {
      ::kill(_pid, SIGKILL);
      int wstatus = 0;
      ::waitpid(_pid, &wstatus, 0);
    }
}

bool Host_Process::start(const std::vector<std::string>& extra)
{
  if (_pid > 0)
    return false;
  // A port file left by an earlier run would be taken for the new daemon's, and its old ports
  // used.
  const std::string ports = path("ports.json");
  ::unlink(ports.c_str());
  std::vector<std::string> args = {"--root",
                                   path("root"),
                                   "--create-root",
                                   "--host-id",
                                   HOST_ID,
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--port-file",
                                   ports,
                                   "--creators",
                                   path("creators.json"),
                                   "--journal",
                                   path("journal.jsonl"),
                                   "--alerts",
                                   path("alerts.jsonl"),
                                   "--log",
                                   path("host.log")};
  // Every resource is authorised unless the test declares their states.
  if (std::find(extra.begin(), extra.end(), "--resources") == extra.end())
    args.push_back("--authorize-all-resources");
  args.insert(args.end(), extra.begin(), extra.end());
  const std::string program = std::string(TEST_BIN_DIR) + "/standby-host";
  pid_t pid = start_program(program, args, path("daemon.out"), path("daemon.err"));
  if (pid < 0)
    return false;
  // Stored before the wait, so that a daemon which never reports its ports is still killed by
  // stop() or the destructor.
  _pid = pid;
  // Up once the port file is there; a daemon that exits first failed.
  for (int i = 0; i < 3000; ++i)
    {
      // A missing or half-written file parses to a discarded value, not an exception, and is tried
      // again: 3000 tries of 10 ms, about 30 seconds.
      nlohmann::json doc = nlohmann::json::parse(read_file(ports), nullptr, false);
      if (doc.is_object() && doc.contains("http"))
        {
          _port = doc["http"].get<int>();
          _tls_port = doc["https"].is_number() ? doc["https"].get<int>() : 0;
          return true;
        }
      int wstatus = 0;
      if (::waitpid(_pid, &wstatus, WNOHANG) == _pid)
        {
          // The child is reaped already; forgetting the pid keeps the destructor from signalling a
          // number the system may have given to another process.
          _pid = -1;
          return false;
        }
      ::usleep(10 * 1000);
    }
  return false;
}

// Gives the daemon about a minute (6000 x 10 ms) to end after sig, then kills it and returns -1.
// Afterwards start() may be called again.
int Host_Process::stop(int sig)
{
  if (_pid <= 0)
    return -1;
  ::kill(_pid, sig);
  int status = wait_exit(_pid, 6000);
  if (status == -2)
    {
      ::kill(_pid, SIGKILL);
      int wstatus = 0;
      ::waitpid(_pid, &wstatus, 0);
      status = -1;
    }
  _pid = -1;
  return status;
}

std::string Host_Process::url() const
{
  return "http://127.0.0.1:" + std::to_string(_port);
}

Program_Result Host_Process::ctl(const std::vector<std::string>& args, const std::string& in_text) const
{
  std::vector<std::string> all = {"--url", url()};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(std::string(TEST_BIN_DIR) + "/standbyctl", all, in_text);
}

pid_t Host_Process::start_ctl(const std::vector<std::string>& args, const std::string& out_file,
                              const std::string& err_file) const
{
  std::vector<std::string> all = {"--url", url()};
  all.insert(all.end(), args.begin(), args.end());
  return start_program(std::string(TEST_BIN_DIR) + "/standbyctl", all, out_file, err_file);
}

std::string Host_Process::log() const
{
  return read_file(path("host.log"));
}

std::string Host_Process::stderr_text() const
{
  return read_file(path("daemon.err"));
}

// One entry per line: a line that does not parse stays in the list as a discarded value. A missing
// file gives an empty list.
std::vector<nlohmann::json> Host_Process::journal() const
{
  std::vector<nlohmann::json> lines;
  std::istringstream in(read_file(path("journal.jsonl")));
  std::string line;
  while (std::getline(in, line))
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

// The source carries the host id the daemon is started with and the target another one, so the
// daemon stands on the source side of the pair.
nlohmann::json host_def(const std::string& id, bool enabled)
{
  return nlohmann::json{{"id", id},
                        {"agent", Host_Process::AGENT},
                        {"uid", "6f1c1f6e-8f0a-4b7e-9a39-2b8e0c0f0a11"},
                        {"name", "pair " + id},
                        {"enabled", enabled},
                        {"source", {{"id", "src-" + id}, {"host_id", Host_Process::HOST_ID}}},
                        {"target", {{"id", "tgt-" + id}, {"host_id", "host-2"}}},
                        {"schedule", {{"type", "on_demand"}}}};
}

bool write_file(const std::string& path, const std::string& text)
{
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Buffered text may reach the file only at the flush, so the result is taken after it; a failed
  // open shows here as well.
  return static_cast<bool>(out.flush());
}

bool write_secret_file(const std::string& path, const std::string& text)
{
  return write_file(path, text) && ::chmod(path.c_str(), 0600) == 0;
}

// A file that cannot be opened reads as empty text, which start() relies on while the port file is
// not there yet.
std::string read_file(const std::string& path)
{
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

nlohmann::json Host_Process::status(const std::string& id) const
{
  Program_Result r = ctl({"--json", "status", id});
  if (r.status != 0)
    return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

// Empty when the command fails or prints no JSON object, so a test can poll this until the state
// it wants appears.
std::string Host_Process::state_of(const std::string& id) const
{
  nlohmann::json s = status(id);
  return s.is_object() ? s.value("state", std::string()) : std::string();
}
