// The standby registry: start-up over a real definition directory, submits
// and updates with their resource claims, the control operations, removal
// and shutdown while actions run, and a restart of the whole service.

#include "contracts/alert_upstream_writer.h"
#include "contracts/job.h"
#include "standby/standby_activity.h"
#include "standby/standby_def_reader.h"
#include "standby/standby_history.h"
#include "standby/standby_manager_service.h"
#include "tests/support/manager_fixture.h"
#include "tests/support/minimal_standby.h"

#include <ace/Service_Config.h>
#include <ace/Service_Repository.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;

Standby_Def_var def_of(const nlohmann::json& d)
{
  Standby_Def_var def = read_standby_def(d);
  EXPECT_TRUE(def) << d.dump();
  return def;
}

class Standby_Manager_Test : public Manager_Fixture {
protected:
  std::set<std::string> ids()
  {
    std::set<std::string> out;
    for (auto entry : Standby_Manager::instance()->standbys())
      out.insert(entry.first);
    return out;
  }
  static Standby_Def_var load(const std::string& path)
  {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Standby_Def_Reader reader;
    if (!reader.open() || !reader.read(text.data(), text.size()) || !reader.read(nullptr, 0))
      return Standby_Def_var();
    return reader.get();
  }
  // Starts a sync that blocks in its hook, then cancels or removes the
  // standby from another thread: the call must return after the hook ended.
  void busy_case(bool removing)
  {
    Standby_Manager* m = start();
    submit_created(doc("busy"));
    _script.block(Standby_Script::HOOK_SYNC, true);
    ASSERT_TRUE(m->sync_standby("busy"));
    ASSERT_TRUE(_script.wait_calls(Standby_Script::HOOK_SYNC, 1));

    int done_at_return = -1;
    std::thread caller([&] {
      if (removing)
        m->remove_standby("busy");
      else
        m->cancel_standby("busy");
      done_at_return = _script.done(Standby_Script::HOOK_SYNC);
    });
    _script.release(Standby_Script::HOOK_SYNC);
    caller.join();
    EXPECT_EQ(1, done_at_return);
    EXPECT_EQ(removing, find("busy") == nullptr);
  }
  bool submit(const nlohmann::json& d) { return Standby_Manager::instance()->submit_standby(def_of(d)); }
  // Submits and waits until the create action has been reported.
  void submit_created(const nlohmann::json& d)
  {
    ASSERT_TRUE(submit(d));
    until_event("standby");
  }
};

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
      nlohmann::json d = doc("second");
      d["source"]["id"] = c.source;
      d["target"]["id"] = c.target;
      EXPECT_FALSE(submit(d));
      EXPECT_TRUE(_log.contains(LM_ERROR, c.message));
      EXPECT_EQ((std::set<std::string>{"first"}), ids());
      EXPECT_FALSE(fs::exists(defs_dir() + "/second"));
    }
  // Nothing the refusals claimed stays claimed.
  nlohmann::json d = doc("third");
  d["source"]["id"] = "free-s";
  d["target"]["id"] = "free-t";
  EXPECT_TRUE(submit(d));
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
  nlohmann::json reuse = doc("reuse");
  reuse["source"]["id"] = "src-unknown";
  reuse["target"]["id"] = "tgt-foreign";
  EXPECT_TRUE(submit(reuse));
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
      nlohmann::json d = doc("a");
      d["source"]["id"] = c.source;
      d["target"]["id"] = c.target;
      EXPECT_FALSE(submit(d));
      EXPECT_TRUE(_log.contains(LM_ERROR, c.message));
      EXPECT_EQ("src-a", find("a")->def()->source().id);
    }

  // Its own ids swapped and a new one: accepted.
  nlohmann::json moved = doc("a");
  moved["source"]["id"] = "tgt-a";
  moved["target"]["id"] = "new-t";
  ASSERT_TRUE(submit(moved));
  EXPECT_EQ("new-t", find("a")->def()->target().id);

  // "src-a" was given back; "tgt-a" and "new-t" are held.
  nlohmann::json c = doc("c");
  c["source"]["id"] = "src-a";
  c["target"]["id"] = "new-t";
  EXPECT_FALSE(submit(c));
  c["target"]["id"] = "tgt-c";
  EXPECT_TRUE(submit(c));
  until_event("standby");

  // Removing "a" frees exactly what it holds now.
  ASSERT_TRUE(Standby_Manager::instance()->remove_standby("a"));
  nlohmann::json d = doc("d");
  d["source"]["id"] = "tgt-a";
  d["target"]["id"] = "new-t";
  EXPECT_TRUE(submit(d));
}

// --- control operations ----------------------------------------------------

TEST_F(Standby_Manager_Test, control_operations_on_an_unregistered_id_fail)
{
  typedef bool (Standby_Manager::*Op)(const std::string&);
  const std::pair<const char*, Op> ops[] = {
    {"create", &Standby_Manager::create_standby},   {"sync", &Standby_Manager::sync_standby},
    {"switch", &Standby_Manager::switch_standby},   {"activate", &Standby_Manager::activate_standby},
    {"open_readonly", &Standby_Manager::open_readonly}, {"cancel", &Standby_Manager::cancel_standby},
    {"enable", &Standby_Manager::enable_standby},   {"disable", &Standby_Manager::disable_standby},
  };
  Standby_Manager* m = start();
  for (const auto& op : ops)
    {
      SCOPED_TRACE(op.first);
      _log.clear();
      EXPECT_FALSE((m->*op.second)("nobody"));
      EXPECT_EQ(1u, _log.count(LM_ERROR, "Standby nobody not found"));
    }
  EXPECT_TRUE(m->cancel_all_standbys(false));
}

TEST_F(Standby_Manager_Test, removing_an_unregistered_id_still_reports_it_deleted)
{
  Standby_Manager* m = start();
  EXPECT_TRUE(m->remove_standby("ghost"));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Standby ghost not found"));
  ACE_Time_Value wait(5);
  std::unique_ptr<Job_Event> ev = Job_Event_Manager::instance()->dequeue(&wait);
  ASSERT_TRUE(ev);
  ASSERT_STREQ("deleted", ev->kind());
  EXPECT_EQ("ghost", static_cast<Job_Deleted_Event&>(*ev).definition_id());
}

// The manager forwards and returns the standby's own answer: a primary
// refuses activate and open_readonly itself, a created standby a create.
TEST_F(Standby_Manager_Test, each_operation_reaches_its_standby_and_returns_its_answer)
{
  typedef bool (Standby_Manager::*Op)(const std::string&);
  struct Case {
    const char* name;
    Op op;
    Standby_Script::Hook hook;
    bool accepted;
    const char* refusal = "Invalid role Primary, expected Standby";
  } cases[] = {
    {"create", &Standby_Manager::create_standby, Standby_Script::HOOK_CREATE, false,
     "Standby op refused create: already created"},
    {"sync", &Standby_Manager::sync_standby, Standby_Script::HOOK_SYNC, true},
    {"disable", &Standby_Manager::disable_standby, Standby_Script::HOOK_DISABLE, true},
    {"enable", &Standby_Manager::enable_standby, Standby_Script::HOOK_ENABLE, true},
    {"switch", &Standby_Manager::switch_standby, Standby_Script::HOOK_SWITCH, true},
    {"activate", &Standby_Manager::activate_standby, Standby_Script::HOOK_ACTIVATE, false},
    {"open_readonly", &Standby_Manager::open_readonly, Standby_Script::HOOK_OPEN_READONLY, false},
  };
  Standby_Manager* m = start();
  submit_created(doc("op"));
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      _log.clear();
      int const before = _script.calls(c.hook);
      EXPECT_EQ(c.accepted, (m->*c.op)("op"));
      if (c.accepted)
        {
          EXPECT_TRUE(_script.wait_calls(c.hook, before + 1));
          until_event("standby");
        }
      else
        {
          EXPECT_TRUE(_log.contains(LM_ERROR, c.refusal));
          EXPECT_EQ(before, _script.calls(c.hook));
        }
    }
  EXPECT_TRUE(m->cancel_standby("op"));
}

TEST_F(Standby_Manager_Test, removal_frees_the_ids_deletes_the_file_and_reports_deleted)
{
  Standby_Manager* m = start();
  submit_created(doc("gone"));
  nlohmann::json hourly = doc("gone");
  hourly["schedule"] = {{"type", "hourly"}, {"interval", 1}, {"start", "00:00:00"}, {"end", "00:00:00"}};
  ASSERT_TRUE(submit(hourly));   // an update that arms the timer

  ASSERT_TRUE(m->remove_standby("gone"));
  EXPECT_EQ(nullptr, find("gone"));
  EXPECT_FALSE(fs::exists(defs_dir() + "/gone"));
  EXPECT_EQ(1, _script.calls(Standby_Script::HOOK_CLEAN_UP));
  EXPECT_EQ(0, _script.calls(Standby_Script::HOOK_REMOVE));
  auto events = until_event("deleted");
  EXPECT_EQ("gone", static_cast<Job_Deleted_Event&>(*events.back()).definition_id());

  // The timer it had never fires on the deleted standby.
  _clock.advance(3 * 3600);
  Simple_Reactor::instance()->fence();

  // Its resources are free, and it is not loaded again.
  EXPECT_TRUE(submit(doc("gone-too")));
  nlohmann::json reuse = doc("reuse");
  reuse["source"]["id"] = "src-gone";
  reuse["target"]["id"] = "tgt-gone";
  EXPECT_TRUE(submit(reuse));
  stop();
  start();
  EXPECT_EQ(nullptr, find("gone"));
}

// A standby loaded from a file of another name is removed with that file.
TEST_F(Standby_Manager_Test, removal_deletes_the_file_the_standby_was_loaded_from)
{
  write_def("named-otherwise", doc("loaded"));
  Standby_Manager* m = start();
  ASSERT_NE(nullptr, find("loaded"));
  ASSERT_TRUE(m->enable_standby("loaded"));   // also saves it under its id
  until_event("standby");
  ASSERT_TRUE(fs::exists(defs_dir() + "/loaded"));
  ASSERT_TRUE(m->remove_standby("loaded"));
  EXPECT_FALSE(fs::exists(defs_dir() + "/named-otherwise"));
  EXPECT_FALSE(fs::exists(defs_dir() + "/loaded"));
  stop();
  start();
  EXPECT_EQ(nullptr, find("loaded"));
}

// The operation must not return before the action it met has ended.
TEST_F(Standby_Manager_Test, cancel_of_a_busy_standby_waits_for_the_action)
{
  busy_case(false);
}

TEST_F(Standby_Manager_Test, removal_of_a_busy_standby_waits_for_the_action)
{
  busy_case(true);
}

// Shutting down while an action runs: the manager's close waits for it and
// leaves nothing behind that refers to a deleted standby.
// Pairs of operations issued back to back through the manager by several
// threads at once, each on a standby of its own: every standby gets exactly
// the hooks, alerts and standby events of its operations one after the
// other, whatever the other threads do meanwhile.
TEST_F(Standby_Manager_Test, back_to_back_pairs_from_several_threads_each_run_as_asked)
{
  Standby_Manager* m = start();
  typedef bool (Standby_Manager::*Call)(const std::string&);
  struct Pair {
    Call a;
    Call b;
    int hooks;                         // hook runs (one starting event each)
    int standby_events;
    std::vector<std::string> alerts;   // "<code>:<action>"
  };
  const std::vector<Pair> pairs = {
    {&Standby_Manager::sync_standby, &Standby_Manager::cancel_standby, 1, 1, {}},
    {&Standby_Manager::sync_standby, &Standby_Manager::switch_standby, 2, 2, {"16:Switch", "17:Switch"}},
    {&Standby_Manager::switch_standby, &Standby_Manager::sync_standby, 2, 2, {"16:Switch", "17:Switch"}},
    {&Standby_Manager::sync_standby, &Standby_Manager::enable_standby, 1, 2, {"16:Enable", "17:Enable"}},
    {&Standby_Manager::disable_standby, &Standby_Manager::enable_standby, 0, 2,
     {"16:Disable", "17:Disable", "16:Enable", "17:Enable"}},
  };
  const int THREADS = 4, ROUNDS = 5;
  std::vector<std::string> names;
  for (int t = 0; t < THREADS; ++t)
    {
      names.push_back("mt-" + std::to_string(t));
      submit_created(doc(names.back()));
    }
  Job_Event_Manager::instance()->drain();
  std::remove(Host_Settings::instance()->alert_spool().c_str());

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r)
        for (const Pair& p : pairs)
          {
            EXPECT_TRUE((m->*p.a)(names[t]));
            // A cancel that meets the action answers false (its hooks run
            // to their end); one that comes after its end, true.
            bool const second = (m->*p.b)(names[t]);
            if (p.b != &Standby_Manager::cancel_standby)
              {
                EXPECT_TRUE(second);
              }
          }
    });
  for (std::thread& t : threads)
    t.join();
  for (const std::string& n : names)
    while (find(n)->busy())
      std::this_thread::yield();

  std::vector<std::string> expected_alerts;
  int expected_hooks = 0, expected_events = 0;
  for (int r = 0; r < ROUNDS; ++r)
    for (const Pair& p : pairs)
      {
        expected_hooks += p.hooks;
        expected_events += p.standby_events;
        expected_alerts.insert(expected_alerts.end(), p.alerts.begin(), p.alerts.end());
      }
  std::map<std::string, int> starting, standby;
  for (const auto& ev : Job_Event_Manager::instance()->drain())
    {
      if (std::string(ev->kind()) == "starting")
        ++starting[ev->definition().id()];
      else if (std::string(ev->kind()) == "standby")
        {
          ++standby[ev->definition().id()];
          // Nothing failed; enable and disable report idle and disabled.
          EXPECT_TRUE(ev->state() == JOB_STATE_COMPLETED || ev->state() == JOB_STATE_IDLE ||
                      ev->state() == JOB_STATE_DISABLED)
            << job_state_name(ev->state());
        }
    }
  std::map<std::string, std::vector<std::string>> alerts;
  for (const auto& a : read_alert_spool(Host_Settings::instance()->alert_spool()))
    alerts[a.at("standby_id").get<std::string>()].push_back(
      std::to_string(a.at("code").get<ACE_UINT64>() & 0xff) + ":" + a.at("detail").at("action").get<std::string>());
  for (const std::string& n : names)
    {
      SCOPED_TRACE(n);
      EXPECT_EQ(starting[n], expected_hooks);
      EXPECT_EQ(standby[n], expected_events);
      EXPECT_EQ(alerts[n], expected_alerts);
      EXPECT_EQ(Standby::state_text(find(n)->state()), "idle");
    }
  EXPECT_EQ(_script.calls(Standby_Script::HOOK_SWITCH), THREADS * ROUNDS * 2);
  EXPECT_EQ(_script.calls(Standby_Script::HOOK_OPEN_READONLY), 0);
}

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

// --- a busy standby and everybody else --------------------------------------

// Calls on a standby whose action runs wait for it without the manager's
// lock: while one waits, the other standbys answer, the registry lists, and
// stopping or removing lets the waiting call return without a new action.
class Busy_Standby_Test : public Standby_Manager_Test {
protected:
  // "busy" runs a sync whose hook blocks until released; `queued` is a
  // second sync of it, waiting in the manager for that action.
  void SetUp() override
  {
    Standby_Manager_Test::SetUp();
    _m = start();
    submit_created(doc("busy"));
    submit_created(doc("other"));
    _script.block(Standby_Script::HOOK_SYNC, true);
    ASSERT_TRUE(_m->sync_standby("busy"));
    ASSERT_TRUE(_script.wait_calls(Standby_Script::HOOK_SYNC, 1));
    _queued = std::thread([this] { _queued_result = _m->sync_standby("busy"); });
    while (_m->calls_under_way("busy") != 1)
      std::this_thread::yield();
  }
  void TearDown() override
  {
    _script.unblock_all();
    if (_queued.joinable())
      _queued.join();
    Standby_Manager_Test::TearDown();
  }
  // Runs f on a thread of its own and says whether it returned: a call
  // kept waiting behind the busy standby does not (a deadline against a
  // hang, not a speed measure).
  bool completes(const std::function<void()>& f)
  {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread t([&] {
      f();
      done.set_value();
    });
    bool const returned = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!returned)
      _script.unblock_all();   // let it unwind before the join
    t.join();
    return returned;
  }
  bool listed(const std::string& id)
  {
    ACE_Read_Guard<Standby_Manager::lock_type> guard(_m->mutex());
    return _m->standbys().find(id) != _m->standbys().end();
  }
  Standby_Manager* _m = nullptr;
  std::thread _queued;
  std::atomic<bool> _queued_result{true};
};

TEST_F(Busy_Standby_Test, calls_for_other_standbys_and_listings_do_not_wait)
{
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(listed("busy")); }));
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(_m->sync_standby("other")); }));
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(submit(doc("third"))); }));
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(_m->disable_standby("third")); }));
  EXPECT_TRUE(completes([&] { EXPECT_FALSE(_m->sync_standby("nobody")); }));
  // An update of the busy standby's definition needs no standby lock.
  nlohmann::json renamed = doc("busy");
  renamed["name"] = "renamed";
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(submit(renamed)); }));
  EXPECT_EQ(1u, _m->calls_under_way("busy"));

  // The queued sync starts its own action once the first one ended.
  _script.release(Standby_Script::HOOK_SYNC, 3);
  _queued.join();
  EXPECT_TRUE(_queued_result);
  EXPECT_TRUE(_script.wait_calls(Standby_Script::HOOK_SYNC, 3));
  EXPECT_EQ(0u, _m->calls_under_way("busy"));
}

TEST_F(Busy_Standby_Test, stop_refuses_new_calls_and_the_queued_call_starts_nothing)
{
  std::thread stopper([&] { _m->shut_down(); });
  // Stopping marks every standby before it waits for the busy one.
  while (!find("busy")->actions_stopped() || !find("other")->actions_stopped())
    std::this_thread::yield();
  EXPECT_TRUE(completes([&] { EXPECT_FALSE(_m->sync_standby("other")); }));
  EXPECT_TRUE(completes([&] { EXPECT_FALSE(submit(doc("late"))); }));
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(listed("other")); }));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Standby other refused: the standby service is stopping"));

  // The cancel would end the hook; here the test does.
  _script.release(Standby_Script::HOOK_SYNC);
  stopper.join();
  _queued.join();
  EXPECT_FALSE(_queued_result);
  EXPECT_TRUE(_log.contains(LM_ERROR, "Standby busy takes no new action"));
  stop();
  EXPECT_EQ(1, _script.calls(Standby_Script::HOOK_SYNC));
}

TEST_F(Busy_Standby_Test, removal_waits_for_the_queued_call_which_starts_nothing)
{
  std::atomic<bool> removed{false};
  std::thread remover([&] { removed = _m->remove_standby("busy"); });
  while (!find("busy")->actions_stopped())
    std::this_thread::yield();
  // Meanwhile: another removal says it is under way, a submission of the
  // same id is refused, the others answer.
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(_m->remove_standby("busy")); }));
  EXPECT_TRUE(completes([&] { EXPECT_FALSE(submit(doc("busy"))); }));
  EXPECT_TRUE(completes([&] { EXPECT_FALSE(_m->enable_standby("busy")); }));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Standby busy is being removed"));
  EXPECT_TRUE(completes([&] { EXPECT_TRUE(_m->sync_standby("other")); }));

  _script.release(Standby_Script::HOOK_SYNC, 2);
  remover.join();
  _queued.join();
  EXPECT_TRUE(removed);
  EXPECT_FALSE(_queued_result);
  EXPECT_EQ(nullptr, find("busy"));
  // Busy's first and other's (its action thread may still be on its way
  // to the hook); the queued call started none.
  EXPECT_TRUE(_script.wait_calls(Standby_Script::HOOK_SYNC, 2));
  EXPECT_EQ(2, _script.calls(Standby_Script::HOOK_SYNC));
  // Its resources are free again.
  EXPECT_TRUE(submit(doc("busy")));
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
