// Many threads drive a real manager at random (submits, updates, actions,
// cancels, enables, removals, resubmits) while the clock fires scheduled
// syncs, hooks of random length fail or stop for a cancel, and the service is
// stopped and started again. A ledger checks what must always hold: every
// hook run has exactly one report of its own type, no standby is left in a
// working state without a thread, and after each restart the files say what
// memory said. The run is bounded in count; its seed is printed and
// STANDBY_STRESS_SEED replays it (the same choices; the interleaving is the
// machine's). Run under ThreadSanitizer and AddressSanitizer.

#include "standby/standby_activity.h"
#include "standby/standby_state.h"
#include "tests/support/standby_manager_fixture.h"

#include <ace/Guard_T.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

typedef Standby_Script S;

const int IDS = 6;
const int WORKERS = 4;
const int OPS_PER_WORKER = 120;
const int ROUNDS = 4;

std::uint64_t mix(std::uint64_t x)
{
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

const char* hook_word(S::Hook h)
{
  switch (h)
    {
    case S::HOOK_CREATE: return "create";
    case S::HOOK_SYNC: return "sync";
    case S::HOOK_SWITCH: return "switch";
    case S::HOOK_ACTIVATE: return "activate";
    case S::HOOK_OPEN_READONLY: return "open_readonly";
    case S::HOOK_REMOVE: return "remove";
    default: return "?";
    }
}

bool working(const std::type_info& t)
{
  return t == typeid(Standby_State_Creating) || t == typeid(Standby_State_Syncing) ||
         t == typeid(Standby_State_Switching) || t == typeid(Standby_State_Activating) ||
         t == typeid(Standby_State_Removing) || t == typeid(Standby_State_Create_Canceling) ||
         t == typeid(Standby_State_Sync_Canceling) || t == typeid(Standby_State_Switch_Canceling) ||
         t == typeid(Standby_State_Activate_Canceling);
}

// What memory says of a standby just before the service ends.
struct Kept {
  bool enabled;
  std::string name;
  Role source;
  Role target;
  int last_type;
  std::string last_result;
  bool copy;   // the record's "the copy exists"
  bool operator==(const Kept& o) const
  {
    return enabled == o.enabled && name == o.name && source == o.source && target == o.target &&
           last_type == o.last_type && last_result == o.last_result && copy == o.copy;
  }
};

std::ostream& operator<<(std::ostream& os, const Kept& k)
{
  return os << "{enabled " << k.enabled << ", name " << k.name << ", roles " << k.source << "/" << k.target
            << ", last " << k.last_type << " " << k.last_result << ", copy " << k.copy << "}";
}

class Standby_Ledger_Stress_Test : public Standby_Manager_Test {
protected:
  void SetUp() override
  {
    Standby_Manager_Test::SetUp();
    const char* replay = std::getenv("STANDBY_STRESS_SEED");
    _seed = replay != nullptr && *replay != '\0' ? std::strtoull(replay, nullptr, 10) : std::random_device{}();
    std::printf("standby ledger stress: seed %llu (replay with STANDBY_STRESS_SEED=%llu)\n",
                static_cast<unsigned long long>(_seed), static_cast<unsigned long long>(_seed));
    std::fflush(stdout);
    _script.driver([this](S::Hook h, const std::string& id, const std::function<bool()>& cancelled) {
      return drive(h, id, cancelled);
    });
  }
  void TearDown() override
  {
    Standby_Manager_Test::TearDown();
    _script.driver(S::Driver());
  }

  // A hook of random length (up to 4 ms) that fails now and then and, most
  // of the time, stops when its standby is cancelled. Its choices follow
  // from the seed, the id and how many hooks of that id ran before.
  bool drive(S::Hook h, const std::string& id, const std::function<bool()>& cancelled)
  {
    std::size_t n = 0;
    {
      std::lock_guard<std::mutex> g(_ledger_lock);
      std::vector<std::string>& runs = _runs[id];
      runs.push_back(hook_word(h));
      n = runs.size();
    }
    const std::uint64_t r = mix(_seed ^ mix(std::hash<std::string>()(id)) ^ mix(n));
    const int slices = static_cast<int>(r % 16);
    const bool honours_cancel = (r >> 8) % 4 != 0;
    const bool fails = (r >> 16) % 7 == 0;
    for (int i = 0; i < slices; ++i)
      {
        if (honours_cancel && cancelled())
          return false;
        std::this_thread::sleep_for(std::chrono::microseconds(250));
      }
    return !fails;
  }

  static std::string id_of(int i) { return "st-" + std::to_string(i); }

  nlohmann::json doc_of(const std::string& id, bool enabled, int version)
  {
    nlohmann::json d = doc(id, enabled);
    d["name"] = "pair " + id + " v" + std::to_string(version);
    d["schedule"] = {{"type", "hourly"}, {"interval", 1}, {"start", "00:00:00"}, {"end", "00:00:00"}};
    return d;
  }

  // One random operation of a worker.
  void operate(std::mt19937_64& rng)
  {
    Standby_Manager* m = Standby_Manager::instance();
    const int i = static_cast<int>(rng() % IDS);
    const std::string id = id_of(i);
    const int op = static_cast<int>(rng() % 16);
    switch (op)
      {
      case 0:
      case 1:
        // A submit, new or an update, racing enables, disables and
        // removals of the same id.
        submit(doc_of(id, rng() % 3 != 0, static_cast<int>(rng() % 1000)));
        break;
      case 2: m->create_standby(id); break;
      case 3:
      case 4: m->sync_standby(id); break;
      case 5: m->switch_standby(id); break;
      case 6: m->activate_standby(id); break;
      case 7: m->open_readonly(id); break;
      case 8:
      case 9: m->cancel_standby(id); break;
      case 10: m->enable_standby(id); break;
      case 11: m->disable_standby(id); break;
      case 12: m->remove_standby(id); break;
      case 13:
        // Removed and submitted again at once.
        m->remove_standby(id);
        submit(doc_of(id, true, static_cast<int>(rng() % 1000)));
        break;
      case 14: m->cancel_all_standbys(false); break;
      default: std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000)); break;
      }
  }

  // Every event queued so far, into each id's ledger.
  void collect()
  {
    for (auto& ev : Job_Event_Manager::instance()->drain())
      {
        const std::string kind = ev->kind();
        if (kind == "starting" || kind == "standby" || kind == "deleted")
          _events[ev->definition().id()].push_back(std::move(ev));
      }
  }

  // Each hook run, in order, met by one starting event and then one standby
  // event of its own type; the other standby events (enable, disable, an
  // action refused before its hook) come outside those pairs.
  void check_ledger()
  {
    std::lock_guard<std::mutex> g(_ledger_lock);
    std::size_t hooks = 0;
    std::size_t toggles = 0;
    std::size_t reports = 0;
    std::set<std::string> why;
    std::set<std::string> ids;
    for (const auto& r : _runs)
      ids.insert(r.first);
    for (const auto& e : _events)
      ids.insert(e.first);
    for (const std::string& id : ids)
      {
        SCOPED_TRACE("standby " + id);
        const std::vector<std::string>& runs = _runs[id];
        std::size_t k = 0;
        bool open = false;
        for (const auto& ev : _events[id])
          {
            if (std::string(ev->kind()) == "deleted")
              continue;
            if (std::string(ev->kind()) == "starting")
              {
                EXPECT_FALSE(open) << "hook run " << k << " (" << (k > 0 ? runs[k - 1] : "") << ") has no report";
                open = true;
                ++k;
                continue;
              }
            const Standby_Event& se = dynamic_cast<const Standby_Event&>(*ev);
            if (open)
              {
                ASSERT_LE(k, runs.size()) << "more starting events than hook runs";
                EXPECT_EQ(se.action(), runs[k - 1]) << "the report of hook run " << k - 1;
                EXPECT_NE(se.result(), "skipped");
                open = false;
              }
            else
              {
                EXPECT_TRUE(se.action() == "enable" || se.action() == "disable" ||
                            (se.result() == "failed" && !se.reason().empty()))
                  << "a report of " << se.action() << " (" << se.result() << ") with no hook run";
                if (se.action() != "enable" && se.action() != "disable")
                  why.insert(se.action() + ": " + se.reason());
              }
          }
        EXPECT_FALSE(open) << "the last hook run has no report";
        EXPECT_EQ(k, runs.size()) << "hook runs without a starting event";
        hooks += runs.size();
        std::size_t actions = 0;
        for (const auto& ev : _events[id])
          if (std::string(ev->kind()) == "standby")
            {
              const std::string& action = dynamic_cast<const Standby_Event&>(*ev).action();
              ++(action == "enable" || action == "disable" ? toggles : actions);
            }
        // Less the reports of the hook runs.
        reports += actions > k ? actions - k : 0;
      }
    std::printf("standby ledger stress: %zu hook runs, %zu enables and disables, %zu actions refused before a hook\n",
                hooks, toggles, reports);
    for (const std::string& w : why)
      std::printf("  refused: %s\n", w.c_str());
  }

  // Every registered standby settles: no thread, no report due, and no
  // working state left behind.
  void check_settled()
  {
    Standby_Manager* m = Standby_Manager::instance();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto entry : m->standbys())
      {
        Standby* s = entry.second;
        while (s->busy() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(s->busy()) << entry.first << " never settled in " << Standby::state_text(s->state());
        EXPECT_FALSE(working(s->state())) << entry.first << " left in " << Standby::state_text(s->state())
                                          << " with no thread and no report due";
      }
  }

  std::map<std::string, Kept> memory()
  {
    std::map<std::string, Kept> out;
    for (auto entry : Standby_Manager::instance()->standbys())
      {
        Standby* s = entry.second;
        Standby_Def_var d = s->def();
        const Standby_Activity* act = s->activity();
        const Standby_Outcome last = s->last_action();
        out[entry.first] = Kept{d && d->enabled(), d ? d->name() : std::string(),
                                act != nullptr ? act->source : Role_None, act != nullptr ? act->target : Role_None,
                                last.type, last.result,
                                act != nullptr && (record_load(act->flags) & RECORD_COPY_EXISTS) != 0};
      }
    return out;
  }

  // What the reports say of each id's copy: made or used by an action that
  // succeeded (create, sync, switch, activate), gone with a removal of a
  // registered standby (a removal of an id not registered deletes nothing).
  std::map<std::string, bool> copies_reported() const
  {
    std::map<std::string, bool> out;
    for (const auto& e : _events)
      for (const auto& ev : e.second)
        {
          const std::string kind = ev->kind();
          if (kind == "deleted" && !ev->definition().name().empty())
            out[e.first] = false;
          if (kind != "standby")
            continue;
          const Standby_Event& se = dynamic_cast<const Standby_Event&>(*ev);
          if (se.result() == "succeeded" && (se.action() == "create" || se.action() == "sync" ||
                                             se.action() == "switch" || se.action() == "activate"))
            out[e.first] = true;
        }
    return out;
  }

  static std::set<std::string> definition_files()
  {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(defs_dir()))
      out.insert(entry.path().filename().string());
    return out;
  }

  std::uint64_t _seed = 0;
  std::mutex _ledger_lock;
  std::map<std::string, std::vector<std::string>> _runs;   // hook runs per id, in order
  std::map<std::string, std::vector<std::unique_ptr<Job_Event>>> _events;
};

TEST_F(Standby_Ledger_Stress_Test, every_hook_run_is_reported_once_and_restarts_keep_what_memory_said)
{
  SCOPED_TRACE("seed " + std::to_string(_seed));
  start();
  for (int i = 0; i < IDS; ++i)
    submit(doc_of(id_of(i), i % 3 != 0, 0));

  // Time runs on its own: scheduled syncs and retries fire on the reactor
  // thread, also while the standbys stop and close.
  std::atomic<bool> ticking{true};
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done)
      {
        if (ticking)
          _clock.advance(600);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
  });

  for (int round = 0; round < ROUNDS; ++round)
    {
      SCOPED_TRACE("round " + std::to_string(round));
      std::atomic<int> operations{0};
      std::vector<std::thread> workers;
      for (int w = 0; w < WORKERS; ++w)
        workers.emplace_back([this, round, w, &operations] {
          std::mt19937_64 rng(mix(_seed + static_cast<std::uint64_t>(round * WORKERS + w)));
          for (int n = 0; n < OPS_PER_WORKER; ++n)
            {
              operate(rng);
              ++operations;
            }
        });
      // Stopped while the workers still call and actions still run: the
      // stop cancels them, calls that waited start nothing, and every
      // action is reported before the service ends.
      const int stop_after = WORKERS * OPS_PER_WORKER * (2 + static_cast<int>(mix(_seed + round) % 2)) / 4;
      while (operations < stop_after)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      Standby_Manager::instance()->shut_down();
      for (std::thread& t : workers)
        t.join();
      ticking = false;
      check_settled();
      const std::map<std::string, Kept> before = memory();
      ticking = true;
      stop();
      collect();

      ticking = false;
      start();
      check_settled();
      collect();
      std::set<std::string> ids;
      for (const auto& k : before)
        ids.insert(k.first);
      EXPECT_EQ(definition_files(), ids);
      EXPECT_EQ(memory(), before);
      // The record's copy flag, read back by the restart, is what the
      // reports said of the copy: a create succeeded (or a sync, switch or
      // activate used it) and no removal since.
      const std::map<std::string, bool> copies = copies_reported();
      for (const auto& k : memory())
        {
          const auto c = copies.find(k.first);
          EXPECT_EQ(c != copies.end() && c->second, k.second.copy) << k.first << ": the copy flag after the restart";
        }
      ticking = true;
    }
  done = true;
  ticker.join();
  Standby_Manager::instance()->shut_down();
  check_settled();
  stop();
  collect();
  check_ledger();
}

}  // namespace
