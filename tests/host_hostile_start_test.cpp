// Starts of the real standby-host daemon that it could not serve well: deep
// configuration files, a second daemon, a missing root and a creator that
// does not load each stop the start, saying why.

#include "tests/support/host_hostile_fixture.h"

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Deep routes and creator files stop the start with their reason.
TEST_F(Host_Hostile_Test, DeepConfigurationFilesAreRefused)
{
  ASSERT_TRUE(_dir.ok());
  const std::string deep_routes = _host.path("deep-routes.json");
  ASSERT_TRUE(write_file(deep_routes, "[" + nested(100000) + "]"));
  EXPECT_FALSE(_host.start({"--routes", deep_routes}));
  EXPECT_NE(std::string::npos, _host.log().find("nests deeper than 64")) << _host.log();

  const std::string deep_creators = _host.path("deep-creators.json");
  ASSERT_TRUE(write_file(deep_creators, "[" + nested(100000) + "]"));
  EXPECT_FALSE(_host.start({"--creators", deep_creators}));
  EXPECT_NE(std::string::npos, _host.log().find("deep-creators.json")) << _host.log();
}

// A second daemon on the same address or the same root exits 1 saying why.
TEST_F(Host_Hostile_Test, ASecondDaemonIsRefused)
{
  start();
  Temp_Dir other_dir("host_hostile_test_second");
  ASSERT_TRUE(other_dir.ok());
  const std::string program = std::string(TEST_BIN_DIR) + "/standby-host";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
    {"same address", {"--root", other_dir.path(), "--listen", "127.0.0.1:" + std::to_string(_host.port())},
     "address in use"},
    {"same root", {"--root", _host.path("root"), "--listen", "127.0.0.1:0"},
     "in use by pid " + std::to_string(_host.pid())},
  };
  for (const Case& c : cases)
    {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--host-id", "host-2", "--authorize-all-resources"});
      Program_Result r = run_program(program, args);
      EXPECT_EQ(1, r.status) << c.what << ": " << r.err;
      EXPECT_NE(std::string::npos, r.err.find(c.message)) << c.what << ": " << r.err;
    }
  EXPECT_TRUE(healthy());
  EXPECT_EQ(0, _host.stop(SIGTERM));
  // Once the first has gone, the root is free again.
  start();
  EXPECT_TRUE(healthy());
}

// A root is made only when asked for; a creator that cannot be loaded
// stops the start, naming it.
TEST_F(Host_Hostile_Test, StartsThatWouldServeWronglyAreRefused)
{
  ASSERT_TRUE(_dir.ok());
  const std::string program = std::string(TEST_BIN_DIR) + "/standby-host";
  const std::string missing = _host.path("no-such-root");
  Program_Result r = run_program(program, {"--root", missing, "--listen", "127.0.0.1:0", "--host-id", "h"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("--create-root")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::string bad_lib = _host.path("bad-lib.json");
  ASSERT_TRUE(write_file(bad_lib, "[{\"agent\": \"standby.mssql.gone\", \"dll\": \"/nonexistent/libgone.so\", "
                                  "\"init\": \"make_gone\", \"params\": \"\"}]"));
  EXPECT_FALSE(_host.start({"--creators", bad_lib}));
  EXPECT_NE(std::string::npos, _host.log().find("standby.mssql.gone")) << _host.log();
  EXPECT_NE(std::string::npos, _host.log().find("libgone.so")) << _host.log();

  // The library is there but has no such maker.
  const std::string creators = read_file(_host.path("creators.json"));
  nlohmann::json doc = nlohmann::json::parse(creators);
  ASSERT_TRUE(doc.is_array() && !doc.empty()) << creators;
  doc[0]["init"] = "no_such_maker";
  doc[0]["agent"] = "standby.mssql.nomaker";
  const std::string bad_maker = _host.path("bad-maker.json");
  ASSERT_TRUE(write_file(bad_maker, doc.dump()));
  EXPECT_FALSE(_host.start({"--creators", bad_maker}));
  EXPECT_NE(std::string::npos, _host.log().find("no_such_maker")) << _host.log();

  // With --create-root a new root is made and served.
  start();
  EXPECT_TRUE(std::filesystem::is_directory(_host.path("root")));
}

}  // namespace
