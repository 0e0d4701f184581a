#include "plugins/sqlite/sqlite_copy.h"

#include "plugins/sqlite/sqlite_database.h"

#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char* const TEMPORARY_INFIX = ".copy-";

std::string dir_of(const std::string& path)
{
  size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
  return path.substr(path.rfind('/') + 1);
}

// Also true for a path that exists but cannot be examined: when in doubt,
// the target is left alone.
bool has_content(const std::string& path)
{
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return errno != ENOENT;
  return !S_ISREG(st.st_mode) || st.st_size > 0;
}

std::string errno_text(const std::string& what)
{
  return what + ": " + std::strerror(errno);
}

} // namespace

Sqlite_Copy::Sqlite_Copy(const Options& options, Progress progress)
  : _options(options), _progress(std::move(progress)), _pages(0)
{
}

bool Sqlite_Copy::is_temporary_of(const std::string& name, const std::string& file_name)
{
  std::string prefix = "." + name + TEMPORARY_INFIX;
  return file_name.size() > prefix.size() && file_name.compare(0, prefix.size(), prefix) == 0;
}

bool Sqlite_Copy::run(const std::string& from, const std::string& to, const Guard& guard)
{
  _error.clear();
  _pages = 0;
  if (!target_free(to))
    return false;
  if (guard && !guard(std::string(), _error))
    return false;
  // Only one action of a standby runs at a time: a temporary copy onto this
  // file that exists now was left by a copy that a crash interrupted.
  sweep_temporaries(to);
  std::string tmp;
  if (!make_temporary(from, to, tmp))
    return false;
  if (!backup(from, tmp, to) || stopped(to) || (guard && !guard(tmp, _error)) || !replace(tmp, to))
    {
      discard(tmp);
      return false;
    }
  return true;
}

bool Sqlite_Copy::target_free(const std::string& to)
{
  // A journal or log with content beside the target belongs to the file
  // now there (a connection is writing it, or one crashed): the next opener
  // would apply it to our copy. Empty ones are what readers leave behind.
  for (const char* suffix : {"-journal", "-wal"})
    if (has_content(to + suffix))
      {
        _error = "standby " + to + " is in use or was not closed cleanly (" + to + suffix + " is not empty)";
        return false;
      }
  return true;
}

bool Sqlite_Copy::make_temporary(const std::string& from, const std::string& to, std::string& tmp)
{
  std::string tmpl = dir_of(to) + "/." + name_of(to) + TEMPORARY_INFIX + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());
  if (fd == -1)
    {
      _error = errno_text("cannot create a temporary copy in " + dir_of(to));
      return false;
    }
  tmp = buf.data();
  // The copy takes the permissions of the file it replaces, or of the
  // primary for a first copy (mkstemp makes it private to the owner).
  struct stat st;
  if (::stat(to.c_str(), &st) == 0 || ::stat(from.c_str(), &st) == 0)
    ::fchmod(fd, st.st_mode & 0666);
  ::close(fd);
  return true;
}

// Waits for a lock on the primary as the busy timeout would, in short
// sleeps, and gives up at once when the copy is to stop: a cancel must not
// wait for a writer that holds the primary for long.
int Sqlite_Copy::busy_wait(void* arg, int count)
{
  Sqlite_Copy* self = static_cast<Sqlite_Copy*>(arg);
  const int SLEEP_MS = 10;
  if ((self->_stop && self->_stop()) || static_cast<long long>(count) * SLEEP_MS >= self->_options.busy_timeout_ms)
    return 0;
  sqlite3_sleep(SLEEP_MS);
  return 1;
}

bool Sqlite_Copy::backup(const std::string& from, const std::string& tmp, const std::string& to)
{
  Sqlite_Database source;
  bool opened = source.open_readonly(from, _options.busy_timeout_ms);
  if (opened)
    sqlite3_busy_handler(source.handle(), &Sqlite_Copy::busy_wait, this);
  if (!opened || !source.check_header())
    {
      if (!stopped(to))
        _error = "cannot read primary " + source.error();
      return false;
    }
  Sqlite_Database copy;
  if (!copy.open_readwrite(tmp, _options.busy_timeout_ms))
    {
      _error = copy.error();
      return false;
    }

  sqlite3_backup* b = sqlite3_backup_init(copy.handle(), "main", source.handle(), "main");
  if (b == nullptr)
    {
      copy.fail("cannot start the copy");
      _error = copy.error();
      return false;
    }
  int rc;
  int restarts = 0;
  int last_remaining = -1;
  for (;;)
    {
      // Busy comes back once the connection's busy timeout has passed: the
      // source is locked by someone else for longer than we wait.
      if (stopped(to))
        {
          sqlite3_backup_finish(b);
          return false;
        }
      rc = sqlite3_backup_step(b, _options.step_pages);
      if (rc != SQLITE_OK && rc != SQLITE_DONE)
        break;
      int total = sqlite3_backup_pagecount(b);
      int remaining = sqlite3_backup_remaining(b);
      if (last_remaining >= 0 && remaining > last_remaining && ++restarts > MAX_RESTARTS)
        {
          sqlite3_backup_finish(b);
          _error = "the primary " + from + " changed too often during the copy";
          return false;
        }
      last_remaining = remaining;
      if (_progress && total > 0)
        _progress(static_cast<int>((static_cast<long long>(total - remaining) * 100) / total));
      if (rc == SQLITE_DONE)
        {
          _pages = total;
          break;
        }
    }
  int step_rc = rc;
  rc = sqlite3_backup_finish(b);
  if (step_rc != SQLITE_DONE && stopped(to))
    return false;
  if (step_rc != SQLITE_DONE || rc != SQLITE_OK)
    {
      int code = step_rc != SQLITE_DONE ? step_rc : rc;
      // The error may sit on either connection: name the one it concerns.
      if ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED)
        _error = "cannot read primary " + from + ": " + sqlite3_errstr(code);
      else
        _error = "cannot copy " + from + " to " + to + ": " + sqlite3_errstr(code);
      return false;
    }

  // The copy carries the primary's header, write-ahead-log mode included.
  // A standby in rollback-journal mode keeps no -wal for a later copy to
  // trip over; quick_check then reads every page of the new file.
  if (!copy.exec("PRAGMA journal_mode=DELETE") || !copy.quick_check())
    {
      _error = "the copy of " + from + " is not sound: " + copy.error();
      return false;
    }
  if (!copy.close())
    {
      _error = copy.error();
      return false;
    }
  return true;
}

bool Sqlite_Copy::stopped(const std::string& to)
{
  if (!_stop || !_stop())
    return false;
  _error = "cancelled; " + to + " is left as it was";
  return true;
}

bool Sqlite_Copy::replace(const std::string& tmp, const std::string& to)
{
  if (::rename(tmp.c_str(), to.c_str()) != 0)
    {
      _error = errno_text("cannot replace " + to);
      return false;
    }
  // An empty -wal left by a reader of the old file would put the new one in
  // write-ahead-log mode at its next open; it belongs to the old file.
  for (const char* suffix : {"-wal", "-shm"})
    ::unlink((to + suffix).c_str());
  // Make the rename itself durable; the file's content was synced by
  // SQLite when the copy committed.
  int dir = ::open(dir_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir != -1)
    {
      ::fsync(dir);
      ::close(dir);
    }
  return true;
}

void Sqlite_Copy::sweep_temporaries(const std::string& file)
{
  std::string dir = dir_of(file);
  std::string name = name_of(file);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return;
  while (struct dirent* e = ::readdir(d))
    if (is_temporary_of(name, e->d_name))
      ::unlink((dir + "/" + e->d_name).c_str());
  ::closedir(d);
}

void Sqlite_Copy::discard(const std::string& tmp)
{
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    ::unlink((tmp + suffix).c_str());
}
