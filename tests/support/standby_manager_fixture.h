#ifndef TESTS_SUPPORT_STANDBY_MANAGER_FIXTURE_H
#define TESTS_SUPPORT_STANDBY_MANAGER_FIXTURE_H

// The registry tests' fixture: a real manager (Manager_Fixture) that takes
// definition documents, lists its ids and reads saved definition files back.

#include "standby/standby_def_reader.h"
#include "tests/support/manager_fixture.h"
#include "tests/support/minimal_standby.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

inline Standby_Def_var def_of(const nlohmann::json& d)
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
  // doc(id) claiming other resources.
  static nlohmann::json doc_claiming(const std::string& id, const std::string& source, const std::string& target)
  {
    nlohmann::json d = doc(id);
    d["source"]["id"] = source;
    d["target"]["id"] = target;
    return d;
  }
  bool submit(const nlohmann::json& d) { return Standby_Manager::instance()->submit_standby(def_of(d)); }
  // Submits and waits until the create action has been reported.
  void submit_created(const nlohmann::json& d)
  {
    ASSERT_TRUE(submit(d));
    until_event("standby");
  }
};

#endif
