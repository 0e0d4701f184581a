// standby-host's log: the level chosen with --log-level, and buffered lines
// that still reach the file on a clean stop, on a crash and while the daemon
// simply goes on running.

#include "tests/support/host_process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const char ID[] = "0d000000-0000-4000-8000-00000000000d";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Host_Log_Test : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(_dir.ok()); }

  void submit(const std::string& id = ID)
  {
    Program_Result r = _host.ctl({"submit", "-"}, host_def(id).dump());
    ASSERT_EQ(0, r.status) << r.err;
  }

  Temp_Dir _dir{"host_log_test"};
  Host_Process _host{_dir.path()};
};

// A state entry is traced; the submit is logged at info.
TEST_F(Host_Log_Test, TheLevelChosenIsTheLeastPriorityLogged)
{
  struct Case {
    std::vector<std::string> options;
    bool trace;
    bool debug_or_trace;
  };
  int round = 0;
  for (const Case& c : {Case{{}, false, false}, Case{{"--log-level", "info"}, false, false},
                        Case{{"--log-level", "trace"}, true, true}, Case{{"--log-level", "debug"}, false, true}}) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options[1]);
    ::unlink(_host.path("host.log").c_str());
    ASSERT_TRUE(_host.start(c.options)) << _host.stderr_text() << _host.log();
    // A new standby each round, so that its submit is logged.
    const std::string id = "0e00000" + std::to_string(++round) + "-0000-4000-8000-00000000000e";
    submit(id);
    ASSERT_TRUE(eventually([&] { return _host.state_of(id) == "idle"; }));
    ASSERT_EQ(0, _host.stop());
    const std::string log = _host.log();
    EXPECT_TRUE(has(log, "is submitted for")) << log;
    EXPECT_TRUE(has(log, "standby-host stopped")) << log;   // the last line, written at exit
    EXPECT_EQ(has(log, "LM_TRACE"), c.trace) << log;
    EXPECT_EQ(has(log, "LM_TRACE") || has(log, "LM_DEBUG"), c.debug_or_trace) << log;
  }
  ::unlink(_host.path("host.log").c_str());
  EXPECT_FALSE(_host.start({"--log-level", "verbose"}));
  EXPECT_TRUE(has(_host.stderr_text(), "--log-level wants trace, debug, info, warning or error, got 'verbose'"))
    << _host.stderr_text();
}

// Lines wait in the buffer only briefly, and a crash writes them out.
TEST_F(Host_Log_Test, BufferedLinesReachTheFileWhileRunningAndOnACrash)
{
  ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();
  submit();
  EXPECT_TRUE(eventually([&] { return has(_host.log(), "is submitted for"); })) << _host.log();
  ASSERT_TRUE(eventually([&] { return _host.state_of(ID) == "idle"; }));

  ASSERT_EQ(0, _host.stop());

  // Logged just before the crash: an info line the flusher has had no time
  // for. No core files from the crashes.
  struct rlimit no_core = {0, 0};
  ASSERT_EQ(0, ::setrlimit(RLIMIT_CORE, &no_core));
  struct Crash {
    int sig;
    const char* command;
    const char* line;
  };
  for (const Crash& c : {Crash{SIGSEGV, "disable", "is disabled"}, Crash{SIGABRT, "enable", "is enabled"}}) {
    SCOPED_TRACE(c.sig);
    ASSERT_TRUE(_host.start()) << _host.stderr_text() << _host.log();
    Program_Result r = _host.ctl({c.command, ID});
    ASSERT_EQ(0, r.status) << r.err;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's own handler, which ours hands the signal on to, reports
    // the crash and exits with its own status.
    EXPECT_NE(0, _host.stop(c.sig));
#else
    EXPECT_EQ(128 + c.sig, _host.stop(c.sig));
#endif
    const std::string log = _host.log();
    EXPECT_TRUE(has(log, std::string("Standby ") + ID + " " + c.line)) << log;
  }
}

}  // namespace
