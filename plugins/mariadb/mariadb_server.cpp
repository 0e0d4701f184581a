// The servers of a pair: which one runs, starting one (always read-only,
// its replication not started), stopping one, connecting to one, and the
// waits that end as soon as a server they rely on stops.
#include "plugins/mariadb/mariadb_standby.h"

#include <ace/Log_Msg.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

// A monotonic clock, so that setting the system time neither stretches nor cuts a wait.
typedef std::chrono::steady_clock Steady;

// The last lines of a server's error log, for a failure's reason.
std::string log_tail(const std::string& path, size_t lines)
{
  std::ifstream in(path);
  if (!in || path.empty())
    return "";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // At most the last 16384 bytes are read: a log of 20000 bytes is read from offset 3616, so the
  // first line may be a cut one.
  in.seekg(size > 16384 ? size - 16384 : 0);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> all;
  size_t pos = 0;
  while (pos < text.size())
    {
      size_t nl = text.find('\n', pos);
      std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (!l.empty())
        all.push_back(l);
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
  std::string out;
  // Each line brings its own line break and indent, so a caller can append the result straight to
  // a message.
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
    out += "\n    " + all[i];
  return out;
}

// The last three distinct "[ERROR]" lines of a server's log, without their
// time stamps: what a server that ended said about why (the lines after
// them are its crash report).
std::string log_errors(const std::string& path)
{
  const std::string tail = log_tail(path, 200);
  std::vector<std::string> found;
  size_t pos = 0;
  while (pos < tail.size())
    {
      size_t nl = tail.find('\n', pos);
      std::string l = tail.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? tail.size() : nl + 1;
      const size_t e = l.find("[ERROR] ");
      if (e == std::string::npos)
        continue;
      l = l.substr(e + 8);
      if (l.size() > 300)
        l.resize(300);
      // Only a repeat right after its twin is dropped: A, A, B, A leaves A, B, A.
      if (found.empty() || found.back() != l)
        found.push_back(l);
    }
  std::string out;
  for (size_t i = found.size() > 3 ? found.size() - 3 : 0; i < found.size(); ++i)
    out += (out.empty() ? "" : "; ") + found[i];
  return out;
}

}  // namespace

// Gives the pid of the running server, or 0 when there is none. Starting, stopping and the waits
// all take their view of a server from here, so each check below errs towards 0.
long Mariadb_Standby::server_pid(const Mariadb_Side& side)
{
  std::ifstream in(side.pid_file);
  long pid = 0;
  // 0, 1 and negative numbers are no server, and stop_server passes the pid to kill, where 0 or -1
  // would signal many processes at once.
  if (!(in >> pid) || pid <= 1)
    return 0;
  // A stale pid file may name a process that is no server.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || (name != "mariadbd" && name != "mysqld"))
    return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name in /proc/PID/stat is in parentheses and may itself hold one, hence the last ')'. In
  // "123 (mariadbd) Z" it is at 13 and the state at 15. Z and X are processes that have ended but
  // may still be listed.
  const size_t close = text.rfind(')');
  if (close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X'))
    return 0;
  return pid;
}

bool Mariadb_Standby::run(const Mariadb_Settings& s, std::vector<std::string> argv, Mariadb_Tool_Result* result)
{
  Mariadb_Tool tool(std::move(argv), s.tool_env(), s.user);
  tool.timeout(s.timeout);
  tool.registry(Mariadb_Copy_Record::tools_dir());
  // No side is passed, so only a cancel by the operator stops the tool, and that only before the
  // point of no return.
  tool.stop_check([&](std::string& why) { return stop_requested(nullptr, nullptr, why); });
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Standby %C: running %C as %C\n"), def_id().c_str(), tool.text().c_str(),
             s.user.name.c_str()));
  Mariadb_Tool_Result r = tool.run();
  if (!r.ok())
    log_error(tool.text() + " failed: " + r.describe());
  // Taken before r is moved into the caller's result.
  const bool ok = r.ok();
  if (result != nullptr)
    *result = std::move(r);
  return ok;
}

// A server that already runs is left as it is; the two switches below apply only to one started
// here. True means that it took an admin connection.
bool Mariadb_Standby::start_server(const Mariadb_Settings& s, const Mariadb_Side& side)
{
  if (server_pid(side) != 0)
    return true;
  // Whatever its option file says, a server this plug-in starts takes no
  // writes and does not replicate until the action says so.
  Mariadb_Tool server({s.server, "--defaults-file=" + side.option_file, "--read-only=ON", "--skip-slave-start"},
                      s.tool_env(), s.user);
  std::string why;
  const std::string output = side.data_dir + "/standby_server.out";
  if (!server.start_detached(output, why))
    {
      log_error("cannot start the server of " + side.data_dir + ": " + why);
      return false;
    }
  log_info("started the server of " + side.data_dir + " read-only (" + side.address() + ")");
  Mariadb_Connection c;
  bool seen = false;   // its pid file appeared
  bool gone = false;   // and went again: the server ended
  // No pid at first only means that the server is still starting; no pid after one was seen means
  // that it ended. The lambda then returns true to cut the wait short, so up alone does not mean
  // success.
  const bool up = wait_for(nullptr, nullptr, s.timeout, [&] {
    const bool runs = server_pid(side) != 0;
    gone = seen && !runs;
    seen = seen || runs;
    return gone || c.open(s.admin(side, 2));
  }, why, 100);
  if (up && !gone)
    return true;
  // wait_for returned true in this case and so left no reason.
  if (gone)
    why = "it ended";
  const std::string tail = log_tail(side.log_error.empty() ? output : side.log_error, 8);
  log_error("the server of " + side.data_dir + " did not come up (" + (seen ? why : "it did not start") + ")" +
            (c.error().empty() ? std::string() : ": " + c.error()) + (tail.empty() ? "" : "; its log ends:" + tail));
  return false;
}

// Asks over the connection first and turns to signals if the process stays. True means that the
// server found at the start no longer runs.
bool Mariadb_Standby::stop_server(const Mariadb_Settings& s, const Mariadb_Side& side)
{
  const long pid = server_pid(side);
  if (pid == 0)
    return true;
  Mariadb_Connection c;
  std::string why;
  // A failed connection is not reported: the loop below deals with a server that cannot be asked.
  if (c.open(s.admin(side, 5)) && !c.exec("SHUTDOWN"))
    log_warning("SHUTDOWN of " + side.address() + " failed: " + c.error());
  c.close();
  // A server that does not answer gets SIGTERM (a clean shutdown too), and
  // SIGKILL once the time is up.
  bool termed = false;
  const auto begun = Steady::now();
  const auto end = begun + std::chrono::seconds(s.timeout);
  // Compared with the first pid, so that a server started again meanwhile under another pid is
  // never signalled by this loop.
  while (server_pid(side) == pid)
    {
      // Both limits count from begun: with a timeout of 60, SIGTERM goes out after 10 s and
      // SIGKILL after 60 s.
      if (!termed && Steady::now() > begun + std::chrono::seconds(10))
        {
          kill(static_cast<pid_t>(pid), SIGTERM);
          termed = true;
        }
      if (Steady::now() > end)
        {
          kill(static_cast<pid_t>(pid), SIGKILL);
          log_warning("the server of " + side.data_dir + " did not stop in " + std::to_string(s.timeout) +
                      " s; killed it");
          // SIGKILL takes effect a moment later, so the process gets a short time to vanish before
          // the last look.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return server_pid(side) == 0;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  log_info("stopped the server of " + side.data_dir);
  return true;
}

bool Mariadb_Standby::connect(Mariadb_Connection& c, const Mariadb_Settings& s, const Mariadb_Side& side,
                              int seconds)
{
  std::string why;
  if (c.open(s.admin(side, seconds > 10 ? 10 : seconds)))
    return true;
  log_error("cannot connect to " + side.address() + " through " + side.socket + " as " + s.admin_user + ": " +
            c.error());
  return false;
}

// Waits up to ms for the server to be gone; 0 takes a single look. True fills why, false means
// that it still runs.
bool Mariadb_Standby::server_ended(const Mariadb_Side& side, const std::string& role, int ms, std::string& why)
{
  const auto end = Steady::now() + std::chrono::milliseconds(ms);
  while (server_pid(side) != 0)
    {
      if (Steady::now() >= end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  why = "the " + role + " at " + side.address() + " stopped: no server runs in " + side.data_dir;
  // Without a usable log-error the server's messages are in the output file that start_server
  // named.
  const std::string errors = log_errors(side.log_error.empty() ? side.data_dir + "/standby_server.out" : side.log_error);
  if (!errors.empty())
    why += "; the last errors of its log: " + errors;
  return true;
}

// A null side is not watched. A cancel is looked at first and is ignored once _past_no_return is
// set; a server that ended stops the wait even then.
bool Mariadb_Standby::stop_requested(const Mariadb_Side* primary, const Mariadb_Side* standby, std::string& why)
{
  if (!_past_no_return && cancel_requested())
    {
      why = "cancelled by the operator";
      return true;
    }
  if (primary != nullptr && server_pid(*primary) == 0)
    {
      why = "the primary at " + primary->address() + " does not answer: no server runs in " + primary->data_dir;
      return true;
    }
  if (standby != nullptr && server_ended(*standby, "standby", 0, why))
    return true;
  return false;
}

// done is tried before the stop check and the deadline, so a condition already met wins over both,
// and seconds = 0 still tries it once. False always comes with a reason in why; true leaves why
// alone.
bool Mariadb_Standby::wait_for(const Mariadb_Side* primary, const Mariadb_Side* standby, int seconds,
                               const std::function<bool()>& done, std::string& why, int interval_ms)
{
  const Steady::time_point end = Steady::now() + std::chrono::seconds(seconds);
  for (;;)
    {
      if (done())
        return true;
      if (stop_requested(primary, standby, why))
        return false;
      if (Steady::now() >= end)
        {
          why = "not within " + std::to_string(seconds) + " s";
          return false;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
}
