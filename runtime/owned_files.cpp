/*
 * Opens, vets, replaces and deletes files, refusing those whose type, owner, links or permission
 * bits do not fit. The openers work on the descriptor: they open first, then judge with fstat, so
 * the file checked is the file returned. The directory and path checks work by name, climbing from
 * a resolved path to the root. Replacing a file builds on the owned-file opener for its temporary
 * file, and both replacing and removing end by flushing the parent directory. Failures come back
 * as -1 or false, mostly with a sentence in why, built from errno or from the owner and mode
 * found.
 */
#include "runtime/owned_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// "nobody (uid 65534)", or "uid 1234" for a user without a name.
std::string user_text(uid_t uid)
{
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[1024];
  const std::string id = "uid " + std::to_string(uid);
  // An unknown uid leaves found null with a zero return, and an entry too big for buf gives an
  // error; both fall back to the bare number.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name != nullptr)
    return std::string(found->pw_name) + " (" + id + ")";
  return id;
}

// Keeps the permission, set-id and sticky bits and drops the file type: 0100644 gives "0644",
// 041777 gives "1777".
std::string mode_text(mode_t mode)
{
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Common exit for refusals; fd is -1 when nothing was opened. errno is set last because close()
// may change it, and callers return the -1 directly.
int refuse(int fd, std::string* why, const std::string& text)
{
  if (fd >= 0)
    ::close(fd);
  if (why != nullptr)
    *why = text;
  errno = EPERM;
  return -1;
}

// Clears O_NONBLOCK (asked only so that a FIFO cannot hold the open).
bool make_blocking(int fd)
{
  const int fl = ::fcntl(fd, F_GETFL);
  return fl != -1 && ((fl & O_NONBLOCK) == 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0);
}

bool trusted_owner(uid_t uid)
{
  return uid == 0 || uid == ::geteuid();
}

// Works by name only: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string parent_of(const std::string& path)
{
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool resolved(const std::string& path, std::string& out, std::string& why)
{
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    {
      why = path + ": " + std::strerror(errno);
      return false;
    }
  out = buf;
  return true;
}

}  // namespace

int open_owned_file_at(int dir_fd, const char* name, int flags, mode_t mode, std::string* why)
{
  if (name == nullptr || name[0] == '\0')
    {
      errno = ENOENT;
      return -1;
    }
  const bool create = (flags & O_CREAT) != 0;
  const bool exclusive = (flags & O_EXCL) != 0;
  const bool truncate = (flags & O_TRUNC) != 0;
  // The three creation flags are taken out here and handled separately below: creation is tried on
  // its own first, and truncation waits until the file has passed its checks.
  const int base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = -1;
  // A file removed between the exclusive create and the open of what was
  // there is looked at again, a few times.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt)
    {
      if (create)
        {
          // With O_EXCL this succeeds only if the name did not exist, so a link already there,
          // even a dangling one, gives EEXIST instead of being followed. Unless the caller asked
          // for O_EXCL, the plain open below then takes what is there.
          fd = ::openat(dir_fd, name, base | O_CREAT | O_EXCL, mode);
          if (fd >= 0)
            break;
          if (errno != EEXIST || exclusive)
            return -1;
        }
      fd = ::openat(dir_fd, name, base);
      if (fd >= 0)
        break;
      if (errno == ELOOP)
        return refuse(-1, why, std::string(name) + " is a symbolic link");
      if (!create || errno != ENOENT)
        return -1;
    }
  if (fd < 0)
    return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0)
    {
      // close() may overwrite errno, so the cause is kept across it.
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
  if (!S_ISREG(st.st_mode))
    return refuse(fd, why, std::string(name) + " is not a regular file");
  if (st.st_uid != ::geteuid())
    return refuse(fd, why, std::string(name) + " is owned by " + user_text(st.st_uid) + ", not " +
                               user_text(::geteuid()));
  // A count above one means the same file is also reachable under another name; zero means it was
  // unlinked after the open.
  if (st.st_nlink != 1)
    return refuse(fd, why, std::string(name) + " has " + std::to_string(st.st_nlink) + " links");
  if (!make_blocking(fd) || (truncate && ::ftruncate(fd, 0) != 0))
    {
      const int e = errno;
      ::close(fd);
      errno = e;
      return -1;
    }
  return fd;
}

int open_owned_file(const char* path, int flags, mode_t mode, std::string* why)
{
  return open_owned_file_at(AT_FDCWD, path, flags, mode, why);
}

bool check_owned_dir(const std::string& path, std::string& why)
{
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    {
      why = path + ": " + std::strerror(errno);
      return false;
    }
  // Each failing branch only sets why and falls through to the final return false; the last else
  // is the one way to succeed.
  if (S_ISLNK(st.st_mode))
    why = path + " is a symbolic link";
  else if (!S_ISDIR(st.st_mode))
    why = path + " is not a directory";
  else if (st.st_uid != ::geteuid())
    why = path + " is owned by " + user_text(st.st_uid) + ", not " + user_text(::geteuid());
  else if ((st.st_mode & 022) != 0)
    why = path + " is writable by group or others (mode " + mode_text(st.st_mode) + ")";
  else
    return true;
  return false;
}

bool check_trusted_dirs(const std::string& dir, std::string& why)
{
  std::string at;
  // Once links are resolved, cutting the last component by name gives the real parent, so the
  // climb visits the directories that actually hold the target.
  if (!resolved(dir, at, why))
    return false;
  for (;;)
    {
      struct stat st;
      if (::stat(at.c_str(), &st) != 0)
        {
          why = at + ": " + std::strerror(errno);
          return false;
        }
      if (!trusted_owner(st.st_uid))
        {
          why = at + " is owned by " + user_text(st.st_uid) + ", not by root or this daemon's user";
          return false;
        }
      // A root-owned directory with mode 1777 passes, while one with mode 0775 is refused for its
      // group write bit.
      const bool shared_tmp = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
      if ((st.st_mode & 022) != 0 && !shared_tmp)
        {
          why = at + " is writable by group or others (mode " + mode_text(st.st_mode) + ")";
          return false;
        }
      // For "/a/b" the loop checks "/a/b", "/a" and then "/"; the root is itself checked before
      // success is returned.
      if (at == "/")
        return true;
      at = parent_of(at);
    }
}

bool check_trusted_path(const std::string& path, std::string& why)
{
  std::string file;
  if (!resolved(path, file, why))
    return false;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0)
    {
      why = file + ": " + std::strerror(errno);
      return false;
    }
  // When resolving changed the path, the message shows both the name given and the file it leads
  // to.
  const std::string named = file == path ? path : path + " (" + file + ")";
  if (!trusted_owner(st.st_uid))
    {
      why = named + " is owned by " + user_text(st.st_uid) + ", not by root or this daemon's user";
      return false;
    }
  if ((st.st_mode & 022) != 0)
    {
      why = named + " is writable by group or others (mode " + mode_text(st.st_mode) + ")";
      return false;
    }
  return check_trusted_dirs(parent_of(file), why);
}

// Unlike the owned-file opener this follows symbolic links; the checks apply to the file reached.
// Without secret, owner and mode are not looked at.
int open_regular_file(const std::string& path, bool secret, std::string& why)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    {
      why = path + ": " + std::strerror(errno);
      return -1;
    }
  struct stat st;
  if (::fstat(fd, &st) != 0)
    why = path + ": " + std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = path + " is not a regular file";
  else if (secret && !trusted_owner(st.st_uid))
    why = path + " is owned by " + user_text(st.st_uid) + ", not by root or this daemon's user";
  else if (secret && (st.st_mode & 077) != 0)
    why = path + " is open to group or others (mode " + mode_text(st.st_mode) + "; chmod 600 it)";
  else if (!make_blocking(fd))
    why = path + ": " + std::strerror(errno);
  else
    return fd;
  ::close(fd);
  // Whatever failed after the open, the caller sees EPERM; the underlying cause is in why.
  errno = EPERM;
  return -1;
}

bool check_regular_file(const std::string& path, bool secret, std::string& why)
{
  const int fd = open_regular_file(path, secret, why);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

namespace {

// Absolute and without ".", ".." or repeated slashes, by name only.
std::string normal_path(const std::string& path)
{
  std::string full = path;
  if (full.empty() || full[0] != '/')
    {
      char cwd[PATH_MAX];
      full = std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/") + "/" + path;
    }
  std::string out;
  size_t at = 0;
  while (at <= full.size())
    {
      size_t next = full.find('/', at);
      if (next == std::string::npos)
        next = full.size();
      const std::string part = full.substr(at, next - at);
      if (part == "..")
        {
          // ".." drops the last component kept so far, and at the root it drops nothing:
          // "/a/./b//../c" becomes "/a/c", and "/../x" becomes "/x".
          const size_t slash = out.rfind('/');
          out.erase(slash == std::string::npos ? 0 : slash);
        }
      else if (!part.empty() && part != ".")
        out += "/" + part;
      at = next + 1;
    }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

bool path_under(const std::string& path, const std::string& dir)
{
  const std::string p = normal_path(path);
  const std::string d = normal_path(dir);
  // The root needs its own case: it already ends in the slash that the test below expects right
  // after the prefix.
  if (d == "/")
    return true;
  // The slash after the prefix keeps siblings apart: "/var/lib2/x" is not under "/var/lib", but
  // "/var/lib/x" is.
  return p == d || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/');
}

namespace {

std::string errno_said(const std::string& what)
{
  return what + ": " + std::strerror(errno);
}

// Flushes the directory holding path, so that a rename or unlink in it
// survives a crash.
bool sync_parent_dir(const std::string& path, std::string& why)
{
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool ok = fd >= 0 && fsync(fd) == 0;
  // The message is built before close(), which could change errno.
  if (!ok)
    why = errno_said("cannot flush " + dir);
  if (fd >= 0)
    close(fd);
  return ok;
}

}  // namespace

// The order matters: the data is flushed before the rename, so the new name cannot reach the disk
// ahead of its content, and the directory is flushed after it. If only that last flush fails, the
// result is false although path already holds the new text.
bool replace_owned_file(const std::string& path, const std::string& text, std::string& why)
{
  const std::string tmp = path + ".tmp";
  // Never written through a link planted as the temporary file.
  std::string refusal;
  // The mode counts only when the file is created, and the umask reduces it; a leftover temporary
  // file that passes the checks is emptied and reused with the mode it has.
  const int fd = open_owned_file(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640, &refusal);
  if (fd < 0)
    {
      why = refusal.empty() ? errno_said("cannot create " + tmp) : "refused " + tmp + ": " + refusal;
      return false;
    }
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size())
    {
      // A write may take only part of the text, so done marks where the next one resumes. An
      // interrupted call is retried, and a return of zero ends the loop as a failure.
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      ok = n > 0;
      if (ok)
        done += static_cast<size_t>(n);
    }
  if (!ok)
    why = errno_said("cannot write " + tmp);
  else if (fsync(fd) != 0)
    {
      why = errno_said("cannot flush " + tmp);
      ok = false;
    }
  close(fd);
  if (ok && rename(tmp.c_str(), path.c_str()) != 0)
    {
      why = errno_said("cannot rename " + tmp);
      ok = false;
    }
  if (!ok)
    {
      unlink(tmp.c_str());
      return false;
    }
  return sync_parent_dir(path, why);
}

bool remove_owned_file(const std::string& path, std::string& why)
{
  if (unlink(path.c_str()) != 0)
    {
      // Nothing was removed by this call, so it succeeds without flushing the directory.
      if (errno == ENOENT)
        return true;
      why = errno_said("cannot remove " + path);
      return false;
    }
  return sync_parent_dir(path, why);
}
