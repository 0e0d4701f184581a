#ifndef RUNTIME_FD_UTILS_H
#define RUNTIME_FD_UTILS_H

#include "runtime/runtime_export.h"

#include <ace/os_include/os_fcntl.h>

// Marks fd close-on-exec so children spawned by the host do not inherit it.
// 0, or -1 with errno set.
RUNTIME_EXPORT int enable_fd_cloexec(ACE_HANDLE fd);

#endif
