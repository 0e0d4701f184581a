// standby-host killed with SIGKILL while clients submit, sync, enable and
// disable: after every kill each definition file reads back whole and each
// standby restores. Bounded: a few rounds, each killed once a set number of
// calls has been answered, so the moment varies but the run's length does
// not depend on it.

#include "standby/standby_def.h"
#include "standby/standby_def_reader.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const int ROUNDS = 4;
const int CLIENTS = 4;
const int IDS = 6;

std::string id_of(int k) { return "storm-" + std::to_string(k); }

class Host_Kill_Storm_Test : public ::testing::Test {
protected:
  std::string defs_dir() const { return _host.path("root") + "/var/opt/marvane/orvest/standby/standby"; }

  nlohmann::json call(httplib::Client& c, const std::string& method, const nlohmann::json& params, int id)
  {
    nlohmann::json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    httplib::Result res = c.Post("/jsonrpc", req.dump(), "application/json");
    if (!res || res->status != 200)
      return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // Client k's n-th call: a mix over the few ids, updates included.
  void storm_call(httplib::Client& c, int k, int n)
  {
    const std::string id = id_of((k + n) % IDS);
    switch (n % 5) {
    case 0: {
      nlohmann::json d = host_def(id);
      d["name"] = "round " + std::to_string(n);
      d["options"] = {{"padding", std::string(static_cast<size_t>(200 + 37 * n), 'x')}};
      call(c, "standby.submit", d, n);
      break;
    }
    case 1:
      call(c, "standby.sync", id, n);
      break;
    case 2:
      call(c, "standby.disable", id, n);
      break;
    case 3:
      call(c, "standby.enable", id, n);
      break;
    default:
      call(c, "standby.list", id, n);
      break;
    }
  }

  // Every definition file reads back whole; returns the ids found.
  std::set<std::string> check_files()
  {
    std::set<std::string> ids;
    for (const fs::directory_entry& e : fs::directory_iterator(defs_dir())) {
      const std::string name = e.path().filename().string();
      if (Standby_Def::is_temporary_file_name(name.c_str()))
        continue;   // an unfinished write; the next start removes it
      const std::string text = read_file(e.path().string());
      Standby_Def_Reader reader;
      EXPECT_TRUE(reader.open() && reader.read(text.data(), text.size()) && reader.read(nullptr, 0))
        << name << ":\n" << text;
      if (reader.get()) {
        EXPECT_EQ(reader.get()->id(), name);
        ids.insert(name);
      }
    }
    return ids;
  }

  Temp_Dir _dir{"host_kill_storm_test"};
  Host_Process _host{_dir.path()};
};

TEST_F(Host_Kill_Storm_Test, every_definition_reads_back_and_every_standby_restores_after_each_kill)
{
  ASSERT_TRUE(_dir.ok());
  std::set<std::string> known;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();

    // Whatever was on disk came back as a standby.
    for (const std::string& id : known) {
      httplib::Client c("127.0.0.1", _host.port());
      nlohmann::json r = call(c, "standby.list", id, 1);
      ASSERT_TRUE(r.is_object()) << id;
      ASSERT_TRUE(r["result"].is_array()) << r.dump();
      ASSERT_EQ(r["result"].size(), 1u) << id << " did not restore";
      const std::string state = r["result"][0].value("state", "");
      EXPECT_TRUE(state == "idle" || state == "error") << id << ": " << state;
    }

    // Clients call until told to stop; the kill comes after a number of
    // answered calls that grows with the round.
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int k = 0; k < CLIENTS; ++k)
      clients.emplace_back([&, k] {
        httplib::Client c("127.0.0.1", _host.port());
        c.set_keep_alive(true);
        c.set_connection_timeout(2);
        c.set_read_timeout(5);
        for (int n = 0; !stop.load() && n < 400; ++n) {
          storm_call(c, k, n);
          ++answered;
        }
      });
    const int kill_after = 10 + 15 * round;
    while (answered.load() < kill_after && !HasFailure())
      std::this_thread::yield();
    EXPECT_EQ(128 + SIGKILL, _host.stop(SIGKILL));
    stop = true;
    for (std::thread& t : clients)
      t.join();

    const std::set<std::string> on_disk = check_files();
    for (const std::string& id : known)
      EXPECT_EQ(on_disk.count(id), 1u) << id << " lost its definition";
    known = on_disk;
    if (HasFailure())
      return;
  }
  ASSERT_TRUE(_host.start()) << _host.log();
  EXPECT_FALSE(known.empty());
  EXPECT_EQ(0, _host.stop(SIGTERM));
}

}  // namespace
