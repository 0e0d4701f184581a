// Between actions the PostgreSQL plug-in watches whether the pair's servers
// run: one lost is told by an alert and a journal event at the next look
// (every 2 s of the injected clock), without anyone reading the status, and
// so is one back; a server stopped by an action is not.

#include "tests/support/pgsql_fixture.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

long postmaster_pid(const Pg_Cluster& c)
{
  std::ifstream in(c.data_dir() + "/postmaster.pid");
  long pid = 0;
  in >> pid;
  return pid;
}

bool gone(long pid)
{
  for (int i = 0; i < 1000; ++i)
    {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line) || line.find(") Z") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  return false;
}

}  // namespace

class Pgsql_Health_Test : public Pgsql_Fixture {
protected:
  // The health events queued so far, as JSON.
  static std::vector<nlohmann::json> health_events()
  {
    std::vector<nlohmann::json> found;
    for (;;)
      {
        ACE_Time_Value none(0);
        std::unique_ptr<Job_Event> ev = Job_Event_Manager::instance()->dequeue(&none);
        if (!ev)
          return found;
        if (std::string(ev->kind()) == "health")
          found.push_back(nlohmann::json::parse(ev->to_json()));
      }
  }

  std::string alerts() const
  {
    std::ifstream in(_root.path() + "/var/opt/marvane/orvest/standby/alerts/upstream.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(Pgsql_Health_Test, ALostServerIsToldAtTheNextLookAndSoIsOneBack)
{
  Pg_Cluster a(_pg, "a");
  Pg_Cluster b(_pg, "b");
  start_primary(a);
  const std::string id = "health-1";
  ASSERT_EQ(submit(def_doc(id, a, b)).state, "idle");
  _clock.advance(2);
  EXPECT_TRUE(health_events().empty()) << "both run: nothing to tell";

  struct Step {
    const char* name;
    Pg_Cluster& cluster;
    bool kill_it;             // else: start it again
    const char* server;
    bool running;
  };
  const Step steps[] = {
    {"standby killed", b, true, "standby", false},
    {"standby back", b, false, "standby", true},
    {"primary killed", a, true, "primary", false},
    {"primary back", a, false, "primary", true},
  };
  for (const Step& st : steps)
    {
      SCOPED_TRACE(st.name);
      if (st.kill_it)
        {
          const long pid = postmaster_pid(st.cluster);
          ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
          ASSERT_TRUE(gone(pid));
        }
      else
        {
          for (int i = 0; i < 200 && st.cluster.start() != ""; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      _clock.advance(2);
      std::vector<nlohmann::json> events = health_events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].value("server", std::string()), st.server) << events[0].dump();
      EXPECT_EQ(events[0].value("running", !st.running), st.running) << events[0].dump();
      EXPECT_EQ(events[0]["definition"].value("id", std::string()), id) << events[0].dump();
      EXPECT_NE(alerts().find(events[0].value("reason", std::string())), std::string::npos) << alerts();
      // Told once, not at every look.
      _clock.advance(2);
      EXPECT_TRUE(health_events().empty());
    }

  // An action's own stops are not losses: the switch stops and starts both.
  for (int i = 0; i < 600 && a.value("SELECT state FROM pg_stat_replication") != "streaming"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(act(id, [](Standby_Manager* m, const std::string& i) { return m->switch_standby(i); }).state, "idle");
  _clock.advance(2);
  EXPECT_TRUE(health_events().empty());
}
