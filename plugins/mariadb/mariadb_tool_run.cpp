// A database server started detached: it outlives the daemon, unlike a
// tool.
#include "plugins/mariadb/mariadb_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

void close_fd(int& fd)
{
  if (fd >= 0)
    {
      ::close(fd);
      fd = -1;
    }
}

}  // namespace

bool Mariadb_Tool::start_detached(const std::string& output, std::string& why)
{
  if (!has_program())
    {
      why = "no program to run";
      return false;
    }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Opened before the fork, as the daemon, in a directory the user owns:
  // never through a link, never a FIFO, and only a file of the user's (or
  // the one just made), since it is handed to the user below.
  int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (null_fd < 0 || out_fd < 0)
    {
      why = "cannot open " + output + ": " + std::strerror(errno);
      close_fd(null_fd);
      close_fd(out_fd);
      return false;
    }
  struct stat st;
  if (fstat(out_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_uid != user().uid && st.st_uid != geteuid()))
    {
      why = "refused " + output + ": not a regular file of " + user().name + " with one link";
      close_fd(null_fd);
      close_fd(out_fd);
      return false;
    }
  const int fl = fcntl(out_fd, F_GETFL);
  if (fl != -1)
    fcntl(out_fd, F_SETFL, fl & ~O_NONBLOCK);
  if (fchown(out_fd, user().uid, user().gid) != 0 && geteuid() == 0)
    {
      why = "cannot hand " + output + " to " + user().name + ": " + std::strerror(errno);
      close_fd(null_fd);
      close_fd(out_fd);
      return false;
    }
  int exec_errno = 0;
  const pid_t pid = spawn(null_fd, out_fd, out_fd, true, exec_errno);
  close_fd(null_fd);
  close_fd(out_fd);
  if (pid > 0)
    {
      // The intermediate child exits at once; the server is its child.
      int ws = 0;
      while (waitpid(pid, &ws, 0) < 0 && errno == EINTR)
        ;
    }
  if (pid < 0 || exec_errno != 0)
    {
      why = text() + " cannot be started: " + std::strerror(exec_errno);
      return false;
    }
  return true;
}
