// The standby registry's life: start-up over a real definition directory,
// close while actions run, and a restart of the whole service.

#include "contracts/path_conf.h"
#include "standby/standby_activity.h"
#include "standby/standby_history.h"
#include "standby/standby_manager_service.h"
#include "tests/support/standby_manager_fixture.h"

#include <ace/Service_Config.h>
#include <ace/Service_Repository.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// --- start-up ---------------------------------------------------------------

TEST_F(Standby_Manager_Test, empty_missing_and_unusable_directories_give_no_standbys)
{
  // Missing: open() makes it.
  EXPECT_TRUE(start()->standbys().empty());
  EXPECT_TRUE(fs::is_directory(defs_dir()));
  stop();

  // Unusable: a file stands where the directory should be.
  fs::remove_all(defs_dir());
  write_file(defs_dir(), doc("in-the-way").dump());
  EXPECT_TRUE(start()->standbys().empty());
}

TEST_F(Standby_Manager_Test, start_up_loads_regular_files_of_any_name_only)
{
  std::string dir = defs_dir();
  write_def("a", doc("a"));
  write_def("b.json", doc("b"));
  write_def("named-otherwise", doc("c"));
  fs::create_directory(dir + "/sub");
  write_file(dir + "/sub/d", doc("d").dump());
  std::string outside = _conf_dir.path() + "/e";
  write_file(outside, doc("e").dump());
  fs::create_symlink(outside, dir + "/link-e");
  fs::create_symlink(dir + "/sub", dir + "/link-sub");
  std::string empty = write_def("empty", nlohmann::json());
  write_file(empty, "");
  std::string broken = dir + "/broken";
  write_file(broken, "{\"id\": \"f\", ");
  // A definition write that never completed.
  std::string unfinished = dir + "/" + Standby_Def::TEMPORARY_PREFIX + "a1b2c3";
  write_file(unfinished, doc("g").dump());

  start();
  EXPECT_EQ((std::set<std::string>{"a", "b", "c"}), ids());
  EXPECT_TRUE(_log.contains(LM_INFO, "Standby a is loaded for standby.mssql.test"));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Failed to load standby definition " + empty + " into memory, errno=22"));
  EXPECT_TRUE(_log.contains(LM_WARNING, "Unknown standby definition " + empty));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Failed to parse standby definition " + broken));
  EXPECT_TRUE(_log.contains(LM_WARNING, "Unknown standby definition " + broken));
  // Refused files stay; the unfinished write is gone.
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(broken));
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_TRUE(fs::exists(outside));
}

// A restart shows each standby's last action and last sync that ran, from
// its history, and the temporaries crashes left there are gone.
TEST_F(Standby_Manager_Test, start_up_restores_the_last_outcomes_and_removes_history_temporaries)
{
  write_def("a", doc("a"));
  write_def("b", doc("b"));
  auto outcome = [](const char* type, const char* result, const char* reason) {
    return nlohmann::json{{"type", type}, {"result", result}, {"started_at", "2024-03-01T08:00:00Z"},
                          {"ended_at", "2024-03-01T08:00:02Z"}, {"duration_ms", 2000}, {"reason", reason}};
  };
  {
    Standby_History h("a");
    ASSERT_TRUE(h.append(outcome("sync", "failed", "older")));
    ASSERT_TRUE(h.append(outcome("sync", "succeeded", "last that ran")));
    ASSERT_TRUE(h.append(outcome("sync", "skipped", "not active")));
    ASSERT_TRUE(h.append(outcome("switch", "failed", "newest")));
  }
  const std::string history = Path_Conf(Standby_History::DIR, true, nullptr, 0750).str();
  const std::string leftovers[] = {history + "/" + Standby_Def::TEMPORARY_PREFIX + "a",
                                   history + "/" + Standby_Def::TEMPORARY_PREFIX + "gone"};
  for (const std::string& path : leftovers)
    write_file(path, "{\"format\":\"standby-history\"");
  write_file(history + "/unrelated", "kept");

  start();
  for (const std::string& path : leftovers)
    EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(history + "/unrelated"));
  ASSERT_NE(find("a"), nullptr);
  EXPECT_EQ("newest", find("a")->last_action().reason);
  EXPECT_EQ(Standby::TYPE_SWITCH, find("a")->last_action().type);
  EXPECT_EQ("last that ran", find("a")->last_sync().reason);
  EXPECT_EQ("succeeded", find("a")->last_sync().result);
  ASSERT_NE(find("b"), nullptr);
  EXPECT_TRUE(find("b")->last_action().empty());
  EXPECT_TRUE(find("b")->last_sync().empty());

  // The numbering goes on after the restart.
  nlohmann::json newest;
  ASSERT_TRUE(find("a")->history()->append(outcome("sync", "succeeded", "after")));
  ASSERT_TRUE(find("a")->history()->read(1, 0, newest));
  EXPECT_EQ(5u, newest[0]["seq"].get<ACE_UINT64>());
}

TEST_F(Standby_Manager_Test, second_file_with_a_registered_id_is_an_update_and_is_saved)
{
  nlohmann::json first = doc("same");
  nlohmann::json second = doc("same");
  second["name"] = "renamed";
  write_def("one", first);
  write_def("two", second);
  start();
  ASSERT_EQ((std::set<std::string>{"same"}), ids());
  EXPECT_TRUE(_log.contains(LM_INFO, "Standby same is updated for standby.mssql.test"));
  // Which one comes second is the listing's order; the file under the id
  // holds that one.
  Standby_Def_var saved = load(defs_dir() + "/same");
  ASSERT_TRUE(saved);
  EXPECT_EQ(find("same")->def()->name(), saved->name());
}

// Files are loaded in name order: of two holding one id, the one whose
// name sorts last is the update that stays, whatever order the directory
// lists them in. More files than the read-ahead queue holds, so the order
// survives the reading thread waiting for the registration.
TEST_F(Standby_Manager_Test, of_two_files_with_one_id_the_name_sorting_last_wins)
{
  const int pairs = 100;
  for (int i = 0; i < pairs; ++i)
    {
      const std::string id = "dup-" + std::to_string(i);
      nlohmann::json later = doc(id);
      later["name"] = "later";
      nlohmann::json earlier = doc(id);
      earlier["name"] = "earlier";
      // Written in the opposite order of their names.
      write_def(id + "-b", later);
      write_def(id + "-a", earlier);
    }
  start();
  for (int i = 0; i < pairs; ++i)
    {
      const std::string id = "dup-" + std::to_string(i);
      ASSERT_NE(find(id), nullptr) << id;
      EXPECT_EQ("later", find(id)->def()->name()) << id;
      Standby_Def_var saved = load(defs_dir() + "/" + id);
      ASSERT_TRUE(saved) << id;
      EXPECT_EQ("later", saved->name()) << id;
    }
}

TEST_F(Standby_Manager_Test, only_enabled_hourly_standbys_with_primary_source_get_a_timer)
{
  nlohmann::json hourly = doc("hourly");
  hourly["schedule"] = {{"type", "hourly"}, {"interval", 1}, {"start", "00:00:00"}, {"end", "00:00:00"}};
  nlohmann::json disabled = doc("disabled", false);
  disabled["schedule"] = hourly["schedule"];
  nlohmann::json switched = doc("switched");
  switched["schedule"] = hourly["schedule"];
  write_def("hourly", hourly);
  write_def("disabled", disabled);
  write_def("switched", switched);

  start();
  for (const char* id : {"hourly", "disabled", "switched"})
    ASSERT_NE(nullptr, find(id)) << id;
  EXPECT_GT(find("hourly")->next_run_time(), 0);
  EXPECT_EQ(0, find("disabled")->next_run_time());
  EXPECT_GT(find("switched")->next_run_time(), 0);

  // Roles switched in the record: after a restart it gets no timer.
  Standby_Activity* act = find("switched")->activity();
  act->source = Role_Standby;
  act->target = Role_Primary;
  stop();
  _log.clear();
  start();
  EXPECT_EQ(0, find("switched")->next_run_time());
  EXPECT_FALSE(_log.contains(LM_INFO, "Standby switched is scheduled"));
  EXPECT_TRUE(_log.contains(LM_INFO, "Standby hourly is scheduled to sync at "));
  EXPECT_FALSE(_log.contains(LM_INFO, "Standby disabled is scheduled"));
}

// Records are no mappings: a host with more standbys than the kernel's
// mapping limit (vm.max_map_count) starts. The process's mappings stay flat
// however many standbys there are, and every record is in its file, read
// again by the next start.
TEST_F(Standby_Manager_Test, records_cost_no_mapping_each_and_are_read_again_after_a_restart)
{
  auto mappings = [] {
    std::ifstream in("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      ++n;
    return n;
  };
  auto record_of = [](const std::string& id) {
    std::ifstream in(Path_Conf(Standby_Activity_Path_Conf::prefix, false, id.c_str(), 0750).str(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Standby_Activity rec{};
    if (bytes.size() == 4096)
      std::memcpy(&rec, bytes.data(), sizeof rec);
    return std::make_pair(bytes.size(), rec);
  };
  const int n = 600;
  auto id_of = [](int i) { return "many-" + std::to_string(1000 + i); };
  for (int i = 0; i < n; ++i)
    write_def(id_of(i), doc(id_of(i), i % 3 != 0));

  const size_t before = mappings();
  start();
  ASSERT_EQ(static_cast<size_t>(n), ids().size());
  // One mapping per record would be 600 more; the heap may add a few.
  EXPECT_LT(mappings(), before + 60);
  std::vector<std::string> first_ids(n);
  for (int i = 0; i < n; ++i)
    {
      Standby* s = find(id_of(i));
      ASSERT_NE(nullptr, s);
      first_ids[i].assign(reinterpret_cast<const char*>(s->activity()->id), 16);
      // A plug-in's stores, as it makes them during an action.
      if (i % 10 == 1)
        {
          record_store(s->activity()->progress, ACE_INT32(i % 100));
          record_store(s->activity()->source, Role_Offline);
        }
    }
  stop();

  start();
  ASSERT_EQ(static_cast<size_t>(n), ids().size());
  for (int i = 0; i < n; ++i)
    {
      SCOPED_TRACE(id_of(i));
      auto file = record_of(id_of(i));
      ASSERT_EQ(4096u, file.first);
      const Standby_Activity& rec = file.second;
      EXPECT_EQ(1u, rec.version);
      const bool enabled = i % 3 != 0;
      EXPECT_EQ(i % 10 == 1 ? Role_Offline : enabled ? Role_Primary : Role_Standby, rec.source);
      EXPECT_EQ(enabled ? Role_Standby : Role_Primary, rec.target);
      EXPECT_EQ(i % 10 == 1 ? i % 100 : 0, rec.progress);
      // Renewed by this start, and the file holds what the standby holds.
      const std::string now(reinterpret_cast<const char*>(rec.id), 16);
      EXPECT_NE(first_ids[i], now);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(find(id_of(i))->activity()->id), 16), now);
    }
  EXPECT_LT(mappings(), before + 60);
}

// --- close ----------------------------------------------------------------

// Shutting down while an action runs: the manager's close waits for it and
// leaves nothing behind that refers to a deleted standby.
TEST_F(Standby_Manager_Test, close_waits_for_running_actions)
{
  Standby_Manager* m = start();
  for (const char* id : {"s1", "s2", "s3"})
    submit_created(doc(id));
  _script.block(Standby_Script::HOOK_SYNC, true);
  for (const char* id : {"s1", "s2"})
    ASSERT_TRUE(m->sync_standby(id));
  ASSERT_TRUE(_script.wait_calls(Standby_Script::HOOK_SYNC, 2));
  std::thread closer([&] { stop(); });
  _script.release(Standby_Script::HOOK_SYNC, 2);
  closer.join();
  EXPECT_EQ(2, _script.done(Standby_Script::HOOK_SYNC));
  Simple_Reactor::instance()->fence();
}

// Closing many standbys withdraws every timer and leaves none for the
// reactor to fire on a deleted standby.
TEST_F(Standby_Manager_Test, close_of_many_hourly_standbys_withdraws_every_timer)
{
  for (int i = 0; i < 300; ++i)
    {
      nlohmann::json d = doc("h-" + std::to_string(i));
      d["schedule"] = {{"type", "hourly"}, {"interval", 1}, {"start", "00:00:00"}, {"end", "00:00:00"}};
      write_def("h-" + std::to_string(i), d);
    }
  start();
  ASSERT_EQ(300u, Simple_Reactor::instance()->timers());
  stop();
  EXPECT_EQ(0u, Simple_Reactor::instance()->timers());
  _clock.advance(3 * 3600);
  Simple_Reactor::instance()->fence();
  EXPECT_EQ(0, _script.calls(Standby_Script::HOOK_SYNC));
}

// --- restart of the whole service ------------------------------------------

TEST_F(Standby_Manager_Test, restarted_service_restores_every_standby_with_roles_and_state)
{
  // The service registers its creators itself from its -f file.
  Standby_Creator_Map::close_instance();
  Standby_Creator_Map::release_libraries();
  std::string conf = _conf_dir.write_config(
    "service.json", {{AGENT, plugin_path("scripted_standby"), SCRIPTED_STANDBY_CREATOR, ""}});
  const char* const SERVICE = "Standby_Manager_Service";
  std::string directive = std::string("dynamic ") + SERVICE + " Service_Object * " + plugin_path("standby") +
                          ":_make_Standby_Manager_Service() \"-f " + conf + "\"";
  auto load = [&] {
    ASSERT_EQ(0, ACE_Service_Config::process_directive(directive.c_str()));
    ASSERT_EQ(0, ACE_Service_Repository::instance()->find(SERVICE));
  };

  load();
  Standby_Manager* m = Standby_Manager::instance();
  submit_created(doc("good"));
  submit_created(doc("bad"));
  _script.outcome(Standby_Script::HOOK_SYNC, Standby_Script::RESULT_FALSE, true);
  ASSERT_TRUE(m->sync_standby("bad"));
  until_event("standby");
  Role const source = find("bad")->activity()->source;
  Role const target = find("bad")->activity()->target;
  ASSERT_EQ(Role_Primary, source);
  ASSERT_EQ(0, ACE_Service_Config::remove(SERVICE));

  load();
  EXPECT_EQ((std::set<std::string>{"bad", "good"}), ids());
  EXPECT_EQ("idle", Standby::state_text(find("good")->state()));
  EXPECT_EQ("error", Standby::state_text(find("bad")->state()));
  for (const char* id : {"good", "bad"})
    {
      EXPECT_EQ(source, find(id)->activity()->source) << id;
      EXPECT_EQ(target, find(id)->activity()->target) << id;
    }
  ASSERT_EQ(0, ACE_Service_Config::remove(SERVICE));
}

}  // namespace
