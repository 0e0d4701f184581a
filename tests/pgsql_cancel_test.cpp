// A cancel of a PostgreSQL switch held just after the old primary stopped:
// it never leaves the pair without a running primary. Past the stop the
// switch is finished or undone whatever the cancel asks, the undo itself is
// never stopped by it, and an undo that fails leaves the standby in Error
// with that reason. A create cancelled (or removed) while the server of its
// new standby is starting leaves no server and nothing of the copy.

#include "tests/support/host_process.h"
#include "tests/support/pg_processes.h"
#include "tests/support/pg_tool_holds.h"
#include "tests/support/pgsql_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

const char* const IN_RECOVERY = "SELECT pg_is_in_recovery()";

}  // namespace

class Pgsql_Cancel_Test : public Pgsql_Fixture {
};

TEST_F(Pgsql_Cancel_Test, ACancelAfterTheOldPrimaryStoppedNeverLeavesThePairWithoutAPrimary)
{
  Pg_Tool_Holds holds(_pg, fake_bin_dir());
  ASSERT_TRUE(holds.ready());
  struct Case {
    const char* name;
    bool promote_fails;
    bool restart_fails;
    const char* state;        // after the switch
    bool switched;            // b serves, a follows it
    const char* reason;       // a part of the outcome's reason; empty: none
  };
  const Case cases[] = {
    {"the switch goes on to its end", false, false, "idle", true, ""},
    {"the promotion fails: undone, the old primary serves", true, false, "error", false, "pg_ctl promote"},
    {"the undo fails too: Error with that reason", true, true, "error", false, "could not be started again"},
  };
  int n = 0;
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.name);
      ++n;
      Pg_Cluster a(_pg, "a" + std::to_string(n));
      Pg_Cluster b(_pg, "b" + std::to_string(n));
      const std::string id = "cancel-" + std::to_string(n);
      start_primary(a);
      ASSERT_TRUE(a.exec("CREATE TABLE items AS SELECT generate_series(1, 100) AS i"));
      nlohmann::json doc = def_doc(id, a, b);
      doc["options"]["bin_dir"] = fake_bin_dir();
      ASSERT_EQ(submit(doc).state, "idle");

      const std::string hold = "stopped-" + std::to_string(n);
      holds.hold(hold, " stop -D " + a.data_dir() + " ", true);
      if (c.promote_fails)
        holds.fail("promote-" + std::to_string(n), " promote -D " + b.data_dir() + " ");
      if (c.restart_fails)
        holds.fail("restart-" + std::to_string(n), " start -D " + a.data_dir() + " ");
      _log.clear();
      ASSERT_TRUE(_manager->switch_standby(id));
      ASSERT_TRUE(holds.reached(hold));
      // The old primary has stopped; the cancel arrives and waits for the
      // switch, which goes on once released.
      Standby* sb = standby(id);
      bool cancelled = true;
      std::thread canceller([&] { cancelled = _manager->cancel_standby(id); });
      for (int i = 0; i < 6000 && sb->queued() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_GE(sb->queued(), 1);
      holds.release(hold);
      Outcome o;
      collect_events(o);
      canceller.join();
      o.state = Standby::state_text(sb->state());
      for (const Log_Record& r : _log.records())
        o.log += r.text;

      EXPECT_FALSE(cancelled) << "past the stop the switch is not cancelled";
      EXPECT_EQ(o.state, c.state) << o.log;
      // The result's label is the module's: a cancel that met the action
      // running may still name it "cancelled" (the state and the reason
      // are the plug-in's, and true).
      const Standby_Outcome last = sb->last_action();
      EXPECT_NE(last.result, c.switched ? "failed" : "succeeded") << last.reason;
      if (*c.reason != '\0')
        {
          EXPECT_NE(last.reason.find(c.reason), std::string::npos) << last.reason;
        }
      bool b_serves = c.switched;
      if (c.restart_fails)
        {
          // Nothing could be started: shown as such, and the next action
          // finishes the switch (the standby had replayed the stop's
          // checkpoint) or undoes it before anything else.
          EXPECT_EQ(a.value(IN_RECOVERY).rfind("ERROR", 0), 0u);
          EXPECT_EQ(b.value(IN_RECOVERY), "t");
          Outcome again = act(id, [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
          EXPECT_NE(again.log.find("the switch was cut short"), std::string::npos) << again.log;
          b_serves = b.value(IN_RECOVERY) == "f";
        }
      Pg_Cluster& primary = b_serves ? b : a;
      Pg_Cluster& other = b_serves ? a : b;
      EXPECT_EQ(primary.value(IN_RECOVERY), "f") << o.log;
      EXPECT_EQ(other.value(IN_RECOVERY), "t") << o.log;
      EXPECT_EQ(primary.value("SELECT count(*) FROM items"), "100");
    }
}

TEST_F(Pgsql_Cancel_Test, ACancelBeforeTheOldPrimaryStopsCancelsAndChangesNothing)
{
  Pg_Tool_Holds holds(_pg, fake_bin_dir());
  ASSERT_TRUE(holds.ready());
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  const std::string id = "cancel-early";
  nlohmann::json doc = def_doc(id, a, b);
  doc["options"]["bin_dir"] = fake_bin_dir();
  ASSERT_EQ(submit(doc).state, "idle");
  // An activation, held at its first look at the standby, before it fences
  // the old primary.
  ASSERT_TRUE(submit(reversed(doc)).accepted);
  holds.hold("early", " status -D " + b.data_dir() + " ", false);
  ASSERT_TRUE(_manager->activate_standby(id));
  ASSERT_TRUE(holds.reached("early"));
  Standby* sb = standby(id);
  bool cancelled = false;
  std::thread canceller([&] { cancelled = _manager->cancel_standby(id); });
  for (int i = 0; i < 6000 && sb->queued() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  holds.release("early");
  Outcome o;
  collect_events(o);
  canceller.join();
  // Reported cancelled (the history's label is the module's to make).
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(Standby::state_text(sb->state()), "idle");
  EXPECT_NE(sb->last_action().result, "succeeded");
  EXPECT_EQ(a.value(IN_RECOVERY), "f");
  EXPECT_EQ(b.value(IN_RECOVERY), "t");
  EXPECT_FALSE(std::filesystem::exists(a.data_dir() + "/standby.signal"));
}

// The create is held in the server that its pg_ctl start forked (out of the
// tool's process group, before postmaster.pid): a cancel, or a removal that
// cancels it, kills pg_ctl while that server goes on starting. The undo
// must find it and stop it before it empties the copy, or the directory
// would fill again under no record (and the removal refuse it as "not a
// copy this standby made").
TEST_F(Pgsql_Cancel_Test, ACreateStoppedWhileItsServerStartsLeavesNoServerAndNoCopy)
{
  Pg_Tool_Holds holds(_pg, fake_bin_dir());
  ASSERT_TRUE(holds.ready());
  Pg_Cluster a(_pg, "a");
  start_primary(a);
  struct Case {
    const char* name;
    bool removal;    // the removal cancels the create; otherwise a cancel, then the removal
    bool release;    // the held server goes on once the undo waits for it; otherwise it never gets far
  };
  int n = 0;
  for (const Case& c : {Case{"cancelled, then removed", false, true}, Case{"removed while it runs", true, true},
                        Case{"a server that never writes postmaster.pid is killed", false, false}})
    {
      SCOPED_TRACE(c.name);
      ++n;
      Pg_Cluster b(_pg, "b" + std::to_string(n));
      const std::string id = "create-" + std::to_string(n);
      nlohmann::json doc = def_doc(id, a, b);
      doc["options"]["bin_dir"] = fake_bin_dir();
      const std::string hold = "server-" + std::to_string(n);
      holds.hold_server(hold, " -D " + b.data_dir() + " ");
      Standby_Def_var def = read_standby_def(doc);
      ASSERT_TRUE(def);
      _log.clear();
      ASSERT_TRUE(_manager->submit_standby(def));
      ASSERT_TRUE(holds.reached(hold));
      ASSERT_FALSE(pg_processes_of(b.data_dir()).empty());

      bool done = false;
      std::thread stopper([&] {
        done = c.removal ? _manager->remove_standby(id) : _manager->cancel_standby(id);
      });
      // Released once the undo waits for it: the server then really starts
      // in the copy, and must be stopped there. Unreleased, it is killed.
      for (int i = 0; c.release && i < 3000; ++i)
        {
          std::string text;
          for (const Log_Record& r : _log.records())
            text += r.text;
          if (text.find("a server is starting in " + b.data_dir()) != std::string::npos)
            break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      if (c.release)
        holds.release(hold);
      else
        {
          // The undo waits for the server to write postmaster.pid: its time
          // limit passes on the injected clock.
          EXPECT_TRUE(eventually([&] {
            std::string text;
            for (const Log_Record& r : _log.records())
              text += r.text;
            return text.find("a server is starting in " + b.data_dir()) != std::string::npos;
          }));
          _clock.advance(10);
        }
      stopper.join();
      EXPECT_TRUE(done);
      std::string log;
      for (const Log_Record& r : _log.records())
        log += r.text;
      // A released server is stopped once it wrote postmaster.pid; under
      // load it may also end on its own first (its pg_ctl was killed with
      // its group), which the undo sees as nothing left to stop. Either way
      // no server and no copy stay (below).
      if (c.release)
        EXPECT_TRUE(log.find("pg_ctl stop -D " + b.data_dir() + " -m immediate") != std::string::npos ||
                    log.find("killed the server starting in " + b.data_dir()) == std::string::npos)
          << log;
      else
        EXPECT_NE(log.find("killed the server starting in " + b.data_dir()), std::string::npos) << log;
      if (!c.removal)
        {
          EXPECT_TRUE(pg_processes_of(b.data_dir()).empty()) << log;
          ASSERT_NE(standby(id), nullptr);
          EXPECT_NE(standby(id)->last_action().result, "succeeded");
          EXPECT_TRUE(_manager->remove_standby(id)) << log;
        }
      EXPECT_EQ(standby(id), nullptr) << log;
      EXPECT_EQ(pg_processes_of(b.data_dir()), std::vector<std::string>()) << log;
      EXPECT_FALSE(std::filesystem::exists(b.data_dir())) << log;
      EXPECT_EQ(a.value("SELECT count(*) FROM pg_replication_slots"), "0");
      EXPECT_EQ(a.value(IN_RECOVERY), "f");
    }
}
