#ifndef TESTS_SUPPORT_HOST_CLIENT_H
#define TESTS_SUPPORT_HOST_CLIENT_H

// An HTTP client of the host daemon a test started.

#include "tests/support/host_process.h"

#include <httplib.h>

// A client of host's loopback port that waits up to a minute for a reply.
inline httplib::Client host_client(const Host_Process& host)
{
  httplib::Client c("127.0.0.1", host.port());
  c.set_read_timeout(60, 0);
  return c;
}

#endif
