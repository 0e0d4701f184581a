// What a standby's files say after a restart, however the last run ended:
// the copy as a fact of its own, one writer per definition file, a removal
// cut short at each of its steps, and an action the daemon stopped during.
//
// A kill -9 is shown by the files it leaves: the record and history as they
// stood while a hook was held (a kill then leaves exactly them), or a
// removal stopped at the failing unlink of one of its files. The manager is
// then started again on the same root.

#include "contracts/alert_upstream_writer.h"
#include "contracts/host_settings.h"
#include "standby/standby_activity.h"
#include "standby/standby_history.h"
#include "tests/support/standby_manager_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The rename of one file, held at its call until released; and the unlink
// of one file, failed (EIO) as a removal killed at that call would stop.
struct Fs_Points {
  std::mutex lock;
  std::condition_variable changed;
  std::string hold_rename_to;   // held while not released
  bool held = false;
  bool released = false;
  int renames_to = 0;           // other renames to that path meanwhile
  std::string fail_unlink;      // failed once
  bool unlink_failed = false;
};

Fs_Points& points()
{
  static Fs_Points p;
  return p;
}

} // namespace

// The module's calls reach these first (the executable's symbols come first).
extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to)
{
  Fs_Points& p = points();
  {
    std::unique_lock<std::mutex> g(p.lock);
    if (!p.hold_rename_to.empty() && p.hold_rename_to == to)
      {
        if (!p.held)
          {
            p.held = true;
            p.changed.notify_all();
            p.changed.wait(g, [&] { return p.released; });
          }
        else
          {
            ++p.renames_to;
            p.changed.notify_all();
          }
      }
  }
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" __attribute__((visibility("default"))) int unlink(const char* path)
{
  Fs_Points& p = points();
  {
    std::lock_guard<std::mutex> g(p.lock);
    if (!p.fail_unlink.empty() && p.fail_unlink == path)
      {
        p.fail_unlink.clear();
        p.unlink_failed = true;
        errno = EIO;
        return -1;
      }
  }
  return ::unlinkat(AT_FDCWD, path, 0);
}

namespace {

std::string bytes_of(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put_bytes(const std::string& path, const std::string& bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool exists(const std::string& path)
{
  return ::access(path.c_str(), F_OK) == 0;
}

// Polls pred every millisecond for at most 20 s.
template <class Pred>
bool soon(Pred pred)
{
  for (int i = 0; i < 20000 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

class Standby_Record_Test : public Standby_Manager_Test {
protected:
  typedef bool (Standby_Manager::*Op)(const std::string&);

  void SetUp() override
  {
    {
      std::lock_guard<std::mutex> g(points().lock);
      Fs_Points& p = points();
      p.hold_rename_to.clear();
      p.held = false;
      p.released = false;
      p.renames_to = 0;
      p.fail_unlink.clear();
      p.unlink_failed = false;
    }
    Standby_Manager_Test::SetUp();
  }

  void TearDown() override
  {
    {
      std::lock_guard<std::mutex> g(points().lock);
      points().hold_rename_to.clear();
      points().released = true;
      points().fail_unlink.clear();
      points().changed.notify_all();
    }
    Standby_Manager_Test::TearDown();
  }

  static std::string act_path(const std::string& id)
  {
    return Path_Conf(Standby_Activity_Path_Conf::prefix, false, id.c_str(), 0750).str();
  }
  static std::string history_path(const std::string& id)
  {
    return Path_Conf(Standby_History::DIR, false, id.c_str(), 0750).str();
  }
  static std::string def_path(const std::string& id)
  {
    return Path_Conf(Standby_Def::DEFS_DIR, false, id.c_str(), 0750).str();
  }

  // The record and history as a kill -9 during the hook of op leaves them
  // ("" for a file that was not there).
  std::map<std::string, std::string> killed_during(const std::string& id, Op op, Standby_Script::Hook hook)
  {
    std::map<std::string, std::string> files;
    Standby_Manager* m = Standby_Manager::instance();
    const int before = _script.calls(hook);
    _script.block(hook, true);
    EXPECT_TRUE((m->*op)(id));
    EXPECT_TRUE(_script.wait_calls(hook, before + 1));
    for (const std::string& path : {act_path(id), history_path(id)})
      files[path] = exists(path) ? bytes_of(path) : std::string();
    _script.block(hook, false);
    until_event("standby");
    return files;
  }

  // Stops the manager, lays down the files given, drops the job events
  // left and starts it again on the same root.
  Standby_Manager* restart(const std::map<std::string, std::string>& files = {})
  {
    stop();
    for (const auto& f : files)
      if (f.second.empty())
        ::unlink(f.first.c_str());
      else
        put_bytes(f.first, f.second);
    ACE_Time_Value none(0);
    while (Job_Event_Manager::instance()->dequeue(&none))
      {
      }
    return start();
  }

  // A create refused because the copy exists, its hook not run.
  void expect_already_created(const std::string& id)
  {
    SCOPED_TRACE(id);
    _log.clear();
    const int creates = _script.calls(Standby_Script::HOOK_CREATE);
    EXPECT_FALSE(Standby_Manager::instance()->create_standby(id));
    EXPECT_TRUE(_log.contains(LM_ERROR, "Standby " + id + " refused create: already created")) << id;
    EXPECT_EQ(creates, _script.calls(Standby_Script::HOOK_CREATE));
  }

  nlohmann::json newest_history(const std::string& id, size_t n = 1)
  {
    nlohmann::json out;
    Standby* s = find(id);
    EXPECT_NE(s, nullptr) << id;
    if (s != nullptr && s->history() != nullptr)
      {
        EXPECT_TRUE(s->history()->read(n, 0, out));
      }
    return out;
  }
};

// --- the copy is a fact of its own -----------------------------------------

// Whatever came after the create (a disable, a failed sync, a cancelled
// one, a kill during one), the restarted standby knows its copy exists; a
// create that failed made none.
TEST_F(Standby_Record_Test, a_copy_made_survives_every_later_job_and_a_restart)
{
  Standby_Manager* m = start();
  for (const char* id : {"disabled", "sync-failed", "sync-cancelled", "killed-in-sync"})
    submit_created(doc(id));

  ASSERT_TRUE(m->disable_standby("disabled"));
  until_event("standby");

  _script.outcome(Standby_Script::HOOK_SYNC, Standby_Script::RESULT_FALSE, true);
  ASSERT_TRUE(m->sync_standby("sync-failed"));
  until_event("standby");
  _script.outcome(Standby_Script::HOOK_SYNC, Standby_Script::RESULT_TRUE, true);

  // The hook learns of the cancel while it runs and stops for it.
  _script.stop_on_cancel(true);
  _script.block(Standby_Script::HOOK_SYNC, true);
  ASSERT_TRUE(m->sync_standby("sync-cancelled"));
  ASSERT_TRUE(_script.wait_calls(Standby_Script::HOOK_SYNC, 2));
  std::thread canceller([m] { m->cancel_standby("sync-cancelled"); });
  EXPECT_TRUE(soon([&] { return find("sync-cancelled")->queued() > 0; }));
  _script.block(Standby_Script::HOOK_SYNC, false);
  canceller.join();
  until_event("standby");
  _script.stop_on_cancel(false);
  EXPECT_EQ(JOB_STATE_CANCELED, record_load(find("sync-cancelled")->activity()->state));

  std::map<std::string, std::string> files =
    killed_during("killed-in-sync", &Standby_Manager::sync_standby, Standby_Script::HOOK_SYNC);

  // A create that failed left no copy.
  _script.outcome(Standby_Script::HOOK_CREATE, Standby_Script::RESULT_FALSE, true);
  submit_created(doc("create-failed"));
  _script.outcome(Standby_Script::HOOK_CREATE, Standby_Script::RESULT_TRUE, true);

  restart(files);
  until_event("standby");   // the sync the kill cut short is reported
  for (const char* id : {"disabled", "sync-failed", "sync-cancelled", "killed-in-sync"})
    expect_already_created(id);
  const int creates = _script.calls(Standby_Script::HOOK_CREATE);
  EXPECT_TRUE(Standby_Manager::instance()->create_standby("create-failed"));
  EXPECT_TRUE(_script.wait_calls(Standby_Script::HOOK_CREATE, creates + 1));
  until_event("standby");
}

// A record written before the copy was kept: it counts as created unless
// it shows that no action ever ran and no roles were given; the judgement is
// written into it.
TEST_F(Standby_Record_Test, a_record_of_before_counts_as_created_unless_nothing_ever_ran)
{
  auto old_record = [](Role source, Role target, time_t started, Job_State state) {
    Standby_Activity a;
    std::memset(&a, 0, sizeof a);
    a.version = 1;
    a.source = source;
    a.target = target;
    a.start_time = started;
    a.state = state;
    std::string bytes(4096, '\0');
    std::memcpy(&bytes[0], &a, sizeof a);
    return bytes;
  };
  write_def("used", doc("used"));
  write_def("unused", doc("unused"));
  ASSERT_TRUE(Path_Conf(Standby_Activity_Path_Conf::prefix, true, nullptr, 0750).ok());
  put_bytes(act_path("used"), old_record(Role_Primary, Role_Standby, 1699990000, JOB_STATE_DISABLED));
  put_bytes(act_path("unused"), old_record(Role_None, Role_None, 0, JOB_STATE_NONE));

  start();
  expect_already_created("used");
  EXPECT_EQ(RECORD_FLAGS_KEPT | RECORD_COPY_EXISTS, record_load(find("used")->activity()->flags));
  Standby_Activity on_disk;
  std::memcpy(&on_disk, bytes_of(act_path("used")).data(), sizeof on_disk);
  EXPECT_EQ(RECORD_FLAGS_KEPT | RECORD_COPY_EXISTS, on_disk.flags);

  EXPECT_TRUE(Standby_Manager::instance()->create_standby("unused"));
  EXPECT_TRUE(_script.wait_calls(Standby_Script::HOOK_CREATE, 1));
  until_event("standby");
}

// --- one writer per definition file ----------------------------------------

// An enable holds its rename while a submit replaces the definition: the
// file and the restarted standby have the new definition, enabled.
TEST_F(Standby_Record_Test, an_enable_during_a_submit_never_writes_the_old_definition_back)
{
  Standby_Manager* m = start();
  submit_created(doc("both"));
  ASSERT_TRUE(m->disable_standby("both"));
  until_event("standby");
  {
    std::lock_guard<std::mutex> g(points().lock);
    points().hold_rename_to = def_path("both");
  }
  std::thread enabler([m] { m->enable_standby("both"); });
  {
    std::unique_lock<std::mutex> g(points().lock);
    ASSERT_TRUE(points().changed.wait_for(g, std::chrono::seconds(20), [] { return points().held; }));
  }
  nlohmann::json renamed = doc("both");
  renamed["name"] = "renamed pair";
  bool submitted = false;
  std::thread submitter([&] { submitted = submit(renamed); });
  // The submit waits for the enable's rename, or (the fault) writes first.
  EXPECT_TRUE(soon([&] {
    std::lock_guard<std::mutex> g(points().lock);
    return points().renames_to > 0 || find("both")->queued() > 0;
  }));
  {
    std::lock_guard<std::mutex> g(points().lock);
    points().released = true;
    points().changed.notify_all();
  }
  enabler.join();
  submitter.join();
  EXPECT_TRUE(submitted);
  until_event("standby");

  Standby_Def_var saved = load(def_path("both"));
  ASSERT_TRUE(saved);
  EXPECT_EQ("renamed pair", saved->name());
  EXPECT_TRUE(saved->enabled());
  restart();
  ASSERT_NE(find("both"), nullptr);
  EXPECT_EQ("renamed pair", find("both")->def()->name());
  EXPECT_TRUE(find("both")->enabled());
}

// --- a removal cut short ----------------------------------------------------

// Stopped at the deletion of each of its files in turn, then restarted: the
// standby is either still there and removed again, or gone whole; a new
// standby of the id starts from nothing of the old one.
TEST_F(Standby_Record_Test, a_removal_cut_short_at_any_file_leaves_nothing_to_a_new_standby)
{
  struct Case {
    const char* id;
    std::string (*file)(const std::string&);
  } const cases[] = {
    {"cut-at-record", &Standby_Record_Test::act_path},
    {"cut-at-history", &Standby_Record_Test::history_path},
    {"cut-at-definition", &Standby_Record_Test::def_path},
  };
  Standby_Manager* m = start();
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.id);
      submit_created(doc(c.id));
      ASSERT_TRUE(m->sync_standby(c.id));
      until_event("standby");
      {
        std::lock_guard<std::mutex> g(points().lock);
        points().fail_unlink = c.file(c.id);
        points().unlink_failed = false;
      }
      m->remove_standby(c.id);
      std::lock_guard<std::mutex> g(points().lock);
      EXPECT_TRUE(points().unlink_failed);
      points().fail_unlink.clear();
    }

  m = restart();
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.id);
      if (find(c.id) != nullptr)
        {
          EXPECT_TRUE(m->remove_standby(c.id));
        }
      EXPECT_EQ(nullptr, find(c.id));
      const int creates = _script.calls(Standby_Script::HOOK_CREATE);
      ASSERT_TRUE(submit(doc(c.id)));
      ASSERT_TRUE(_script.wait_calls(Standby_Script::HOOK_CREATE, creates + 1));
      until_event("standby");
      nlohmann::json history = newest_history(c.id, 10);
      ASSERT_EQ(1u, history.size()) << history.dump();
      EXPECT_EQ("create", history[0]["type"]);
      EXPECT_TRUE(find(c.id)->last_sync().empty());
      EXPECT_EQ(Role_Primary, record_load(find(c.id)->activity()->source));
    }
}

// A record and history with no definition (left by a removal of a version
// that deleted the definition first) are not inherited by a new submit.
TEST_F(Standby_Record_Test, a_new_standby_discards_a_record_and_history_without_a_definition)
{
  Standby_Manager* m = start();
  submit_created(doc("orphan"));
  ASSERT_TRUE(m->sync_standby("orphan"));
  until_event("standby");
  const std::string record = bytes_of(act_path("orphan"));
  const std::string history = bytes_of(history_path("orphan"));
  ASSERT_TRUE(m->remove_standby("orphan"));
  stop();
  put_bytes(act_path("orphan"), record);
  put_bytes(history_path("orphan"), history);
  ASSERT_FALSE(exists(def_path("orphan")));

  start();
  _log.clear();
  ASSERT_TRUE(submit(doc("orphan")));
  ASSERT_TRUE(_script.wait_calls(Standby_Script::HOOK_CREATE, 2));
  until_event("standby");
  EXPECT_TRUE(_log.contains(LM_WARNING, "Standby orphan: deleted the activity record " + act_path("orphan")));
  EXPECT_EQ(1u, newest_history("orphan", 10).size());
  EXPECT_TRUE(find("orphan")->last_sync().empty());
}

// --- an action the daemon stopped during ------------------------------------

// A sync, a switch and an activation cut short by a kill are each reported
// at the next start as failed, "interrupted", with the plug-in's finding:
// in the history, as a job event and as an alert; once only.
TEST_F(Standby_Record_Test, an_action_the_daemon_stopped_during_is_reported_at_the_next_start)
{
  struct Case {
    const char* id;
    bool enabled;
    Op op;
    Standby_Script::Hook hook;
    Standby::Action_Type type;
    const char* word;
    const char* alert_action;
  } const cases[] = {
    {"in-activate", false, &Standby_Manager::activate_standby, Standby_Script::HOOK_ACTIVATE,
     Standby::TYPE_ACTIVATE, "activate", "Activate"},
    {"in-switch", true, &Standby_Manager::switch_standby, Standby_Script::HOOK_SWITCH, Standby::TYPE_SWITCH,
     "switch", "Switch"},
    {"in-sync", true, &Standby_Manager::sync_standby, Standby_Script::HOOK_SYNC, Standby::TYPE_SYNC, "sync",
     "Sync"},
  };
  const std::string finding = "found the pair as it was before the action; nothing to finish";
  start();
  std::map<std::string, std::string> files;
  for (const Case& c : cases)
    {
      // A disabled pair starts with the source as the standby: no create.
      if (c.enabled)
        submit_created(doc(c.id));
      else
        ASSERT_TRUE(submit(doc(c.id, false)));
      std::map<std::string, std::string> mine = killed_during(c.id, c.op, c.hook);
      files.insert(mine.begin(), mine.end());
    }
  std::ofstream(Host_Settings::instance()->alert_spool(), std::ios::trunc).close();
  _script.finding(finding);

  restart(files);
  EXPECT_EQ((std::vector<int>{Standby::TYPE_ACTIVATE, Standby::TYPE_SWITCH, Standby::TYPE_SYNC}),
            _script.interrupted_types());
  std::map<std::string, std::unique_ptr<Job_Event>> events;
  for (size_t i = 0; i < 3; ++i)
    {
      std::vector<std::unique_ptr<Job_Event>> got = until_event("standby");
      ASSERT_FALSE(got.empty());
      Standby_Event& ev = static_cast<Standby_Event&>(*got.back());
      events[ev.source_id()] = std::move(got.back());
    }
  const std::vector<nlohmann::json> alerts = read_alert_spool(Host_Settings::instance()->alert_spool());
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.id);
      const std::string reason = std::string("interrupted: the daemon stopped during the ") + c.word + "; " + finding;
      nlohmann::json h = newest_history(c.id);
      ASSERT_EQ(1u, h.size());
      EXPECT_EQ(c.word, h[0]["type"]);
      EXPECT_EQ("failed", h[0]["result"]);
      EXPECT_EQ(reason, h[0]["reason"]);
      EXPECT_EQ(reason, find(c.id)->last_action().reason);
      EXPECT_EQ(JOB_STATE_ERROR, record_load(find(c.id)->activity()->state));

      auto ev = events.find(std::string("src-") + c.id);
      ASSERT_NE(ev, events.end());
      Standby_Event& se = static_cast<Standby_Event&>(*ev->second);
      EXPECT_EQ(c.word, se.action());
      EXPECT_EQ("failed", se.result());
      EXPECT_EQ(reason, se.reason());

      int seen = 0;
      for (const nlohmann::json& a : alerts)
        if (a.value("standby_id", std::string()) == c.id && (a["code"].get<ACE_UINT64>() & 0xffff) == 19)
          {
            ++seen;
            EXPECT_EQ(c.alert_action, a["detail"]["action"]);
            EXPECT_EQ(reason, a["detail"]["reason"]);
          }
      EXPECT_EQ(1, seen);
    }

  // Reported once: the record no longer shows the action under way.
  restart();
  EXPECT_EQ(3u, _script.interrupted_types().size());
  for (const Case& c : cases)
    EXPECT_EQ("failed", newest_history(c.id)[0]["result"]);
}

} // namespace
