// The reaction table of the standby state machine, walked row by row, with
// the deferral of switch, activate and remove while syncing and the restore
// of the saved state at construction.

#include "standby/standby_state.h"
#include "tests/support/scripted_fixture.h"

#include <functional>
#include <map>
#include <thread>
#include <typeindex>

namespace {

// The values index EV_NAME, and EV_COUNT ends the loop of the table test. A new event goes before
// EV_COUNT and needs a name at the same position and a case in post().
enum Ev { CREATE, SYNC, SWITCH, ACTIVATE, REMOVE, CANCEL, SUCCESS, FAILURE, CANCELED, INIT_IDLE, EV_COUNT };
const char* const EV_NAME[] = {"create", "sync", "switch", "activate", "remove", "cancel",
                               "success", "failure", "canceled", "init(0)"};

// Each event is a type of its own, so an enumerator must be mapped to an object before it can be
// stored in a table. The restore event is sent only with STATE_IDLE here; its other values have
// their own test below.
void post(Standby& s, Ev e)
{
  switch (e)
    {
    case CREATE: s.process_event(Standby_Ev_Create()); break;
    case SYNC: s.process_event(Standby_Ev_Sync()); break;
    case SWITCH: s.process_event(Standby_Ev_Switch()); break;
    case ACTIVATE: s.process_event(Standby_Ev_Activate()); break;
    case REMOVE: s.process_event(Standby_Ev_Remove()); break;
    case CANCEL: s.process_event(Standby_Ev_Cancel()); break;
    case SUCCESS: s.process_event(Standby_Ev_Success()); break;
    case FAILURE: s.process_event(Standby_Ev_Failure()); break;
    case CANCELED: s.process_event(Standby_Ev_Canceled()); break;
    case INIT_IDLE: s.process_event(Standby_Ev_Init(STATE_IDLE)); break;
    case EV_COUNT: break;
    }
}

// Reads the state from the machine itself, while state() returns the copy kept for other threads;
// the tests compare both. The machine must have an active state, because the iterator is
// dereferenced without a check.
std::string current(const Standby& s)
{
  return Standby::state_text(typeid(*s.state_begin()));
}

// How each state is reached from Idle.
const std::map<std::string, std::vector<Ev>> PATH = {
  {"init", {REMOVE, SUCCESS}},
  {"idle", {}},
  {"creating", {CREATE}},
  {"create_canceling", {CREATE, CANCEL}},
  {"syncing", {SYNC}},
  {"sync_canceling", {SYNC, CANCEL}},
  {"switching", {SWITCH}},
  {"switch_canceling", {SWITCH, CANCEL}},
  {"activating", {ACTIVATE}},
  {"activate_canceling", {ACTIVATE, CANCEL}},
  {"activated", {ACTIVATE, SUCCESS}},
  {"error", {CREATE, FAILURE}},
  {"removing", {REMOVE}},
};

// Every listed reaction; any other (state, event) pair leaves the state as it was.
const std::map<std::pair<std::string, Ev>, std::string> TABLE = {
  {{"init", CREATE}, "creating"},
  {{"init", INIT_IDLE}, "idle"},
  {{"idle", CREATE}, "creating"},
  {{"idle", SYNC}, "syncing"},
  {{"idle", SWITCH}, "switching"},
  {{"idle", ACTIVATE}, "activating"},
  {{"idle", REMOVE}, "removing"},
  {{"creating", CANCEL}, "create_canceling"},
  {{"creating", SUCCESS}, "idle"},
  {{"creating", FAILURE}, "error"},
  {{"create_canceling", CANCELED}, "init"},
  {{"create_canceling", SUCCESS}, "idle"},
  {{"create_canceling", FAILURE}, "error"},
  {{"syncing", CANCEL}, "sync_canceling"},
  {{"syncing", SUCCESS}, "idle"},
  {{"syncing", FAILURE}, "error"},
  {{"sync_canceling", CANCELED}, "idle"},
  {{"sync_canceling", SUCCESS}, "idle"},
  {{"sync_canceling", FAILURE}, "error"},
  {{"switching", CANCEL}, "switch_canceling"},
  {{"switching", SUCCESS}, "idle"},
  {{"switching", FAILURE}, "error"},
  {{"switch_canceling", CANCELED}, "idle"},
  {{"switch_canceling", SUCCESS}, "idle"},
  {{"switch_canceling", FAILURE}, "error"},
  {{"activating", CANCEL}, "activate_canceling"},
  {{"activating", SUCCESS}, "activated"},
  {{"activating", FAILURE}, "error"},
  {{"activate_canceling", CANCELED}, "idle"},
  {{"activate_canceling", SUCCESS}, "activated"},
  {{"activate_canceling", FAILURE}, "error"},
  {{"activated", CREATE}, "creating"},
  {{"activated", SYNC}, "syncing"},
  {{"activated", SWITCH}, "switching"},
  {{"activated", ACTIVATE}, "activating"},
  {{"activated", REMOVE}, "removing"},
  {{"error", CREATE}, "creating"},
  {{"error", SYNC}, "syncing"},
  {{"error", ACTIVATE}, "activating"},
  {{"error", REMOVE}, "removing"},
  {{"removing", SUCCESS}, "init"},
  {{"removing", FAILURE}, "error"},
};

// The machine is driven directly from the test thread; the reactor does not
// run, so the completions the actions ask for never come back.
class Standby_State_Test : public Scripted_Fixture {
protected:
  // With no completions coming back, success, failure and canceled reach the machine only through
  // post(). A working state therefore lasts until the test ends it.
  Standby_State_Test() : Scripted_Fixture(false) {}

  // Takes the state before each event, because wait_for_hooks() can tell only from a change that
  // an action was started. A failed assertion in there returns from that function alone, so the
  // remaining events are still posted.
  void drive(Standby& s, const std::vector<Ev>& events)
  {
    for (Ev e : events)
      {
        std::string before = current(s);
        post(s, e);
        wait_for_hooks(s, before);
      }
  }

  // A working state just entered started an action: wait until its hook ran.
  void wait_for_hooks(Standby& s, const std::string& before)
  {
    // Only these five states are waited for. The canceling states are left out: entering one calls
    // no further hook that the test could count.
    static const std::map<std::string, Standby_Script::Hook> HOOK = {
      {"creating", Standby_Script::HOOK_CREATE}, {"syncing", Standby_Script::HOOK_SYNC},
      {"switching", Standby_Script::HOOK_SWITCH}, {"activating", Standby_Script::HOOK_ACTIVATE},
      {"removing", Standby_Script::HOOK_REMOVE}};
    // An ignored or deferred event, such as a switch while syncing, leaves the state as it was.
    // Waiting after it would be for a hook call that never comes.
    std::string now = current(s);
    auto it = HOOK.find(now);
    if (it == HOOK.end() || now == before)
      return;
    // The script counts calls over all standbys of a test, so the number to wait for must grow in
    // the same way. The second standby to enter "creating" waits for two create calls, not one.
    int n = ++_expected[it->second];
    ASSERT_TRUE(_script.wait_calls(it->second, n));
    // The next action may start once this one's thread has done its work.
    while (s.action_running())
      std::this_thread::yield();
  }

  // Calls expected so far for each hook. A hook not seen yet starts at 0, and the counts begin
  // afresh with each test, as gtest builds a new fixture for it.
  std::map<Standby_Script::Hook, int> _expected;
};

TEST_F(Standby_State_Test, every_state_reacts_to_every_event_as_the_table_says)
{
  // Numbers the standbys across both loops: 13 states times 10 events make 130 ids. Records
  // outlive their standby, so a repeated id could start from what an earlier pair left behind.
  int index = 0;
  for (const auto& from : PATH)
    for (int e = 0; e < EV_COUNT; ++e)
      {
        Standby* s = make("table-" + std::to_string(index++));
        ASSERT_EQ(current(*s), "idle");
        drive(*s, from.second);
        // Checks that the path really led to the row's state, so a broken path is not mistaken for
        // a wrong reaction.
        ASSERT_EQ(current(*s), from.first);
        drive(*s, {static_cast<Ev>(e)});
        // A pair without a row must leave the state alone: "error" with a switch expects "error".
        // A switch while syncing also looks unchanged here, though it is deferred and not dropped;
        // the replay test below tells the two apart.
        auto row = TABLE.find({from.first, static_cast<Ev>(e)});
        std::string expected = row != TABLE.end() ? row->second : from.first;
        EXPECT_EQ(current(*s), expected) << from.first << " + " << EV_NAME[e];
        // What info() and the action thread read, without the lock.
        EXPECT_EQ(Standby::state_text(s->state()), expected) << from.first << " + " << EV_NAME[e];
        // Ends this standby before the next is made, so only one exists at a time.
        destroy(s);
      }
}

TEST_F(Standby_State_Test, restore_event_only_moves_init)
{
  // The values 3 and -1 stand for no state to restore, and the machine has to stay in Init for
  // them.
  const std::vector<std::pair<Init_State, std::string>> cases = {
    {STATE_IDLE, "idle"}, {STATE_ACTIVATED, "activated"}, {STATE_ERROR, "error"}, {static_cast<Init_State>(3), "init"},
    {static_cast<Init_State>(-1), "init"}};
  int index = 0;
  for (const auto& c : cases)
    {
      Standby* s = make("restore-" + std::to_string(index++));
      // Construction already leaves Init for Idle, so the test has to go back through a finished
      // remove before a restore event can have an effect.
      drive(*s, PATH.at("init"));
      s->process_event(Standby_Ev_Init(c.first));
      EXPECT_EQ(current(*s), c.second) << c.first;
      EXPECT_EQ(Standby::state_text(s->state()), c.second) << c.first;
      // A second restore event asks for Error. Where the first one left Init, it must change
      // nothing; where the machine is still in Init, the event may be accepted, so those rows are
      // not checked.
      s->process_event(Standby_Ev_Init(STATE_ERROR));
      if (c.second != "init")
        {
          EXPECT_EQ(current(*s), c.second) << "restore event outside Init must be discarded";
        }
      destroy(s);
    }
}

// Deferred requests come back in the order they arrived, right after the
// syncing states are left, and are deferred again in Sync_Canceling.
TEST_F(Standby_State_Test, deferred_requests_replay_in_arrival_order)
{
  struct Case {
    std::vector<Ev> events;
    std::string expected;
  };
  // Replay goes on past a request the new state does not take. In the last row Error drops the
  // switch and then accepts the activate. In {SYNC, REMOVE, SWITCH, SUCCESS} the remove goes first
  // from Idle, and the switch then finds "removing", which has no reaction to it.
  const std::vector<Case> cases = {
    {{SYNC, SWITCH, SUCCESS}, "switching"},
    {{SYNC, SWITCH, ACTIVATE, SUCCESS}, "switching"},
    {{SYNC, REMOVE, SWITCH, SUCCESS}, "removing"},
    {{SYNC, ACTIVATE, REMOVE, SUCCESS}, "activating"},
    {{SYNC, SWITCH, CANCEL}, "sync_canceling"},
    {{SYNC, SWITCH, CANCEL, SUCCESS}, "switching"},
    {{SYNC, ACTIVATE, CANCEL, CANCELED}, "activating"},
    {{SYNC, SWITCH, FAILURE}, "error"},      // Error does not accept a switch
    {{SYNC, REMOVE, FAILURE}, "removing"},
    {{SYNC, SWITCH, CANCEL, ACTIVATE, FAILURE}, "activating"},
  };
  int index = 0;
  for (const Case& c : cases)
    {
      Standby* s = make("defer-" + std::to_string(index++));
      // The replay happens within the event that ends the sync, so drive() sees one step from
      // "syncing" to "switching" and waits for the switch hook.
      drive(*s, c.events);
      // make() above has already moved index on, so index - 1 is the zero-based row.
      EXPECT_EQ(current(*s), c.expected) << "case " << index - 1;
      destroy(s);
    }
}

// Construction restores Error from a record that says so and Idle otherwise.
TEST_F(Standby_State_Test, construction_restores_the_recorded_state)
{
  // Only 2 comes back as Error. The other numbers, including the out-of-range 7 and -3, must give
  // a usable Idle standby.
  const std::vector<std::pair<ACE_INT32, std::string>> cases = {{0, "idle"}, {1, "idle"}, {2, "error"}, {7, "idle"}, {-3, "idle"}};
  int index = 0;
  for (const auto& c : cases)
    {
      // Both standbys share this id, so the second one opens the record the first one wrote.
      std::string id = "saved-" + std::to_string(index++);
      Standby* first = make(id);
      ASSERT_NE(first->activity(), nullptr);
      first->activity()->init_state = static_cast<Init_State>(c.first);
      // The first standby must be gone before the second is made, so that the second reads the
      // state from the record during its own construction.
      destroy(first);
      Standby* second = make(id);
      EXPECT_EQ(current(*second), c.second) << c.first;
      EXPECT_EQ(Standby::state_text(second->state()), c.second);
      // The log line shows the number as recorded, so a 7 can still be seen there although the
      // standby starts as Idle.
      EXPECT_TRUE(_log.contains(LM_DEBUG, "Standby act state :" + std::to_string(c.first)));
      destroy(second);
    }
}

TEST_F(Standby_State_Test, states_trace_their_class_name_on_entry)
{
  Standby* s = make("trace");
  // These events pass through Syncing and Sync_Canceling to Error. The Init and Idle lines
  // expected below come from construction in make(), which enters Init first and then restores
  // Idle.
  drive(*s, {SYNC, CANCEL, FAILURE});
  for (const char* name : {"Standby_State_Init\n", "Standby_State_Idle\n", "Standby_State_Syncing\n",
                           "Standby_State_Sync_Canceling\n", "Standby_State_Error\n"})
    EXPECT_TRUE(_log.contains(LM_TRACE, name)) << name;
}

TEST_F(Standby_State_Test, state_text_is_the_lower_case_name_after_state)
{
  // Needs only the type, not a standby. The underscore inside a two-word name is kept. PATH and
  // TABLE use these texts as keys, so renaming a state class means changing them too.
  EXPECT_EQ(Standby::state_text(typeid(Standby_State_Activate_Canceling)), "activate_canceling");
  EXPECT_EQ(Standby::state_text(typeid(Standby_State_Sync_Canceling)), "sync_canceling");
  EXPECT_EQ(Standby::state_text(typeid(Standby_State_Idle)), "idle");
  EXPECT_EQ(Standby::state_text(typeid(Standby_State_Init)), "init");
}

} // namespace
