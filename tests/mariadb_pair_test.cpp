// The life of a MariaDB pair on one host, against real servers: create,
// sync, status, switch there and back with a writer committing throughout,
// open read-only, activate, the fenced old primary's rejoin (with and
// without errant transactions) and removal.
#include "tests/support/mariadb_fixture.h"
#include "tests/support/status_text.h"

#include "contracts/job.h"

#include <atomic>
#include <set>
#include <thread>

namespace {

class Maria_Pair_Test : public Maria_Fixture {
protected:
  // The definition's options with more set.
  static nlohmann::json with(nlohmann::json doc, const nlohmann::json& more)
  {
    for (auto it = more.begin(); it != more.end(); ++it)
      doc["options"][it.key()] = it.value();
    return doc;
  }
  Outcome sync(const std::string& id)
  {
    return act(id, [](Standby_Manager* m, const std::string& i) { return m->sync_standby(i); });
  }
  Outcome switch_(const std::string& id)
  {
    return act(id, [](Standby_Manager* m, const std::string& i) { return m->switch_standby(i); });
  }
  Outcome activate(const std::string& id)
  {
    return act(id, [](Standby_Manager* m, const std::string& i) { return m->activate_standby(i); });
  }
  Outcome open_readonly(const std::string& id)
  {
    return act(id, [](Standby_Manager* m, const std::string& i) { return m->open_readonly(i); });
  }
  // Source and target exchanged, and their option files with them.
  static nlohmann::json exchanged(nlohmann::json doc)
  {
    doc = reversed(doc);
    std::swap(doc["options"]["source_option_file"], doc["options"]["target_option_file"]);
    return doc;
  }
  std::string reason(const std::string& id) { return standby(id)->last_action().reason; }
  nlohmann::json status(const std::string& id) { return standby(id)->info()["mariadb"]; }
};

TEST_F(Maria_Pair_Test, LifeOfAPair)
{
  Maria_Server a(_dir, "a", 1), b(_dir, "b", 2);
  ASSERT_NO_FATAL_FAILURE(start_primary(a, 50));
  const nlohmann::json doc = def_doc("p1", a, b);
  Outcome o = submit(doc);
  ASSERT_TRUE(o.accepted);
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(o.log.find(MARIADB_TEST_PASSWORD), std::string::npos) << "a password in the log";
  EXPECT_EQ(source_role("p1"), Role_Primary);
  EXPECT_EQ(target_role("p1"), Role_Standby);
  // Progress came from the bytes copied, forward only.
  int last = -1;
  for (const auto& ev : o.events)
    if (std::string(ev->kind()) == "progress")
      {
        const int percent = static_cast<const Job_Progress_Event*>(ev.get())->percent();
        EXPECT_GE(percent, last);
        last = percent;
      }
  EXPECT_GT(last, 50);
  EXPECT_EQ(b.value("SELECT @@read_only"), "1");
  EXPECT_EQ(b.value("SELECT @@server_id"), "2") << "the copy gets its own server_id";

  ASSERT_TRUE(a.insert(30));
  o = sync("p1");
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(b.fingerprint(), a.fingerprint());

  nlohmann::json st = status("p1");
  EXPECT_EQ(st["io_running"], "Yes") << st.dump();
  EXPECT_EQ(st["sql_running"], "Yes");
  EXPECT_EQ(st["lag_transactions"], 0);
  EXPECT_EQ(st["primary_position"], a.value("SELECT @@gtid_binlog_pos"));
  // Heard from the primary: known once a later reading saw a heartbeat.
  for (int i = 0; i < 100 && !st["seconds_since_heard"].is_number(); ++i)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      st = status("p1");
    }
  EXPECT_TRUE(st["seconds_since_heard"].is_number()) << st.dump();
  // The generic members that standbyctl list and check and /metrics read.
  const nlohmann::json info = standby("p1")->info();
  EXPECT_EQ(info["health"], "ok") << info.dump();
  EXPECT_EQ(info["lag_transactions"], 0) << info.dump();
  EXPECT_EQ(info["lag_seconds"], st["seconds_since_heard"]) << info.dump();
  EXPECT_TRUE(status_text_is_the_object(*standby("p1")));

  // A writer as the application's account commits all through a switch
  // there and back; every commit it was told of is on the primary after.
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::vector<int> acked_values;
  std::mutex acked_lock;
  std::thread writer([&] {
    Mariadb_Connection c[2];
    const Maria_Server* servers[2] = {&a, &b};
    for (int i = 0; !stop && i < 100000; ++i)
      {
        bool done = false;
        for (int k = 0; k < 2 && !done; ++k)
          {
            if (!c[k].is_open())
              {
                Mariadb_Endpoint ep;
                ep.host = "127.0.0.1";
                ep.port = std::to_string(servers[k]->port());
                ep.user = "app";
                ep.password = MARIADB_TEST_PASSWORD;
                ep.timeout_s = 2;
                if (!c[k].open(ep))
                  continue;
              }
            if (c[k].exec("INSERT INTO app.t (v) VALUES ('w" + std::to_string(i) + "')"))
              {
                std::lock_guard<std::mutex> g(acked_lock);
                acked_values.push_back(i);
                ++acknowledged;
                done = true;
              }
          }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
  });
  // Joined whatever the test's end: a failed assertion returns early.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join()
    {
      stop = true;
      if (t.joinable())
        t.join();
    }
  } join{stop, writer};
  while (acknowledged < 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  o = switch_("p1");
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(o.log.find(MARIADB_TEST_PASSWORD), std::string::npos) << "a password in the log";
  EXPECT_EQ(source_role("p1"), Role_Standby);
  EXPECT_EQ(target_role("p1"), Role_Primary);
  EXPECT_EQ(b.value("SELECT @@read_only"), "0");
  EXPECT_EQ(a.value("SELECT @@read_only"), "1");
  // The old primary, a replica now, opens read-only (checked as an account
  // that cannot write through read_only).
  o = open_readonly("p1");
  EXPECT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(standby("p1")->last_action().result, "succeeded") << reason("p1");
  const int after_first = acknowledged;
  while (acknowledged < after_first + 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Back: the definition with source and target exchanged.
  o = submit(exchanged(doc));
  ASSERT_TRUE(o.accepted);
  o = switch_("p1");
  ASSERT_EQ(o.state, "idle") << o.log;
  const int after_second = acknowledged;
  while (acknowledged < after_second + 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  writer.join();
  // The pair as first submitted, a the primary again.
  o = submit(doc);
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(source_role("p1"), Role_Primary);
  o = sync("p1");
  EXPECT_TRUE(o.accepted);
  ASSERT_EQ(o.state, "idle") << o.log;
  std::set<std::string> rows;
  {
    Mariadb_Connection c;
    ASSERT_TRUE(c.open(a.endpoint()));
    std::vector<Mariadb_Connection::Row> all;
    ASSERT_TRUE(c.rows("SELECT v FROM app.t WHERE v LIKE 'w%'", all));
    for (const auto& r : all)
      rows.insert(r.at("v"));
  }
  for (int v : acked_values)
    EXPECT_EQ(rows.count("w" + std::to_string(v)), 1u) << "acknowledged commit w" << v << " lost";
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
  EXPECT_EQ(a.value("SELECT @@read_only"), "0");

  // What the removal is to do, said before it runs: the replica's copy
  // and the plug-in's record, never the primary.
  std::vector<Standby_Removal_Step> plan;
  ASSERT_TRUE(standby("p1")->removal_plan(plan));
  ASSERT_EQ(2u, plan.size());
  EXPECT_EQ("delete", plan[0].action);
  EXPECT_EQ(b.data_dir(), plan[0].what);
  EXPECT_EQ("the plug-in's record of the copy", plan[1].note);
  for (const Standby_Removal_Step& step : plan)
    EXPECT_EQ(std::string::npos, step.what.find(a.data_dir())) << step.what;

  o = act("p1", [](Standby_Manager* m, const std::string& i) { return m->remove_standby(i); }, false);
  EXPECT_TRUE(o.accepted) << o.log;
  EXPECT_EQ(standby("p1"), nullptr);
  struct stat st2;
  EXPECT_NE(lstat(b.data_dir().c_str(), &st2), 0) << "the replica's copy is deleted";
  EXPECT_NE(lstat(b.option_file().c_str(), &st2), 0) << "and the option file the plug-in wrote";
  EXPECT_EQ(a.value("SELECT @@read_only"), "0");
}

// Activation fences the old primary (stopped, recorded); the next sync
// finds no errant transaction and the old primary follows the new one.
TEST_F(Maria_Pair_Test, ActivateFencesAndTheOldPrimaryRejoins)
{
  Maria_Server a(_dir, "a", 1), b(_dir, "b", 2);
  ASSERT_NO_FATAL_FAILURE(start_primary(a, 20));
  const nlohmann::json doc = def_doc("p2", a, b);
  ASSERT_EQ(submit(doc).state, "idle");
  ASSERT_TRUE(a.insert(10));
  ASSERT_EQ(sync("p2").state, "idle");
  // Activation acts on the replica: the definition names it as the source.
  ASSERT_TRUE(submit(exchanged(doc)).accepted);
  Outcome o = activate("p2");
  ASSERT_EQ(o.state, "activated") << o.log;
  EXPECT_EQ(source_role("p2"), Role_Primary);
  EXPECT_EQ(target_role("p2"), Role_Error);
  EXPECT_EQ(a.pid(), 0) << "the old primary is stopped";
  EXPECT_EQ(b.value("SELECT @@read_only"), "0");
  EXPECT_TRUE(status("p2").contains("old_primary"));
  EXPECT_EQ(standby("p2")->info()["health"], "fenced");
  ASSERT_TRUE(b.insert(15));

  o = sync("p2");
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(target_role("p2"), Role_Standby);
  EXPECT_EQ(a.value("SELECT @@read_only"), "1");
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
  ASSERT_TRUE(b.insert(5));
  ASSERT_EQ(sync("p2").state, "idle");
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
}

// Transactions the old primary took that never reached the replica are
// found before it rejoins: the sync fails naming them and leaves it fenced;
// with discard_errant the old primary is copied again, the ranges reported.
TEST_F(Maria_Pair_Test, ErrantTransactionsAreFoundAndDiscardedOnlyWhenAsked)
{
  Maria_Server a(_dir, "a", 1), b(_dir, "b", 2);
  ASSERT_NO_FATAL_FAILURE(start_primary(a, 20));
  const nlohmann::json doc = def_doc("p3", a, b);
  ASSERT_EQ(submit(doc).state, "idle");
  ASSERT_EQ(sync("p3").state, "idle");
  const std::string shared = a.value("SELECT @@gtid_binlog_pos");
  ASSERT_TRUE(b.exec("STOP SLAVE"));
  ASSERT_TRUE(a.insert(4));   // never on b
  // A switch to a replica that does not replicate is refused before
  // anything changes.
  const std::string a_rows = a.fingerprint();
  Outcome refused = switch_("p3");
  EXPECT_EQ(refused.state, "error");
  EXPECT_NE(reason("p3").find("does not replicate"), std::string::npos) << reason("p3");
  EXPECT_NE(reason("p3").find("nothing was changed"), std::string::npos) << reason("p3");
  EXPECT_EQ(a.value("SELECT @@read_only"), "0");
  EXPECT_EQ(a.fingerprint(), a_rows);
  EXPECT_EQ(source_role("p3"), Role_Primary);
  ASSERT_TRUE(submit(exchanged(doc)).accepted);
  Outcome o = activate("p3");
  ASSERT_EQ(o.state, "activated") << o.log;
  ASSERT_EQ(a.pid(), 0);

  o = sync("p3");
  EXPECT_EQ(o.state, "error");
  const std::string why = reason("p3");
  EXPECT_NE(why.find("errant"), std::string::npos) << why;
  EXPECT_NE(why.find("0-1-"), std::string::npos) << why;
  EXPECT_EQ(a.pid(), 0) << "left fenced";
  EXPECT_EQ(target_role("p3"), Role_Error);

  o = submit(with(exchanged(doc), {{"discard_errant", true}}));
  ASSERT_TRUE(o.accepted);
  o = sync("p3");
  ASSERT_EQ(o.state, "idle") << o.log;
  EXPECT_EQ(target_role("p3"), Role_Standby);
  EXPECT_EQ(a.fingerprint(), b.fingerprint());
  const nlohmann::json st = status("p3");
  ASSERT_TRUE(st.contains("discarded_errant")) << st.dump();
  EXPECT_NE(st["discarded_errant"].get<std::string>().find("0-1-"), std::string::npos);
  (void)shared;
}

}  // namespace
