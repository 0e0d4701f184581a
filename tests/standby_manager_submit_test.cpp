// The standby registry's submissions: new definitions, their resource
// claims and conflicts, and updates of registered standbys.

#include "tests/support/standby_manager_fixture.h"

#include <dlfcn.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// --- submit, conflicts and updates -----------------------------------------

struct Conflict_Case {
  const char* name;
  const char* source;   // of the second definition
  const char* target;
  const char* message;
};

// A registered standby holds "src-first" and "tgt-first".
TEST_F(Standby_Manager_Test, conflicting_definitions_are_refused_and_give_back_what_they_claimed)
{
  const Conflict_Case cases[] = {
    {"source taken as source", "src-first", "free-t", "Primary resource src-first already has a standby job"},
    {"source taken as target", "tgt-first", "free-t", "Primary resource tgt-first already has a standby job"},
    {"target taken as source", "free-s", "src-first", "Standby resource src-first already has a standby job"},
    {"target taken as target", "free-s", "tgt-first", "Standby resource tgt-first already has a standby job"},
    {"source is target", "free-s", "free-s", "Standby resource free-s already has a standby job"},
  };
  start();
  submit_created(doc("first"));
  for (const Conflict_Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      _log.clear();
      EXPECT_FALSE(submit(doc_claiming("second", c.source, c.target)));
      EXPECT_TRUE(_log.contains(LM_ERROR, c.message));
      EXPECT_EQ((std::set<std::string>{"first"}), ids());
      EXPECT_FALSE(fs::exists(defs_dir() + "/second"));
    }
  // Nothing the refusals claimed stays claimed.
  EXPECT_TRUE(submit(doc_claiming("third", "free-s", "free-t")));
}

TEST_F(Standby_Manager_Test, missing_creator_refuses_and_frees_the_ids_but_keeps_a_foreign_primary)
{
  start();
  nlohmann::json d = doc("unknown");
  d["agent"] = "standby.none";
  EXPECT_FALSE(submit(d));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Standby creator not found for standby.none"));
  EXPECT_FALSE(fs::exists(defs_dir() + "/unknown"));

  // The primary lives on another host: saved for it, still not registered.
  nlohmann::json foreign = doc("foreign");
  foreign["agent"] = "standby.none";
  foreign["source"]["id"] = "src-unknown";
  foreign["source"]["host_id"] = "host-9";
  EXPECT_FALSE(submit(foreign));
  EXPECT_TRUE(fs::exists(defs_dir() + "/foreign"));
  EXPECT_TRUE(ids().empty());

  // The refused definitions' ids are free.
  EXPECT_TRUE(submit(doc_claiming("reuse", "src-unknown", "tgt-foreign")));
}

TEST_F(Standby_Manager_Test, submitted_definition_is_saved_logged_and_created)
{
  start();
  ASSERT_TRUE(submit(doc("new")));
  EXPECT_TRUE(_log.contains(LM_INFO, "Standby new is submitted for standby.mssql.test"));
  EXPECT_TRUE(fs::exists(defs_dir() + "/new"));
  EXPECT_TRUE(_script.wait_calls(Standby_Script::HOOK_CREATE, 1));
  until_event("standby");
}

TEST_F(Standby_Manager_Test, update_keeps_enabled_flag_is_saved_and_rescheduled)
{
  start();
  submit_created(doc("upd"));
  ASSERT_TRUE(Standby_Manager::instance()->disable_standby("upd"));
  until_event("standby");
  ASSERT_TRUE(Standby_Manager::instance()->enable_standby("upd"));
  until_event("standby");

  nlohmann::json d = doc("upd", false);
  d["name"] = "second";
  d["schedule"] = {{"type", "hourly"}, {"interval", 2}, {"start", "00:00:00"}, {"end", "00:00:00"}};
  _log.clear();
  ASSERT_TRUE(submit(d));
  Standby* sb = find("upd");
  EXPECT_EQ("second", sb->def()->name());
  EXPECT_TRUE(sb->enabled());   // the registered standby's flag, not the definition's
  EXPECT_TRUE(_log.contains(LM_INFO, "Standby upd is updated for standby.mssql.test"));
  EXPECT_TRUE(_log.contains(LM_INFO, "Standby upd is scheduled to sync at "));
  EXPECT_GT(sb->next_run_time(), 0);
  Standby_Def_var saved = load(defs_dir() + "/upd");
  ASSERT_TRUE(saved);
  EXPECT_EQ("second", saved->name());
  EXPECT_TRUE(saved->enabled());
}

// An update re-arms or withdraws the timer to match the new schedule, and
// carries the new definition into the job events of the next action.
TEST_F(Standby_Manager_Test, update_follows_the_new_schedule_and_name)
{
  start();
  nlohmann::json d = doc("resched");
  d["schedule"] = {{"type", "hourly"}, {"interval", 2}, {"start", "00:00:00"}, {"end", "00:00:00"}};
  submit_created(d);
  Standby* sb = find("resched");
  ASSERT_GT(sb->next_run_time(), 0);
  ASSERT_EQ(1u, Simple_Reactor::instance()->timers());

  for (const char* type : {"on_demand", "continuous"})
    {
      SCOPED_TRACE(type);
      ASSERT_TRUE(submit(d));
      ASSERT_EQ(1u, Simple_Reactor::instance()->timers());
      nlohmann::json other = doc("resched");
      other["schedule"] = {{"type", type}};
      other["name"] = std::string("renamed ") + type;
      _log.clear();
      ASSERT_TRUE(submit(other));
      EXPECT_EQ(0u, Simple_Reactor::instance()->timers());
      EXPECT_EQ(0, sb->next_run_time());
      EXPECT_EQ(0u, sb->info().count("next_run_time"));
      EXPECT_FALSE(_log.contains(LM_ERROR, "Failed to make interval."));
    }
  // An hourly schedule that cannot be made withdraws the timer too, and says so.
  ASSERT_TRUE(submit(d));
  nlohmann::json bad = d;
  bad["schedule"]["interval"] = 0;
  _log.clear();
  ASSERT_TRUE(submit(bad));
  EXPECT_EQ(0u, Simple_Reactor::instance()->timers());
  EXPECT_TRUE(_log.contains(LM_ERROR, "Failed to make interval.\n"));

  // The sync after the last rename: progress-free, but the standby event
  // and the deleted event name the job by its new definition.
  Job_Event_Manager::instance()->drain();
  ASSERT_TRUE(Standby_Manager::instance()->sync_standby("resched"));
  auto events = until_event("standby");
  for (const auto& ev : events)
    EXPECT_EQ(d.at("name"), ev->definition().name()) << ev->kind();
  nlohmann::json renamed = doc("resched");
  renamed["name"] = "the last name";
  ASSERT_TRUE(submit(renamed));
  EXPECT_EQ("the last name", sb->job_def().name());
  ASSERT_TRUE(Standby_Manager::instance()->sync_standby("resched"));
  for (const auto& ev : until_event("standby"))
    EXPECT_EQ("the last name", ev->definition().name()) << ev->kind();
}

// A definition of another agent is another standby: refused, nothing changed.
TEST_F(Standby_Manager_Test, update_of_another_agent_is_refused_and_says_why)
{
  start();
  submit_created(doc("agent"));
  Standby_Def_var before = find("agent")->def();
  nlohmann::json d = doc("agent");
  d["agent"] = "standby.mysql.other";
  d["name"] = "changed";
  _log.clear();
  EXPECT_FALSE(submit(d));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Standby agent is of agent standby.mssql.test, refused a definition of agent "
                                      "standby.mysql.other: remove the standby and submit the new definition\n"));
  EXPECT_EQ(before, find("agent")->def());
  Standby_Def_var saved = load(defs_dir() + "/agent");
  ASSERT_TRUE(saved);
  EXPECT_EQ("pair agent", saved->name());
}

// Replaced definitions are let go: only holders outside keep them.
TEST_F(Standby_Manager_Test, update_keeps_no_replaced_definition)
{
  start();
  submit_created(doc("mem"));
  Standby_Def_var first = find("mem")->def();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(submit(doc("mem")));
  EXPECT_EQ(1, first.use_count());
}

// A submission the creator makes no standby for leaves the directory as it
// was, so the next start-up does not load it.
TEST_F(Standby_Manager_Test, submission_refused_by_the_creator_leaves_no_file)
{
  start();
  auto set_script = reinterpret_cast<Scripted_Standby_Set_Script>(dlsym(_dll, SCRIPTED_STANDBY_SCRIPT));
  ASSERT_NE(set_script, nullptr);
  set_script(nullptr);
  _log.clear();
  EXPECT_FALSE(submit(doc("refused")));
  set_script(&_script);
  EXPECT_TRUE(_log.contains(LM_ERROR, "Standby creator for standby.mssql.test made no standby\n"));
  EXPECT_FALSE(fs::exists(defs_dir() + "/refused"));
  EXPECT_TRUE(submit(doc("refused")));   // its resources were given back
}

TEST_F(Standby_Manager_Test, update_moving_resources_is_checked_against_others_and_moves_the_claims)
{
  start();
  submit_created(doc("a"));
  submit_created(doc("b"));

  struct Case {
    const char* source;
    const char* target;
    const char* message;
  } refused[] = {
    {"src-b", "tgt-a", "Primary resource src-b already has a standby job"},
    {"src-a", "tgt-b", "Standby resource tgt-b already has a standby job"},
    {"new-s", "new-s", "Standby resource new-s already has a standby job"},
  };
  for (const Case& c : refused)
    {
      SCOPED_TRACE(c.source + std::string("/") + c.target);
      _log.clear();
      EXPECT_FALSE(submit(doc_claiming("a", c.source, c.target)));
      EXPECT_TRUE(_log.contains(LM_ERROR, c.message));
      EXPECT_EQ("src-a", find("a")->def()->source().id);
    }

  // Its own ids swapped and a new one: accepted.
  ASSERT_TRUE(submit(doc_claiming("a", "tgt-a", "new-t")));
  EXPECT_EQ("new-t", find("a")->def()->target().id);

  // "src-a" was given back; "tgt-a" and "new-t" are held.
  nlohmann::json c = doc_claiming("c", "src-a", "new-t");
  EXPECT_FALSE(submit(c));
  c["target"]["id"] = "tgt-c";
  EXPECT_TRUE(submit(c));
  until_event("standby");

  // Removing "a" frees exactly what it holds now.
  ASSERT_TRUE(Standby_Manager::instance()->remove_standby("a"));
  EXPECT_TRUE(submit(doc_claiming("d", "tgt-a", "new-t")));
}

}  // namespace
