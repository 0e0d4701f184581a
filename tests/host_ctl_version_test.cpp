// standbyctl version against the real standby-host: the versions, the
// agents served and the creator records that did not load, and why.

#include "tests/support/host_ctl_fixture.h"

#include <httplib.h>

#include <string>

namespace {

// version: the tool's own, the daemon's, its agents and the creator
// records that did not load; a daemon out of reach names URL and cause.
TEST_F(Host_Ctl_Test, VersionNamesAgentsAndWhatFailedToLoad)
{
  // Two records the module refuses, though their library and maker load:
  // params the creator does not take, and an agent given twice.
  EXPECT_EQ(0, _host.stop());
  const std::string creators = _host.path("creators.json");
  nlohmann::json records = nlohmann::json::parse(read_file(creators));
  ASSERT_TRUE(records.is_array() && records.size() == 1) << records.dump();
  nlohmann::json picky = records[0];
  picky["agent"] = "standby.mssql.picky";
  picky["params"] = "--no-such-option x";
  records.push_back(picky);
  records.push_back(records[0]);
  ASSERT_TRUE(write_file(creators, records.dump(2)));
  ASSERT_TRUE(_host.start()) << _host.log();

  Program_Result j = _host.ctl({"--json", "version"});
  ASSERT_EQ(0, j.status) << j.out << j.err;
  nlohmann::json v = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << j.out;
  const nlohmann::json& daemon = v["daemon"];
  ASSERT_TRUE(v["standbyctl"]["version"].is_string()) << j.out;
  // One build: the tool and the daemon have the same version.
  EXPECT_EQ(v["standbyctl"]["version"], daemon["version"]) << j.out;
  EXPECT_EQ(_host.url(), daemon["url"]);
  EXPECT_EQ(nlohmann::json::array({Host_Process::AGENT}), daemon["agents"]) << j.out;
  ASSERT_EQ(2u, daemon["failed"].size()) << j.out;
  EXPECT_EQ("standby.mssql.picky", daemon["failed"][0]["agent"]);
  EXPECT_EQ(creators, daemon["failed"][0]["file"]);
  // The plug-in's own reason, not errno's "Invalid argument".
  EXPECT_EQ("standby creator refused its params \"--no-such-option x\": unknown option '--no-such-option'",
            daemon["failed"][0]["reason"])
    << j.out;
  EXPECT_EQ(Host_Process::AGENT, daemon["failed"][1]["agent"]);
  EXPECT_NE(std::string::npos, daemon["failed"][1]["reason"].get<std::string>().find("same key")) << j.out;

  Program_Result plain = _host.ctl({"version"});
  ASSERT_EQ(0, plain.status) << plain.err;
  const std::string version = v["standbyctl"]["version"];
  const std::string lines[] = {
    "standbyctl " + version + "\n",
    "daemon     " + version + " at " + _host.url() + "\n",
    "agents     " + std::string(Host_Process::AGENT) + "\n",
    "failed     standby.mssql.picky (" + creators + "): standby creator refused its params \"--no-such-option x\": "
    "unknown option '--no-such-option'\n",
    "failed     " + std::string(Host_Process::AGENT) + " (" + creators + "): an earlier record has the same key\n",
  };
  size_t at = 0;
  for (const std::string& line : lines)
    {
      const size_t found = plain.out.find(line, at);
      ASSERT_NE(std::string::npos, found) << line << " in\n" << plain.out;
      at = found + line.size();
    }

  Program_Result extra = _host.ctl({"version", "now"});
  EXPECT_EQ(2, extra.status) << extra.err;

  const std::string url = _host.url();
  EXPECT_EQ(0, _host.stop());
  Program_Result gone = run_program(std::string(TEST_BIN_DIR) + "/standbyctl", {"--url", url, "version"});
  EXPECT_EQ(3, gone.status);
  EXPECT_EQ("standbyctl " + version + "\n", gone.out);
  EXPECT_NE(std::string::npos, gone.err.find("cannot reach the daemon at " + url + ": Connection refused")) << gone.err;
  Program_Result gone_json =
    run_program(std::string(TEST_BIN_DIR) + "/standbyctl", {"--json", "--url", url, "version"});
  EXPECT_EQ(3, gone_json.status);
  nlohmann::json e = nlohmann::json::parse(gone_json.out, nullptr, false);
  EXPECT_EQ("connection", e["error"]["kind"]) << gone_json.out;
}

// A plug-in built with the other NDEBUG setting than the module would share
// state machine code of two layouts with it: the module refuses it before
// its init; the daemon runs on without its agent, and says why.
TEST_F(Host_Ctl_Test, APluginBuiltWithTheOtherNdebugSettingIsNotLoadedAndSaysWhy)
{
  EXPECT_EQ(0, _host.stop());
  const std::string lib = std::string(TEST_LIB_DIR) + "/libmismatched_creator.so";
  const std::string mismatched = _host.path("mismatched.json");
  ASSERT_TRUE(write_file(mismatched, nlohmann::json::array({{{"agent", "standby.mssql.mismatch"},
                                                             {"dll", lib},
                                                             {"init", "make_mismatched_creator"},
                                                             {"params", ""}}})
                                       .dump()));
  ASSERT_TRUE(_host.start({"--creators", mismatched})) << _host.log();
  EXPECT_NE(std::string::npos, _host.log().find("Refused standby creator 'standby.mssql.mismatch' from dll '" + lib +
                                                "': it was built with NDEBUG "))
    << _host.log();

  Program_Result j = _host.ctl({"--json", "version"});
  ASSERT_EQ(0, j.status) << j.out << j.err;
  nlohmann::json v = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(v.is_object()) << j.out;
  EXPECT_EQ(nlohmann::json::array({Host_Process::AGENT}), v["daemon"]["agents"]) << j.out;
  ASSERT_EQ(1u, v["daemon"]["failed"].size()) << j.out;
  EXPECT_EQ("standby.mssql.mismatch", v["daemon"]["failed"][0]["agent"]);
  const std::string reason = v["daemon"]["failed"][0].value("reason", std::string());
  EXPECT_EQ(0u, reason.find(lib + " refused: it was built with NDEBUG ")) << reason;
  EXPECT_NE(std::string::npos, reason.find(", the module with NDEBUG ")) << reason;

  // Readiness names what serves, not what merely opens.
  httplib::Client client("127.0.0.1", _host.port());
  httplib::Result ready = client.Get("/readyz");
  ASSERT_TRUE(ready);
  nlohmann::json readiness = nlohmann::json::parse(ready->body, nullptr, false);
  EXPECT_EQ(nlohmann::json::array({Host_Process::AGENT}), readiness["agents"]) << ready->body;

  nlohmann::json def = host_def(ID_A);
  def["agent"] = "standby.mssql.mismatch";
  const std::string file = _host.path("mismatch-def.json");
  ASSERT_TRUE(write_file(file, def.dump()));
  Program_Result refused = _host.ctl({"validate", file});
  EXPECT_EQ(1, refused.status) << refused.out << refused.err;
  EXPECT_NE(std::string::npos, refused.err.find("no loaded plug-in serves agent 'standby.mssql.mismatch'"))
    << refused.err;
  EXPECT_EQ(0, _host.stop());
}

}  // namespace
