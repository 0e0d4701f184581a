// standby.events long polls of standby-host: a waiting call holds no worker,
// so however many wait, a call with timeout 0 is answered at once, and an
// event answers every wait for it.

#include "tests/support/host_client.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

namespace {

const char ID[] = "0e000000-0000-4000-8000-00000000000e";

nlohmann::json events(const Host_Process& host, const nlohmann::json& params)
{
  httplib::Client c = host_client(host);
  const std::string body =
    nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.events"}, {"params", params}}.dump();
  httplib::Result res = c.Post("/jsonrpc", body, "application/json");
  if (!res || res->status != 200)
    return nullptr;
  nlohmann::json reply = nlohmann::json::parse(res->body, nullptr, false);
  return reply.is_object() ? reply.value("result", nlohmann::json()) : nlohmann::json();
}

TEST(Host_Events_Wait, WaitsHoldNoWorkerAndAnEventAnswersThemAll)
{
  Temp_Dir dir("host_events_wait_test");
  ASSERT_TRUE(dir.ok());
  Host_Process host(dir.path());
  // Each kept wait is logged at debug priority with the count kept.
  ASSERT_TRUE(host.start({"--log-level", "debug"})) << host.stderr_text() << host.log();
  const std::string file = host.path("def.json");
  ASSERT_TRUE(write_file(file, host_def(ID).dump()));
  ASSERT_EQ(0, host.ctl({"submit", file}).status);
  ASSERT_TRUE(eventually([&] { return host.state_of(ID) == "idle"; }));
  const nlohmann::json start = events(host, {{"id", ID}});
  ASSERT_TRUE(start.is_object());
  const nlohmann::json cursor = start["cursor"];

  // More than the sixteen workers the waits once took.
  const int WAITING = 40;
  std::vector<nlohmann::json> pages(WAITING);
  std::vector<std::thread> waiters;
  for (int i = 0; i < WAITING; ++i)
    waiters.emplace_back([&, i] { pages[static_cast<size_t>(i)] = events(host, {{"cursor", cursor}, {"timeout", 60}, {"id", ID}}); });
  const bool kept = eventually([&] { return host.log().find("standby.events: 40 waits kept") != std::string::npos; });
  EXPECT_TRUE(kept) << host.log();

  // Answered now, not once a waiting call let a worker go.
  const nlohmann::json now = events(host, {{"cursor", cursor}, {"timeout", 0}, {"id", ID}});
  ASSERT_TRUE(now.is_object()) << "no answer to a call with timeout 0";
  EXPECT_TRUE(now["events"].empty()) << now.dump();
  EXPECT_EQ(cursor, now["cursor"]);

  // The next event of the standby answers every wait.
  ASSERT_EQ(0, host.ctl({"disable", ID}).status);
  for (std::thread& t : waiters)
    t.join();
  for (const nlohmann::json& page : pages)
    {
      ASSERT_TRUE(page.is_object());
      ASSERT_FALSE(page["events"].empty()) << page.dump();
      EXPECT_EQ(ID, page["events"][0].value("id", std::string())) << page.dump();
    }
  EXPECT_EQ(0, host.stop());
}

}  // namespace
