// The activity record a standby keeps across restarts (its layout, the
// roles and state it keeps, when it goes) and the status it reports.

#include "contracts/path_conf.h"
#include "runtime/uuid_utils.h"
#include "standby/standby_state.h"
#include "tests/support/standby_actions_fixture.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

// Checks the activity record from both sides, as raw bytes in its file and through the live
// pointer that activity() returns, together with the status object built from it. Calling
// destroy() and then make() with the same id stands for a restart: the second standby finds the
// file the first one left. Values are written straight into the live record to set up roles and
// states that would otherwise take whole actions to reach. As the pointer belongs to its standby,
// anything needed later is copied before destroy().
typedef Standby_Script S;

std::string record_path(const std::string& id)
{
  return Path_Conf(Standby_Activity_Path_Conf::prefix, false, id.c_str(), 0750).str();
}

// A file that cannot be opened gives an empty string, which the caller's size check then catches.
// Binary mode keeps the bytes as they are.
std::string file_bytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* const UUID_ID = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

TEST_F(Standby_Actions_Test, first_construction_writes_the_record_layout)
{
  for (bool enabled : {true, false})
    {
      std::string id = std::string(UUID_ID).replace(0, 1, enabled ? "1" : "2");
      Standby* s = make(id, enabled);
      EXPECT_EQ(Standby::state_text(s->state()), "idle");
      std::string bytes = file_bytes(record_path(id));
      ASSERT_EQ(bytes.size(), 4096u);
      Standby_Activity rec;
      std::memcpy(&rec, bytes.data(), sizeof rec);
      EXPECT_EQ(rec.version, 1u);
      unsigned char def_id[16];
      ASSERT_EQ(uuid_string_to_binary(id.c_str(), def_id), 0);
      EXPECT_EQ(std::memcmp(rec.def_id, def_id, 16), 0);
      unsigned char uid[16];
      ASSERT_EQ(uuid_string_to_binary("6f1c1f6e-8f0a-4b7e-9a39-2b8e0c0f0a11", uid), 0);
      EXPECT_EQ(std::memcmp(rec.uid, uid, 16), 0);
      EXPECT_NE(std::string(reinterpret_cast<char*>(rec.id), 16), std::string(16, '\0'));
      // The former padding: the flags kept, no copy yet, no action.
      EXPECT_EQ(rec.flags, RECORD_FLAGS_KEPT);
      EXPECT_EQ(rec.action, 0);
      EXPECT_EQ(rec.start_time, 0);
      EXPECT_EQ(rec.last_run_time, 0);
      EXPECT_EQ(rec.type, 0);
      EXPECT_EQ(rec.state, JOB_STATE_NONE);
      EXPECT_EQ(rec.init_state, STATE_IDLE);
      EXPECT_EQ(rec.source, enabled ? Role_Primary : Role_Standby);
      EXPECT_EQ(rec.target, enabled ? Role_Standby : Role_Primary);
      EXPECT_EQ(rec.progress, 0);
      EXPECT_EQ(bytes.substr(96), std::string(4096 - 96, '\0'));
    }
}

// The seeded roles and error state differ from what a first construction writes, so finding them
// again proves they were read from the file. The last run time goes back from 123 to 0, and the
// machine starts in the kept error state.
TEST_F(Standby_Actions_Test, second_construction_keeps_roles_and_init_state_and_renews_id)
{
  Standby* first = make(UUID_ID);
  first->activity()->source = Role_Offline;
  first->activity()->target = Role_Error;
  first->activity()->init_state = STATE_ERROR;
  first->activity()->last_run_time = 123;
  unsigned char old_id[16];
  std::memcpy(old_id, first->activity()->id, 16);
  destroy(first);

  Standby* second = make(UUID_ID);
  const Standby_Activity* rec = second->activity();
  EXPECT_EQ(rec->source, Role_Offline);
  EXPECT_EQ(rec->target, Role_Error);
  EXPECT_EQ(rec->init_state, STATE_ERROR);
  EXPECT_EQ(rec->last_run_time, 0);
  EXPECT_EQ(second->last_run_time(), 0);
  EXPECT_NE(std::memcmp(rec->id, old_id, 16), 0);
  EXPECT_EQ(Standby::state_text(second->state()), "error");
}

TEST_F(Standby_Actions_Test, status_object_has_exactly_the_listed_members)
{
  Standby* s = make("status");
  nlohmann::json info = s->info();
  // Before the first run there is no last_run_time, and without an action in progress there is no
  // progress member either.
  EXPECT_EQ(keys(info), (std::set<std::string>{"source", "target", "state", "enabled"}));
  EXPECT_EQ(info["source"], (nlohmann::json{{"id", "src-status"}, {"role", "Primary"}}));
  EXPECT_EQ(info["target"], (nlohmann::json{{"id", "tgt-status"}, {"role", "Standby"}}));
  EXPECT_EQ(info["state"], "idle");
  EXPECT_EQ(info["enabled"], true);

  ASSERT_TRUE(s->sync());
  until_standby_event();
  // One hour after the test clock: 1700000000 is 22:13:20 UTC, and 3600 seconds more give
  // 23:13:20.
  s->next_run_time(1700003600);
  info = s->info();
  EXPECT_EQ(keys(info), (std::set<std::string>{"source", "target", "state", "enabled", "last_run_time", "next_run_time"}));
  EXPECT_EQ(info["last_run_time"], "2023-11-14 22:13:20");
  EXPECT_EQ(info["next_run_time"], "2023-11-14 23:13:20");

  Standby* off = make("status-off", false);
  // The time is set but left out of the status, because this standby is disabled.
  off->next_run_time(1700003600);
  EXPECT_EQ(keys(off->info()), (std::set<std::string>{"source", "target", "state", "enabled"}));
  EXPECT_EQ(off->info()["enabled"], false);
}

TEST_F(Standby_Actions_Test, removal_deletes_the_record_only_when_it_succeeded)
{
  // Blocking the hook before the removal starts holds the action halfway, so the "removing" state
  // can be observed without a race.
  _script.block(S::HOOK_REMOVE, true);
  Standby* s = make("gone");
  std::string path = record_path("gone");
  ASSERT_TRUE(s->remove());
  // Waits until the hook has been entered. Before that the state and the file would depend on
  // thread timing.
  ASSERT_TRUE(_script.wait_calls(S::HOOK_REMOVE, 1));
  EXPECT_EQ(s->info()["state"], "removing");
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  _script.release(S::HOOK_REMOVE);
  until_standby_event();
  EXPECT_EQ(Standby::state_text(s->state()), "init");
  // The record stays readable through the standby although its file is gone after the removal.
  EXPECT_EQ(s->activity()->state, JOB_STATE_COMPLETED);
  EXPECT_EQ(s->info()["source"]["role"], "Primary");
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  // A failed removal keeps the record: the switched roles come back after a
  // restart, so the next sync cannot run the wrong way.
  _script.block(S::HOOK_REMOVE, false);
  _script.outcome(S::HOOK_REMOVE, S::RESULT_FALSE, true);
  Standby* kept = make("kept");
  // Sets the roles as they stand after a switch, which is the case where losing the record would
  // do harm.
  kept->activity()->source = Role_Standby;
  kept->activity()->target = Role_Primary;
  ASSERT_TRUE(kept->remove());
  until_standby_event();
  EXPECT_EQ(Standby::state_text(kept->state()), "error");
  EXPECT_EQ(access(record_path("kept").c_str(), F_OK), 0);
  destroy(kept);
  Standby* again = make("kept");
  EXPECT_EQ(Standby::state_text(again->state()), "error");
  EXPECT_EQ(again->activity()->source, Role_Standby);
  EXPECT_EQ(again->activity()->target, Role_Primary);
}

TEST_F(Standby_Actions_Test, standby_without_record_refuses_and_reports_no_roles)
{
  // A null id gives the path of the directory that holds the records. A plain file is put there,
  // so no record can be created below it.
  std::string act_dir = Path_Conf(Standby_Activity_Path_Conf::prefix, false, nullptr, 0750).str();
  std::filesystem::create_directories(std::filesystem::path(act_dir).parent_path());
  std::ofstream(act_dir) << "not a directory";
  Standby* s = make("norecord");
  EXPECT_EQ(s->activity(), nullptr);
  EXPECT_EQ(Standby::state_text(s->state()), "init");
  EXPECT_FALSE(s->scheduled());
  _log.clear();
  EXPECT_FALSE(s->create());
  EXPECT_FALSE(s->sync());
  EXPECT_FALSE(s->switch_());
  EXPECT_FALSE(s->activate());
  EXPECT_FALSE(s->open_readonly());
  EXPECT_FALSE(s->remove());
  EXPECT_FALSE(s->enable());
  EXPECT_FALSE(s->disable());
  EXPECT_TRUE(s->cancel());
  // The eight refused operations log the message once each. cancel() has nothing to stop, returns
  // true and logs nothing, which is why the count is not nine.
  EXPECT_EQ(_log.count(LM_ERROR, "Standby norecord has no activity record\n"), 8u);
  nlohmann::json info = s->info();
  EXPECT_EQ(info["source"]["role"], "None");
  EXPECT_EQ(info["target"]["role"], "None");
  EXPECT_EQ(keys(info).count("progress"), 0u);
  EXPECT_EQ(s->last_run_time(), 0);
}

// Both roles count: Primary to Standby is scheduled, Primary to Primary is not, and neither is
// Standby to Standby.
TEST_F(Standby_Actions_Test, scheduled_needs_source_primary_and_target_not_primary)
{
  Standby* s = make("sched");
  EXPECT_TRUE(s->scheduled());
  s->activity()->target = Role_Primary;
  EXPECT_FALSE(s->scheduled());
  s->activity()->source = Role_Standby;
  s->activity()->target = Role_Standby;
  EXPECT_FALSE(s->scheduled());
}

// The argument true asks for the HTTPS port and false for the HTTP port. With an empty address
// list the built-in ports are returned, otherwise the port of the entry with the matching type.
TEST_F(Standby_Actions_Test, listen_ports_default_when_not_configured)
{
  Host_Settings::instance()->listen_addresses({});
  EXPECT_EQ(Standby::get_listen_port(true), 60309);
  EXPECT_EQ(Standby::get_listen_port(false), 50309);
  HTTP_Listen_Address https{HTTP_Listen_Address::TYPE_HTTPS, 8443, "0.0.0.0"};
  HTTP_Listen_Address http{HTTP_Listen_Address::TYPE_HTTP, 8080, "0.0.0.0"};
  Host_Settings::instance()->listen_addresses({https, http});
  EXPECT_EQ(Standby::get_listen_port(true), 8443);
  EXPECT_EQ(Standby::get_listen_port(false), 8080);
}

}  // namespace
