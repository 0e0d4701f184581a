// Many clients at once calling control, submit and list methods on a few
// standbys of standby-host while their actions run: every call is answered
// with a well-formed reply, nothing deadlocks (the run ends, and the daemon
// still stops cleanly) and nothing crashes.

#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

const int CLIENTS = 8;
const int CALLS = 40;
const int IDS = 3;

const char* const METHODS[] = {"standby.sync", "standby.cancel", "standby.enable", "standby.disable",
                               "standby.list", "standby.submit", "standby.open_readonly", "standby.list"};

std::string id_of(int k) { return "busy-" + std::to_string(k); }

// One reply object for the call with this id: JSON-RPC 2.0, the id echoed,
// a result or an error with an integer code.
bool well_formed(const nlohmann::json& m, long id)
{
  if (!m.is_object() || m.value("jsonrpc", "") != "2.0" || m.value("id", -1L) != id)
    return false;
  if (m.contains("result") == m.contains("error"))
    return false;
  return !m.contains("error") || (m["error"].is_object() && m["error"]["code"].is_number_integer());
}

class Host_Call_Storm_Test : public ::testing::Test {
protected:
  nlohmann::json request(int k, int n, long id)
  {
    const std::string method = METHODS[(k + n) % (sizeof METHODS / sizeof METHODS[0])];
    const std::string sid = id_of((k * 7 + n) % IDS);
    nlohmann::json params = sid;
    if (method == "standby.submit") {
      nlohmann::json d = host_def(sid);
      d["name"] = "client " + std::to_string(k) + " call " + std::to_string(n);
      params = d;
    }
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  }

  Temp_Dir _dir{"host_call_storm_test"};
  Host_Process _host{_dir.path()};
};

TEST_F(Host_Call_Storm_Test, every_call_gets_a_well_formed_reply_and_the_daemon_stops_cleanly)
{
  ASSERT_TRUE(_dir.ok());
  ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();
  {
    httplib::Client c("127.0.0.1", _host.port());
    for (int k = 0; k < IDS; ++k) {
      nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.submit"}, {"params", host_def(id_of(k))}};
      httplib::Result res = c.Post("/jsonrpc", req.dump(), "application/json");
      ASSERT_TRUE(res && res->status == 200) << _host.log();
    }
  }

  std::atomic<int> bad{0};
  std::vector<std::string> first_bad(CLIENTS);
  std::vector<std::thread> clients;
  for (int k = 0; k < CLIENTS; ++k)
    clients.emplace_back([&, k] {
      httplib::Client c("127.0.0.1", _host.port());
      c.set_keep_alive(true);
      c.set_read_timeout(60);
      for (int n = 0; n < CALLS; ++n) {
        const long id = k * 1000 + n;
        // Every fifth call is a batch of two.
        const bool batch = n % 5 == 4;
        nlohmann::json body = batch ? nlohmann::json::array({request(k, n, id), request(k, n + 1, id + 500)})
                                    : request(k, n, id);
        httplib::Result res = c.Post("/jsonrpc", body.dump(), "application/json");
        bool ok = res && res->status == 200;
        nlohmann::json reply = ok ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
        if (ok && batch) {
          ok = reply.is_array() && reply.size() == 2;
          for (const nlohmann::json& m : ok ? reply : nlohmann::json::array())
            ok = ok && (well_formed(m, id) || well_formed(m, id + 500));
        } else if (ok) {
          ok = well_formed(reply, id);
        }
        if (!ok && bad++ == 0)
          first_bad[static_cast<size_t>(k)] = body.dump() + " -> " + (res ? res->body : "no reply");
      }
    });
  for (std::thread& t : clients)
    t.join();
  EXPECT_EQ(0, bad.load());
  for (const std::string& s : first_bad)
    if (!s.empty())
      ADD_FAILURE() << s;

  // Still serving, and it stops cleanly: no call left anything stuck.
  httplib::Client c("127.0.0.1", _host.port());
  httplib::Result health = c.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(200, health->status);
  EXPECT_EQ(0, _host.stop(SIGTERM)) << _host.log();
}

}  // namespace
