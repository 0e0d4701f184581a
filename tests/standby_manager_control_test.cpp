// The standby registry's control operations: each reaches its standby and
// returns its answer, unknown ids, and removal with what it frees.

#include "contracts/job.h"
#include "tests/support/standby_manager_fixture.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;

// --- control operations ----------------------------------------------------

TEST_F(Standby_Manager_Test, control_operations_on_an_unregistered_id_fail)
{
  // Pointers to member functions let one loop drive the eight calls, which share the signature
  // taking an id and returning bool.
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
      // Emptied on each pass, so the count of 1 below belongs to this operation alone; without it
      // the second pass would already find 2.
      _log.clear();
      EXPECT_FALSE((m->*op.second)("nobody"));
      EXPECT_EQ(1u, _log.count(LM_ERROR, "Standby nobody not found"));
    }
  // With no standby registered there is nothing to cancel, and that counts as success, unlike a
  // cancel of one unknown id.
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
  // This has to be a fatal check: the cast below is unchecked and valid only for an event of the
  // deleted kind.
  ASSERT_STREQ("deleted", ev->kind());
  EXPECT_EQ("ghost", static_cast<Job_Deleted_Event&>(*ev).definition_id());
}

// The manager forwards and returns the standby's own answer: a primary
// refuses activate and open_readonly itself, a created standby a create.
TEST_F(Standby_Manager_Test, each_operation_reaches_its_standby_and_returns_its_answer)
{
  typedef bool (Standby_Manager::*Op)(const std::string&);
  // The cases run in this order on one standby, so each starts from the state the one before left;
  // disable comes before enable so that switch meets an enabled standby.
  struct Case {
    const char* name;
    Op op;
    Standby_Script::Hook hook;
    bool accepted;
    // Cases that give no text of their own expect this one; create overrides it because it is
    // refused for its state, not its role.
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
      // Hook counts add up over the test, so each case compares with the count just before its
      // call: sync starts from 0 and waits for 1.
      int const before = _script.calls(c.hook);
      EXPECT_EQ(c.accepted, (m->*c.op)("op"));
      if (c.accepted)
        {
          EXPECT_TRUE(_script.wait_calls(c.hook, before + 1));
          // The hook having been called does not mean the action has ended. Waiting for its event
          // keeps the next case from meeting a busy standby.
          until_event("standby");
        }
      else
        {
          EXPECT_TRUE(_log.contains(LM_ERROR, c.refusal));
          // An unchanged count shows that the refusal came before the hook was run.
          EXPECT_EQ(before, _script.calls(c.hook));
        }
    }
  // Nothing is running by now, and a cancel that finds no action answers true.
  EXPECT_TRUE(m->cancel_standby("op"));
}

TEST_F(Standby_Manager_Test, removal_frees_the_ids_deletes_the_file_and_reports_deleted)
{
  Standby_Manager* m = start();
  submit_created(doc("gone"));
  // The same id as the registered standby makes this submission an update instead of a second
  // standby.
  nlohmann::json hourly = doc("gone");
  hourly["schedule"] = {{"type", "hourly"}, {"interval", 1}, {"start", "00:00:00"}, {"end", "00:00:00"}};
  ASSERT_TRUE(submit(hourly));   // an update that arms the timer

  ASSERT_TRUE(m->remove_standby("gone"));
  EXPECT_EQ(nullptr, find("gone"));
  EXPECT_FALSE(fs::exists(defs_dir() + "/gone"));
  EXPECT_EQ(1, _script.calls(Standby_Script::HOOK_CLEAN_UP));
  // Removing a standby runs its clean-up hook once; the remove hook is a separate one and must
  // stay untouched.
  EXPECT_EQ(0, _script.calls(Standby_Script::HOOK_REMOVE));
  auto events = until_event("deleted");
  EXPECT_EQ("gone", static_cast<Job_Deleted_Event&>(*events.back()).definition_id());

  // The timer it had never fires on the deleted standby.
  _clock.advance(3 * 3600);
  // The clock has moved 10800 seconds, three of the one-hour intervals, so a timer left behind
  // would be due by now.
  Simple_Reactor::instance()->fence();

  // Its resources are free, and it is not loaded again.
  EXPECT_TRUE(submit(doc("gone-too")));
  // A different id claims the source and target names that belonged to the removed standby, which
  // shows that those were released along with the id.
  EXPECT_TRUE(submit(doc_claiming("reuse", "src-gone", "tgt-gone")));
  // A new start reads the definition directory again, so a file left there would bring the standby
  // back.
  stop();
  start();
  EXPECT_EQ(nullptr, find("gone"));
}

// A standby loaded from a file of another name is removed with that file.
TEST_F(Standby_Manager_Test, removal_deletes_the_file_the_standby_was_loaded_from)
{
  // The file name differs from the id inside it, so deleting only the file named after the id
  // would miss this one.
  write_def("named-otherwise", doc("loaded"));
  Standby_Manager* m = start();
  ASSERT_NE(nullptr, find("loaded"));
  ASSERT_TRUE(m->enable_standby("loaded"));   // also saves it under its id
  // Wait for the enable to finish before looking for the file it saves; from then on two files
  // hold this definition.
  until_event("standby");
  ASSERT_TRUE(fs::exists(defs_dir() + "/loaded"));
  ASSERT_TRUE(m->remove_standby("loaded"));
  // Both files must go, since either one alone would register the standby again at the restart
  // below.
  EXPECT_FALSE(fs::exists(defs_dir() + "/named-otherwise"));
  EXPECT_FALSE(fs::exists(defs_dir() + "/loaded"));
  stop();
  start();
  EXPECT_EQ(nullptr, find("loaded"));
}

}  // namespace
