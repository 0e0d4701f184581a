// A definition re-submitted with source and target exchanged names the
// same two resources from the other end: the roles go with the resources,
// whatever their positions, and no plug-in has to carry them itself. Tried
// through the daemon with a plug-in that keeps roles only in the activity
// record (host_standby, no update override) and with the SQLite one, which
// keeps them by file.

#include "tests/support/sqlite_daemon_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using sqlite_daemon::ID;

class Standby_Exchange_Test : public Sqlite_Daemon_Fixture {
protected:
  // A host_standby pair, both resources on this host.
  static nlohmann::json host_pair(const std::string& id)
  {
    nlohmann::json d = host_def(id);
    d["target"]["host_id"] = Host_Process::HOST_ID;
    return d;
  }
  static nlohmann::json exchanged(nlohmann::json d)
  {
    std::swap(d["source"], d["target"]);
    return d;
  }
  // "SOURCE-ID Role/TARGET-ID Role" as the status shows them.
  std::string pair(const std::string& id)
  {
    nlohmann::json s = _host.status(id);
    if (!s.is_object())
      return "none";
    return s["source"]["id"].get<std::string>() + " " + s["source"]["role"].get<std::string>() + "/" +
           s["target"]["id"].get<std::string>() + " " + s["target"]["role"].get<std::string>();
  }
  Program_Result resubmit(const nlohmann::json& d) { return _host.ctl({"submit", "-"}, d.dump()); }
};

TEST_F(Standby_Exchange_Test, AnExchangedResubmissionKeepsThePrimaryPrimary)
{
  make_db(file("a.db"), 2);
  struct Case {
    const char* plugin;
    nlohmann::json def;
  };
  const Case cases[] = {
    {"host_standby (roles in the activity record only)", host_pair("0a000000-0000-4000-8000-00000000000a")},
    {"sqlite (roles by file)", def(ID, "a.db", "b.db")},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.plugin);
      const std::string id = c.def["id"];
      const std::string src = c.def["source"]["id"];
      const std::string tgt = c.def["target"]["id"];
      ASSERT_EQ(0, submit(c.def).status);
      ASSERT_EQ(src + " Primary/" + tgt + " Standby", pair(id));
      ASSERT_EQ(0, act("switch", id)) << _host.log();
      ASSERT_EQ(src + " Standby/" + tgt + " Primary", pair(id));

      // Switching back: the primary is the source again, and the pair acts
      // in the new direction.
      Program_Result r = resubmit(exchanged(c.def));
      ASSERT_EQ(0, r.status) << r.err;
      EXPECT_EQ(tgt + " Primary/" + src + " Standby", pair(id));
      // The log is written within 100 ms.
      EXPECT_TRUE(eventually([&] {
        return _host.log().find("source and target exchanged; the source " + tgt + " is now Primary") !=
               std::string::npos;
      })) << _host.log();
      EXPECT_EQ(0, act("sync", id)) << _host.log();
      EXPECT_EQ(0, act("switch", id)) << _host.log();
      EXPECT_EQ(tgt + " Standby/" + src + " Primary", pair(id));

      // And back to the first definition: the roles follow once more.
      r = resubmit(c.def);
      ASSERT_EQ(0, r.status) << r.err;
      EXPECT_EQ(src + " Primary/" + tgt + " Standby", pair(id));
      EXPECT_EQ(0, act("sync", id)) << _host.log();
    }
  // The SQLite pair's data went the way the roles said: a.db is the
  // primary again and its copy has its rows.
  EXPECT_EQ((sqlite_daemon::Rows{{"a.db", 2}, {"b.db", 2}}), all_rows());
}

// The roles and the definition change together or not at all: while an
// action runs the exchange is refused (the submit says why) rather than
// waited for under the registry's lock, and nothing changed.
TEST_F(Standby_Exchange_Test, AnExchangeWhileAnActionRunsIsRefusedAndChangesNothing)
{
  const nlohmann::json d = host_pair("0b000000-0000-4000-8000-00000000000b");
  const std::string id = d["id"];
  ASSERT_EQ(0, submit(d).status);
  ASSERT_TRUE(write_file(_host.hold_file(), ""));
  ASSERT_EQ(0, _host.ctl({"sync", id}).status);
  ASSERT_TRUE(eventually([&] { return _host.state_of(id) == "syncing"; })) << _host.log();

  Program_Result r = resubmit(exchanged(d));
  EXPECT_EQ(1, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.err.find("is running an action: source and target are exchanged only between actions"))
    << r.err;
  EXPECT_EQ("src-" + id + " Primary/tgt-" + id + " Standby", pair(id));

  ASSERT_EQ(0, ::unlink(_host.hold_file().c_str()));
  ASSERT_EQ(0, _host.ctl({"--timeout", "60", "wait", id}).status) << _host.log();
  r = resubmit(exchanged(d));
  ASSERT_EQ(0, r.status) << r.err;
  // Without a switch the source resource was and stays the primary: now
  // in the target position.
  EXPECT_EQ("tgt-" + id + " Standby/src-" + id + " Primary", pair(id));
  // A sync from the standby is refused by the module.
  EXPECT_EQ(1, _host.ctl({"sync", id}).status);
}

}  // namespace
