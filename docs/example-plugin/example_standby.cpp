#include "example_standby.h"

#include "contracts/clock.h"
#include "contracts/job_event_manager.h"
#include "standby/standby_outcome.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace {

const long long DEFAULT_CHUNK_KB = 64;

// A file descriptor closed on every path.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd()
  {
    if (fd >= 0)
      ::close(fd);
  }
};

std::string error_text(const std::string& what, const std::string& path)
{
  return what + " " + path + ": " + std::strerror(errno);
}

bool write_all(int fd, const char* data, size_t size)
{
  while (size > 0)
    {
      ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
  return true;
}

} // namespace

Example_Standby::Example_Standby(Standby_Def_var def, const Example_Settings& settings)
  : Standby(def, false), _settings(settings), _percent(0), _copied_bytes(-1), _last_copy(0)
{
  // The copy knows how far it is: no estimated ticks from the module.
  _report_progress = false;
}

Example_Standby::~Example_Standby()
{
  close();
}

// ---------------------------------------------------------------------------
// Hooks: each runs on the module's hook thread while the action holds the
// standby's lock, and says how it ended through _action_result (and fail()).

bool Example_Standby::create_i()
{
  return run("create", &Example_Standby::create_step);
}

bool Example_Standby::sync_i()
{
  return run("sync", &Example_Standby::sync_step);
}

bool Example_Standby::switch_i()
{
  return run("switch", &Example_Standby::switch_step);
}

bool Example_Standby::activate_i()
{
  return run("activate", &Example_Standby::activate_step);
}

bool Example_Standby::open_readonly_i()
{
  // Starts with whatever the previous action left in _action_result: run()
  // sets it either way.
  return run("open read-only", &Example_Standby::open_readonly_step);
}

bool Example_Standby::remove_i()
{
  // An example deletes no file: both stay where they are.
  return _action_result = true;
}

bool Example_Standby::info_i(nlohmann::json& info)
{
  // Called without the standby's lock (and with it, from enable and
  // disable): reads only what its own leaf lock guards, never waits.
  Standby_Def_var d = def();
  nlohmann::json mine = nlohmann::json::object();
  if (d)
    {
      mine["source_file"] = d->source().data_dir + "/" + d->source().name;
      mine["target_file"] = d->target().data_dir + "/" + d->target().name;
    }
  std::lock_guard<std::mutex> guard(_info_lock);
  if (_copied_bytes >= 0)
    {
      mine["copied_bytes"] = _copied_bytes;
      mine["last_copy"] = utc_time_text(_last_copy);
    }
  info["example"] = std::move(mine);
  return true;
}

bool Example_Standby::enable_i()
{
  return true;   // the module arms the schedule
}

bool Example_Standby::disable_i()
{
  return true;
}

bool Example_Standby::clean_up_i()
{
  // The manager's removal of the standby: nothing of ours to delete. Not an
  // action: _action_result is left alone.
  return true;
}

// ---------------------------------------------------------------------------
// Steps: each returns false with the reason in why, having changed nothing.

bool Example_Standby::create_step(const Files& f, std::string& why)
{
  struct stat st;
  if (::lstat(f.target.c_str(), &st) == 0)
    {
      why = "target " + f.target + " exists: this standby did not make it (remove it, or name another file)";
      return false;
    }
  if (!copy(f.source, f.target, why))
    return false;
  set_role(Role_Primary, Role_Standby);
  return true;
}

bool Example_Standby::sync_step(const Files& f, std::string& why)
{
  return roles_are(Role_Primary, Role_Standby, why) && copy(f.source, f.target, why);
}

bool Example_Standby::switch_step(const Files& f, std::string& why)
{
  // A last sync, then the target takes over.
  if (!roles_are(Role_Primary, Role_Standby, why) || !copy(f.source, f.target, why))
    return false;
  set_role(Role_Standby, Role_Primary);
  return true;
}

bool Example_Standby::activate_step(const Files& f, std::string& why)
{
  // The standby (the source since a switch) catches up, then takes over.
  if (!roles_are(Role_Standby, Role_Primary, why) || !copy(f.target, f.source, why))
    return false;
  set_role(Role_Primary, Role_Standby);
  return true;
}

bool Example_Standby::open_readonly_step(const Files& f, std::string& why)
{
  Fd in(::open(f.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0)
    {
      why = error_text("cannot open standby", f.source);
      return false;
    }
  _standby_db_status = "opened read-only, " + std::to_string(static_cast<long long>(st.st_size)) + " bytes";
  return true;
}

// ---------------------------------------------------------------------------
// Helpers

bool Example_Standby::run(const char* action, bool (Example_Standby::*step)(const Files&, std::string&))
{
  std::string why;
  bool ok = false;
  try
    {
      Files f;
      ok = files(f, why) && (this->*step)(f, why);
    }
  catch (const std::exception& e)
    {
      // No exception may leave a hook.
      why = e.what();
      ok = false;
    }
  if (ok)
    return _action_result = true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C failed: %C\n"), def_id().c_str(), action, why.c_str()));
  fail(why.empty() ? std::string(action) + " failed" : why);
  return false;
}

bool Example_Standby::check_name(const std::string& name, std::string& why)
{
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos)
    return true;
  why = "'" + name + "' is not a plain file name";
  return false;
}

bool Example_Standby::check_dir(const Example_Settings& settings, const std::string& data_dir, std::string& why)
{
  // A clean absolute path: no "." or ".." parts that could lead elsewhere.
  const std::string dir = data_dir.size() > 1 && data_dir.back() == '/' ? data_dir.substr(0, data_dir.size() - 1)
                                                                        : data_dir;
  const std::string wrapped = dir + "/";
  if (dir.empty() || dir[0] != '/' || wrapped.find("/./") != std::string::npos ||
      wrapped.find("/../") != std::string::npos || wrapped.find("//") != std::string::npos)
    {
      why = "'" + data_dir + "' is not a clean absolute directory";
      return false;
    }
  for (const std::string& allowed : settings.allowed_dirs)
    if (dir == allowed || wrapped.compare(0, allowed.size() + 1, allowed + "/") == 0)
      return true;
  why = "'" + data_dir + "' is not below a directory the plug-in allows (--allow-dir)";
  return false;
}

bool Example_Standby::resolve(const Example_Settings& settings, const std::string& data_dir,
                              const std::string& name, std::string& path, std::string& why)
{
  if (!check_dir(settings, data_dir, why) || !check_name(name, why))
    return false;
  // What the directory really is: a symbolic link below an allowed
  // directory must not lead out of it.
  char real[PATH_MAX];
  if (::realpath(data_dir.c_str(), real) == nullptr)
    {
      why = error_text("cannot resolve", data_dir);
      return false;
    }
  if (!check_dir(settings, real, why))
    {
      why = "'" + data_dir + "' leads to " + real + ", which is not below a directory the plug-in allows";
      return false;
    }
  path = std::string(real) + (real[1] != '\0' ? "/" : "") + name;
  return true;
}

bool Example_Standby::files(Files& f, std::string& why) const
{
  Standby_Def_var d = def();
  if (!d)
    {
      why = "no definition";
      return false;
    }
  return resolve(_settings, d->source().data_dir, d->source().name, f.source, why) &&
         resolve(_settings, d->target().data_dir, d->target().name, f.target, why);
}

bool Example_Standby::roles_are(Role source, Role target, std::string& why) const
{
  const Standby_Activity* act = activity();
  Role s = act != nullptr ? record_load(act->source) : Role_None;
  Role t = act != nullptr ? record_load(act->target) : Role_None;
  if (s == source && t == target)
    return true;
  why = std::string("the roles are ") + role_desc(s) + "/" + role_desc(t) + ", expected " + role_desc(source) + "/" +
        role_desc(target);
  return false;
}

bool Example_Standby::copy(const std::string& from, const std::string& to, std::string& why)
{
  // Options are read at each action: an update may have changed them. A
  // definition whose options cannot be built (no memory) is refused, not
  // run with defaults.
  Standby_Def_var d = def();
  const nlohmann::json* options = d ? d->find_options() : nullptr;
  if (options == nullptr)
    {
      why = "the definition's options cannot be read";
      return false;
    }
  long long kb = DEFAULT_CHUNK_KB;
  auto it = options->find("chunk_kb");
  if (it != options->end())
    {
      // Checked at submit; a file edited by hand is not.
      if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > MAX_CHUNK_KB)
        {
          why = "option chunk_kb must be an integer from 1 to " + std::to_string(MAX_CHUNK_KB);
          return false;
        }
      kb = it->get<long long>();
    }
  std::vector<char> buf(static_cast<size_t>(kb) * 1024);

  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0)
    {
      why = error_text("cannot open", from);
      return false;
    }
  if (!S_ISREG(st.st_mode))
    {
      why = from + " is not a regular file";
      return false;
    }
  const std::string tmp = to + ".example-tmp";
  ::unlink(tmp.c_str());   // left by a copy that was cut short
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (out.fd < 0)
    {
      why = error_text("cannot create", tmp);
      return false;
    }
  _percent = 0;
  long long done = 0;
  bool ok = true;
  for (;;)
    {
      // Asked between steps: a cancel (or the daemon stopping) ends the
      // copy soon, and the failure is then reported as cancelled.
      if (cancel_requested())
        {
          why = "cancelled after " + std::to_string(done) + " bytes";
          ok = false;
          break;
        }
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        {
          why = error_text("cannot read", from);
          ok = false;
          break;
        }
      if (n == 0)
        break;
      if (!write_all(out.fd, buf.data(), static_cast<size_t>(n)))
        {
          why = error_text("cannot write", tmp);
          ok = false;
          break;
        }
      done += n;
      if (st.st_size > 0)
        progress(static_cast<int>(done * 100 / st.st_size));
    }
  // Complete on disk before it replaces the target.
  if (ok && ::fsync(out.fd) != 0)
    {
      why = error_text("cannot sync", tmp);
      ok = false;
    }
  if (ok && ::rename(tmp.c_str(), to.c_str()) != 0)
    {
      why = error_text("cannot replace", to);
      ok = false;
    }
  if (!ok)
    {
      ::unlink(tmp.c_str());
      return false;
    }
  const std::string dir = to.substr(0, to.rfind('/'));
  Fd d_fd(::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d_fd.fd >= 0)
    ::fsync(d_fd.fd);
  std::lock_guard<std::mutex> guard(_info_lock);
  _copied_bytes = done;
  _last_copy = Clock::instance()->now();
  return true;
}

void Example_Standby::progress(int percent)
{
  // 0..99 while the action runs; the module's report says when it ended.
  if (percent > 99)
    percent = 99;
  if (percent <= _percent)
    return;
  _percent = percent;
  Standby_Activity* act = activity();
  if (act != nullptr)
    record_store(act->progress, static_cast<ACE_INT32>(percent));
  // _job_def may be read here: the running action holds the standby's lock.
  Job_Progress_Event* ev = new (std::nothrow) Job_Progress_Event(_job_def, _job_state.load(), percent);
  if (ev != nullptr)
    Job_Event_Manager::instance()->putq(ev);   // best effort
}
