// A PostgreSQL pair across two hosts, without a server: which definitions
// the creator takes for two hosts and which it refuses, the settings each
// host checks of its own side, the words of pg_rewind it reads, and the
// record of a switch in doubt.

#include "contracts/host_settings.h"
#include "contracts/peer_calls.h"
#include "plugins/pgsql/pgsql_clone_record.h"
#include "plugins/pgsql/pgsql_pair_standby.h"
#include "plugins/pgsql/pgsql_settings.h"
#include "standby/standby_creator.h"
#include "standby/standby_def.h"
#include "standby/standby_def_errors.h"
#include "tests/support/minimal_standby.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>

// Tests a pair across two hosts inside one process, without a real peer. The Two_Hosts fixture
// makes the process host-1 and lists host-2 as its peer; doc() builds definitions with varying
// source and target hosts, which go through the creator's submit checks by way of refusals() or
// into Pgsql_Settings::load(). Host_Settings and Peer_Calls are reached through process-wide
// instances, so SetUp() and TearDown() have to stay matched. The Pgsql_Pair tests need no fixture:
// they check how positions and pg_rewind output are read, and the stored record of a switch in
// doubt.
extern "C" Standby_Creator* make_pgsql_standby_creator(Standby_Creator_Exterminator* gobbler);

namespace {

// Peers by name only: nothing is ever called.
class Listed_Peers : public Peer_Calls {
public:
  explicit Listed_Peers(std::vector<std::string> hosts) : _hosts(std::move(hosts)) {}
  Peer_Call_Result call(const std::string&, const std::string&, const nlohmann::json&,
                        std::chrono::milliseconds) override
  {
    Peer_Call_Result r;
    r.reason = "not called in this test";
    return r;
  }
  std::vector<std::string> peers() const override { return _hosts; }

private:
  std::vector<std::string> _hosts;
};

// This process is host-1 with host-2 as its only peer, for one test.
class Two_Hosts : public ::testing::Test {
protected:
  void SetUp() override
  {
    Host_Settings::instance()->host_id("host-1");
    // Peer_Calls gets a bare pointer to a member of this fixture, so TearDown() must take it back
    // before the fixture is destroyed.
    Peer_Calls::instance(&_peers);
  }
  void TearDown() override
  {
    Peer_Calls::instance(nullptr);
    Host_Settings::instance()->reset();
  }

  static nlohmann::json doc(const std::string& source_host, const std::string& target_host)
  {
    return {{"id", "Pair-2"},
            {"agent", "standby.pgsql.stream"},
            {"source",
             {{"id", "s"}, {"host_id", source_host}, {"address", "10.77.0.1:5432"}, {"data_dir", "/srv/pg/main"}}},
            {"target",
             {{"id", "t"}, {"host_id", target_host}, {"address", "10.77.0.2:5432"}, {"data_dir", "/srv/pg/main"}}},
            {"schedule", {{"type", "on_demand"}}}};
  }

  // Makes a creator through the plug-in's factory and gives it the words as an argv, closed by a
  // null pointer that the count leaves out. The factory also hands back the function that destroys
  // the creator, and the shared_ptr calls that instead of delete. When init() does not return 0
  // the result is null and the creator is destroyed on the way out.
  static std::shared_ptr<Standby_Creator> creator(std::vector<std::string> words)
  {
    Standby_Creator_Exterminator destroy = nullptr;
    Standby_Creator* c = make_pgsql_standby_creator(&destroy);
    if (c == nullptr || destroy == nullptr)
      return nullptr;
    std::shared_ptr<Standby_Creator> owned(c, [destroy](Standby_Creator* p) { destroy(p); });
    std::vector<char*> argv;
    for (std::string& w : words)
      argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return owned->init(static_cast<int>(words.size()), argv.data()) == 0 ? owned : nullptr;
  }

  // Gives the field errors as one "path: message" line each, or an empty string when both
  // check_submit_fields() and check_submit() accept. The reason from check_submit() is returned
  // only when there are no field errors, so a refusal that the field check missed shows up under
  // its own prefix.
  static std::string refusals(Standby_Creator& c, const nlohmann::json& d)
  {
    Standby_Def_var def = read_standby_def(d);
    if (!def)
      return "definition not read";
    Standby_Def_Errors errors;
    Standby_Creator::registry_type none;
    c.check_submit_fields(*def, nullptr, none, errors);
    std::string whole;
    if (!c.check_submit(*def, nullptr, none, whole) && errors.size() == 0)
      return "check_submit only: " + whole;
    std::string out;
    for (const Standby_Def_Errors::Entry& e : errors.entries())
      out += e.path + ": " + e.message + "\n";
    return out;
  }

  Listed_Peers _peers{{"host-2"}};
};

}  // namespace

TEST_F(Two_Hosts, OneSideHereAndTheOtherAPeerIsAPairAcrossHostsAnythingElseIsRefusedNamingTheHost)
{
  std::string why;
  Pgsql_Tool_User user;
  if (!Pgsql_Tool_User::lookup("postgres", user, why))
    GTEST_SKIP() << "needs the OS user postgres, the creator's default";
  std::shared_ptr<Standby_Creator> c = creator({"-r", "/srv/pg"});
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    const char* source_host;
    const char* target_host;
    const char* refusal;   // "" when taken; otherwise "path: " and a part of the message
  };
  // The last case has a listed peer as its source and is still refused, since host-1 is on neither
  // side; the refusal begins with the source.
  const Case cases[] = {
    {"source here, target a peer", "host-1", "host-2", ""},
    {"target here, source a peer", "host-2", "host-1", ""},
    {"the other host not listed", "host-1", "host-3",
     "target.host_id: resource t names host 'host-3', which is not in this host's peers file"},
    {"a listed peer's source, an unlisted target", "host-3", "host-1",
     "source.host_id: resource s names host 'host-3', which is not in this host's peers file"},
    {"neither side here", "host-2", "host-3", "source.host_id: resource s names host 'host-2', but"},
  };
  for (const Case& k : cases)
    {
      // For a refused case find() must give 0, so the expected refusal has to come first, not
      // merely be one among others.
      const std::string got = refusals(*c, doc(k.source_host, k.target_host));
      if (*k.refusal == '\0')
        EXPECT_EQ(got, "") << k.name;
      else
        EXPECT_EQ(got.find(k.refusal), 0u) << k.name << ":\n" << got;
      // The answer of check_submit() is hidden by refusals() when there are field errors, so it is
      // asked again here and must agree for taken and refused cases alike.
      Standby_Def_var def = read_standby_def(doc(k.source_host, k.target_host));
      ASSERT_TRUE(def);
      std::string whole;
      Standby_Creator::registry_type none;
      EXPECT_EQ(c->check_submit(*def, nullptr, none, whole), *k.refusal == '\0') << k.name << ": " << whole;
    }
  // With no peers configured at all, another host is never a pair.
  Peer_Calls::instance(nullptr);
  EXPECT_NE(refusals(*c, doc("host-1", "host-2")).find("not in this host's peers file"), std::string::npos);
}

TEST_F(Two_Hosts, EachHostChecksItsOwnSideAgainstItsRootsAndTakesItsOwnSocketDirectory)
{
  std::string why;
  Pgsql_Tool_User user;
  if (!Pgsql_Tool_User::lookup("postgres", user, why))
    GTEST_SKIP() << "needs the OS user postgres, the creator's default";
  char r[] = "-r", root[] = "/srv/pg";
  char* argv[] = {r, root, nullptr};
  Pgsql_Creator_Conf conf;
  ASSERT_TRUE(conf.parse(2, argv, why)) << why;
  // Both why and s are reset before the load, so a reason or setting seen afterwards belongs to
  // this definition.
  auto load = [&](const nlohmann::json& d, Pgsql_Settings& s) {
    Standby_Def_var def = read_standby_def(d);
    why.clear();
    s = Pgsql_Settings();
    return def && Pgsql_Settings::load(*def, conf, s, why);
  };
  // The same path and port on two hosts are two clusters.
  Pgsql_Settings s;
  ASSERT_TRUE(load(doc("host-1", "host-2"), s)) << why;
  EXPECT_TRUE(s.cross_host);
  EXPECT_EQ(s.here, Pgsql_Settings::HERE_SOURCE);
  EXPECT_EQ(s.socket_dir, "");
  ASSERT_TRUE(load(doc("host-2", "host-1"), s)) << why;
  EXPECT_EQ(s.here, Pgsql_Settings::HERE_TARGET);

  // The other host's directory is its host's to check; this one's is not.
  nlohmann::json d = doc("host-1", "host-2");
  d["target"]["data_dir"] = "/var/lib/elsewhere";
  EXPECT_TRUE(load(d, s)) << why;
  d["source"]["data_dir"] = "/var/lib/elsewhere";
  EXPECT_FALSE(load(d, s));
  EXPECT_NE(why.find("source data directory '/var/lib/elsewhere' is not under an allowed root"), std::string::npos)
    << why;

  struct Socket {
    nlohmann::json option;
    const char* taken;     // nullptr: refused
  };
  // A string is taken as the directory itself; an object maps host ids to directories, and host-1
  // takes its own entry. An object without host-1 is accepted and leaves the directory empty. A
  // relative path, a path with a space and values that are not strings are refused.
  const Socket sockets[] = {
    {"/run/pg", "/run/pg"},
    {{{"host-1", "/tmp/rig-a"}, {"host-2", "/tmp/rig-b"}}, "/tmp/rig-a"},
    {{{"host-2", "/tmp/rig-b"}}, ""},
    {"run/pg", nullptr},
    {"/run/pg x", nullptr},
    {{{"host-1", 5}}, nullptr},
    {7, nullptr},
  };
  for (const Socket& k : sockets)
    {
      nlohmann::json o = doc("host-1", "host-2");
      o["options"]["socket_dir"] = k.option;
      const bool ok = load(o, s);
      EXPECT_EQ(ok, k.taken != nullptr) << k.option.dump() << ": " << why;
      if (ok)
        EXPECT_EQ(s.socket_dir, k.taken) << k.option.dump();
      else
        EXPECT_NE(why.find("socket_dir"), std::string::npos) << why;
    }
}

TEST(Pgsql_Pair, ReadsTheForkPointOfPgRewindAndPositions)
{
  unsigned long long v = 0;
  ASSERT_TRUE(Pgsql_Pair_Standby::lsn_value("0/3000060", v));
  EXPECT_EQ(v, 0x3000060ULL);
  // The part before the slash is the high 32 bits and the part after it the low 32, both in hex,
  // so this is 0x16B374D848.
  ASSERT_TRUE(Pgsql_Pair_Standby::lsn_value("16/B374D848", v));
  EXPECT_EQ(v, (0x16ULL << 32) | 0xB374D848ULL);
  // Empty halves, a digit that is not hex, a second slash, nine digits where 32 bits hold eight,
  // and a trailing space or a sign, which a plain strtoull would let through.
  for (const char* bad : {"", "/", "0/", "/1", "x/1", "1/2/3", "123456789/0", "0/1 ", "0/-1"})
    EXPECT_FALSE(Pgsql_Pair_Standby::lsn_value(bad, v)) << bad;

  // This output holds two positions; the one wanted is where the servers diverged, not the common
  // checkpoint 0/2000060.
  EXPECT_EQ(Pgsql_Pair_Standby::fork_point("pg_rewind: connected to server\n"
                                           "pg_rewind: servers diverged at WAL location 0/3000060 on timeline 1\n"
                                           "pg_rewind: rewinding from last common checkpoint at 0/2000060\n"),
            "0/3000060");
  EXPECT_EQ(Pgsql_Pair_Standby::fork_point("pg_rewind: source and target cluster are on the same timeline\n"
                                           "pg_rewind: no rewind required\n"),
            "");
  EXPECT_EQ(Pgsql_Pair_Standby::fork_point("servers diverged at WAL location nonsense"), "");
}

TEST(Pgsql_Pair, TheRecordOfASwitchInDoubtSurvivesARestartAndGoesWhenSettled)
{
  Temp_Root root("pgsql_pair_doubt");
  const std::string id = "0d000000-0000-4000-8000-00000000000d";
  Pgsql_Pair_Standby::Doubt d;
  std::string why;
  // No record yet is a success with an empty op, which is how a caller tells that nothing is in
  // doubt.
  ASSERT_TRUE(Pgsql_Pair_Standby::load_doubt(id, d, why)) << why;
  EXPECT_EQ(d.op, "");
  ASSERT_TRUE(Pgsql_Pair_Standby::store_doubt(id, {"switch-1", "host-2", "0/30047B8"}, why)) << why;
  Pgsql_Pair_Standby::Doubt back;
  ASSERT_TRUE(Pgsql_Pair_Standby::load_doubt(id, back, why)) << why;
  EXPECT_EQ(back.op, "switch-1");
  EXPECT_EQ(back.host, "host-2");
  EXPECT_EQ(back.checkpoint, "0/30047B8");
  // A damaged record is never taken for none: the switch stays in doubt.
  const std::string path = Pgsql_Clone_Record::state_dir() + "/pair_op_" + id + ".json";
  for (const char* text : {"{", "[]", "{\"op\": 7}"})
    {
      std::ofstream(path, std::ios::trunc) << text;
      why.clear();
      EXPECT_FALSE(Pgsql_Pair_Standby::load_doubt(id, back, why)) << text;
      EXPECT_NE(why.find(path), std::string::npos) << why;
    }
  ASSERT_TRUE(Pgsql_Pair_Standby::erase_doubt(id, why)) << why;
  ASSERT_TRUE(Pgsql_Pair_Standby::load_doubt(id, back, why)) << why;
  EXPECT_EQ(back.op, "");
  // Erasing a record that is already gone succeeds, so the call can be repeated.
  EXPECT_TRUE(Pgsql_Pair_Standby::erase_doubt(id, why)) << why;
}
