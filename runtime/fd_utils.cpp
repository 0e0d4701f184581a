/*
 * Sets FD_CLOEXEC by reading the descriptor's flags first, so the other flags survive the write
 * back.
 */
#include "runtime/fd_utils.h"

#include <fcntl.h>

#include <cerrno>

int enable_fd_cloexec(ACE_HANDLE fd) {
  if (fd == ACE_INVALID_HANDLE) {
    errno = EBADF;
    return -1;
  }
  int flags = fcntl(fd, F_GETFD);
  if (flags == -1) return -1;
  if (flags & FD_CLOEXEC) return 0;
  return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1 ? -1 : 0;
}
