#ifndef TESTS_SUPPORT_HOST_HOSTILE_FIXTURE_H
#define TESTS_SUPPORT_HOST_HOSTILE_FIXTURE_H

// A real standby-host for tests of hostile and heavy traffic: a process
// that may open a thousand sockets and survive writes to closed ones, and a
// well-behaved client beside the hostile ones.

#include "tests/support/host_client.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <string>
#include <vector>

const char ID_A[] = "0a000000-0000-4000-8000-00000000000a";
const char ID_B[] = "0b000000-0000-4000-8000-00000000000b";

inline std::string nested(size_t depth)
{
  return std::string(depth, '[') + std::string(depth, ']');
}

class Host_Hostile_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The daemon may stop reading and close while a test still writes.
    ::signal(SIGPIPE, SIG_IGN);
    // A thousand client sockets of our own.
    struct rlimit nofile;
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max)
      {
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
      }
  }

  void start(const std::vector<std::string>& extra = {})
  {
    ASSERT_TRUE(_dir.ok());
    ASSERT_TRUE(_host.start(extra)) << _host.stderr_text() << _host.log();
  }

  httplib::Client client() const { return host_client(_host); }

  // A well-behaved client's call; the reply object, null when none came.
  nlohmann::json call(const std::string& method, const nlohmann::json& params, const httplib::Headers& headers = {})
  {
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    httplib::Result res = client().Post("/jsonrpc", headers, req.dump(), "application/json");
    if (!res || res->status != 200)
      return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  bool healthy()
  {
    httplib::Result h = client().Get("/healthz");
    return h && h->status == 200;
  }

  Temp_Dir _dir{"host_hostile_test"};
  Host_Process _host{_dir.path()};
};

#endif
