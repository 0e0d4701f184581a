// A plug-in built outside the tree, as its author would: this build is
// installed into a temporary prefix, docs/example-plugin is configured with
// find_package(standby) against it and built, its own in-process test runs,
// and the real daemon loads it and runs its actions. The package gives the
// plug-in the module's NDEBUG setting whatever its build type; the same
// plug-in built with the other setting (the package told not to) is
// refused, the library and both settings named in the log and by standbyctl
// version. The installed daemon, client and test kit serve the example's
// own test.

#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// The creators file, the definitions and the daemon's list of failed plug-ins must agree on this
// name.
const char AGENT[] = "standby.example.file";

// True for directories as well as files. A path that cannot be examined counts as missing.
bool exists(const std::string& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Configures and builds the example into dir with the build type given,
// with its own test or without.
Program_Result build_example(const std::string& prefix, const std::string& dir, const std::string& build_type,
                             bool tests, bool match_ndebug = true)
{
  Program_Result r = run_program(STANDBY_CMAKE_COMMAND,
                                 {"-S", std::string(STANDBY_SOURCE_DIR) + "/docs/example-plugin", "-B", dir, "-G",
                                  STANDBY_CMAKE_GENERATOR, "-DCMAKE_PREFIX_PATH=" + prefix,
                                  "-DCMAKE_BUILD_TYPE=" + build_type, "-DCMAKE_CXX_COMPILER=" STANDBY_CXX_COMPILER,
                                  std::string("-DEXAMPLE_TESTS=") + (tests ? "ON" : "OFF"),
                                  std::string("-Dstandby_MATCH_NDEBUG=") + (match_ndebug ? "ON" : "OFF")});
  if (r.status != 0)
    return r;
  return run_program(STANDBY_CMAKE_COMMAND, {"--build", dir, "-j", tests ? "3" : "2"});
}

// Both sides use this host and the same directory and differ only in the file name, so a sync
// copies primary.txt to standby.txt. The schedule is on demand, which leaves the syncs to the
// test.
nlohmann::json definition(const std::string& data, const nlohmann::json& options)
{
  return nlohmann::json{{"id", "ex-1"},
                        {"agent", AGENT},
                        {"name", "example pair"},
                        {"enabled", true},
                        {"source", {{"id", "src-ex"}, {"host_id", Host_Process::HOST_ID}, {"data_dir", data},
                                    {"name", "primary.txt"}}},
                        {"target", {{"id", "tgt-ex"}, {"host_id", Host_Process::HOST_ID}, {"data_dir", data},
                                    {"name", "standby.txt"}}},
                        {"schedule", {{"type", "on_demand"}}},
                        {"options", options}};
}

TEST(Out_Of_Tree_Plugin_Test, InstalledPackageBuildsAPluginThatTheDaemonRuns)
{
  Temp_Dir dir("out-of-tree");
  ASSERT_TRUE(dir.ok());
  const std::string prefix = dir.path() + "/prefix";

  Program_Result install = run_program(STANDBY_CMAKE_COMMAND, {"--install", STANDBY_BUILD_DIR, "--prefix", prefix});
  ASSERT_EQ(0, install.status) << install.out << install.err;
  for (const char* file : {"/lib/libstandby.so", "/lib/libcontracts.so", "/lib/libjsonrpc.so", "/lib/libruntime.so",
                           "/lib/cmake/standby/standbyConfig.cmake", "/lib/cmake/standby/standbyConfigVersion.cmake",
                           "/include/standby/standby/standby.h", "/include/standby/standby/standby_build.h",
                           "/include/standby/kort/record_file.h", "/include/standby/contracts/job.h",
                           "/include/standby/runtime/time_utils.h", "/include/standby/jsonrpc/json_rpc_object.h",
                           "/bin/standby-host", "/bin/standbyctl", "/etc/standby-routes.json",
                           "/include/standby/testkit/standby_test_daemon.h",
                           "/share/bash-completion/completions/standbyctl", "/share/man/man1/standbyctl.1"})
    EXPECT_TRUE(exists(prefix + file)) << file;
  // The JSON-RPC handlers are the host's business, not a plug-in's.
  EXPECT_FALSE(exists(prefix + "/include/standby/standby/websvcs_list_handler.h"));

  // Both with the build type of the other NDEBUG setting: the package sets
  // the module's, unless told not to. Both builds at once.
#ifdef NDEBUG
  const std::string other_type = "Debug";
#else
  const std::string other_type = "Release";
#endif
  const std::string same = dir.path() + "/example";
  const std::string other = dir.path() + "/example-other";
  Program_Result built_other;
  std::thread other_build([&] { built_other = build_example(prefix, other, other_type, false, false); });
  Program_Result built = build_example(prefix, same, other_type, true);
  other_build.join();
  ASSERT_EQ(0, built.status) << built.out << built.err;
  ASSERT_EQ(0, built_other.status) << built_other.out << built_other.err;
  const std::string lib = same + "/libexample_standby.so";
  const std::string other_lib = other + "/libexample_standby.so";
  ASSERT_TRUE(exists(lib));

  {
    SCOPED_TRACE("the example's own test, in its process");
    Program_Result r = run_program(same + "/example_standby_test", {});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 4 tests.")) << r.out;
  }

  const std::string data = dir.path() + "/data";
  ASSERT_TRUE(std::filesystem::create_directory(data));
  auto creators = [&](const std::string& name, const std::string& dll) {
    const std::string path = dir.path() + "/" + name;
    nlohmann::json records = nlohmann::json::array({{{"agent", AGENT},
                                                     {"dll", dll},
                                                     {"init", "make_example_standby_creator"},
                                                     {"params", "--allow-dir " + data}}});
    EXPECT_TRUE(write_file(path, records.dump()));
    return path;
  };

  {
    SCOPED_TRACE("built as the module is: loaded and run");
    ASSERT_TRUE(std::filesystem::create_directory(dir.path() + "/host"));
    Host_Process host(dir.path() + "/host");
    ASSERT_TRUE(host.start({"--creators", creators("creators.json", lib)})) << host.log();

    // The plug-in's submit check names what it refuses.
    const std::string bad = dir.path() + "/bad.json";
    nlohmann::json doc = definition(data, {{"chunk_kb", 0}, {"colour", "blue"}});
    doc["target"]["data_dir"] = dir.path();
    ASSERT_TRUE(write_file(bad, doc.dump()));
    Program_Result r = host.ctl({"--json", "validate", bad});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    nlohmann::json refusal = nlohmann::json::parse(r.out, nullptr, false);
    std::vector<std::string> paths;
    if (refusal.is_object() && refusal["error"]["data"]["errors"].is_array())
      for (const nlohmann::json& e : refusal["error"]["data"]["errors"])
        paths.push_back(e.value("path", std::string()));
    EXPECT_EQ((std::vector<std::string>{"target.data_dir", "options.chunk_kb", "options.colour"}), paths) << r.out;

    // Its hooks run in the daemon: a create copies, a sync copies again.
    ASSERT_TRUE(write_file(data + "/primary.txt", "first\n"));
    const std::string good = dir.path() + "/good.json";
    ASSERT_TRUE(write_file(good, definition(data, {{"chunk_kb", 1}}).dump()));
    r = host.ctl({"submit", good});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = host.ctl({"--timeout", "60", "wait", "ex-1"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("first\n", read_file(data + "/standby.txt"));
    ASSERT_TRUE(write_file(data + "/primary.txt", "first\nsecond\n"));
    r = host.ctl({"--timeout", "60", "sync", "ex-1", "--wait"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("first\nsecond\n", read_file(data + "/standby.txt"));

    // What info_i adds is in the status.
    nlohmann::json status = host.status("ex-1");
    ASSERT_TRUE(status.is_object()) << status;
    EXPECT_EQ(13, status["example"].value("copied_bytes", -1)) << status;
    EXPECT_EQ("Standby", status["target"].value("role", std::string())) << status;
    EXPECT_EQ(0, host.stop());
  }

  {
    SCOPED_TRACE("built with the other NDEBUG setting: refused, named with both settings");
    ASSERT_TRUE(std::filesystem::create_directory(dir.path() + "/other-host"));
    Host_Process host(dir.path() + "/other-host");
    ASSERT_TRUE(host.start({"--creators", creators("other-creators.json", other_lib)})) << host.log();
    const std::string on = "NDEBUG undefined (assertions on)";
    const std::string off = "NDEBUG defined (assertions off)";
#ifdef NDEBUG
    const std::string why = "it was built with " + on + ", the module with " + off;
#else
    const std::string why = "it was built with " + off + ", the module with " + on;
#endif
    EXPECT_NE(std::string::npos,
              host.log().find("Refused standby creator '" + std::string(AGENT) + "' from dll '" + other_lib + "': " + why))
      << host.log();
    Program_Result r = host.ctl({"--json", "version"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    nlohmann::json v = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(v.is_object() && v["daemon"]["failed"].is_array() && v["daemon"]["failed"].size() == 1) << r.out;
    EXPECT_EQ(AGENT, v["daemon"]["failed"][0].value("agent", std::string())) << r.out;
    EXPECT_EQ(0u, v["daemon"]["failed"][0].value("reason", std::string()).find(other_lib + " refused: " + why))
      << r.out;
    EXPECT_EQ(0, host.stop());
  }
}

} // namespace
