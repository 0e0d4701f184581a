// standbyctl's own help for each command, --version, the watch modes of
// list and history, and watch --timeout ending with exit status 0 as the
// documentation says.

#include "tests/support/host_ctl_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the texts standbyctl prints about itself, then its watch modes. The first test runs the
// built binary directly and starts no daemon, so help, completion, man page and --version have to
// work from the program alone. The second uses the Host_Ctl_Test fixture, whose daemon holds a
// submitted standby, and lets --timeout end each watch. Its last part runs a watcher in the
// background while another standbyctl changes what the watcher lists.
TEST(Host_Ctl_Help_Test, EveryCommandHasItsOwnHelpWithAnExample)
{
  const std::string ctl = std::string(TEST_BIN_DIR) + "/standbyctl";
  // Written out by hand: a command added to standbyctl is covered only once it is named here too.
  for (const char* command : {"submit", "validate", "status", "list", "history", "watch", "wait", "check", "create",
                              "sync", "switch", "failover", "exchange", "activate", "open-readonly", "cancel",
                              "enable", "disable", "remove", "version"})
    {
      SCOPED_TRACE(command);
      Program_Result r = run_program(ctl, {command, "--help"});
      EXPECT_EQ(0, r.status) << r.err;
      // Position 0, not merely found: the usage line has to open the output.
      EXPECT_EQ(0u, r.out.find("Usage: standbyctl " + std::string(command))) << r.out;
      EXPECT_NE(std::string::npos, r.out.find("Example")) << r.out;
      EXPECT_EQ(r.out, run_program(ctl, {"help", command}).out);
    }
  Program_Result r = run_program(ctl, {"--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("Usage: standbyctl [--url URL]")) << r.out;
  r = run_program(ctl, {"help", "frobnicate"});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find("unknown command 'frobnicate'")) << r.err;

  // The bash completion and the man page come from the same texts.
  Temp_Dir dir("host_ctl_help_test");
  ASSERT_TRUE(dir.ok());
  const std::string script = dir.path() + "/standbyctl.bash";
  r = run_program(ctl, {"--completion"});
  ASSERT_EQ(0, r.status);
  ASSERT_TRUE(write_file(script, r.out));
  // With -n bash parses the script without running it, so this catches syntax errors only; the
  // cases below run the function.
  EXPECT_EQ(0, run_program("/bin/bash", {"-n", script}).status) << r.out;
  struct Completion {
    const char* words;   // the command line, the word completed last
    const char* expected;
  };
  const Completion completions[] = {
    {"standbyctl sw", "switch"},
    {"standbyctl --url http://127.0.0.1:1 fa", "failover"},
    {"standbyctl help op", "open-readonly"},
    {"standbyctl list --wa", "--wait --watch"},
    {"standbyctl switch ID --h", "--host --hosts-file --host-url --help"},
  };
  for (const Completion& c : completions)
    {
      // Does by hand what bash does on Tab. The words are split at spaces and COMP_CWORD is the
      // last index: "standbyctl sw" gives two words and index 1, so "sw" is completed. COMPREPLY
      // is joined with spaces, so the order of the candidates counts as well.
      Program_Result got = run_program(
        "/bin/bash", {"-c", "source " + script + "; COMP_WORDS=(" + c.words +
                              "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _standbyctl; echo \"${COMPREPLY[*]}\""});
      EXPECT_EQ(std::string(c.expected) + "\n", got.out) << c.words << got.err;
    }
  r = run_program(ctl, {"--man"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find(".TH STANDBYCTL 1")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(".SS switch\n.nf\nUsage: standbyctl switch ID")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(".SH EXIT STATUS")) << r.out;

  // --version needs no daemon: the first line of version, alone.
  r = run_program(ctl, {"--url", "http://127.0.0.1:1", "--version"});
  EXPECT_EQ(0, r.status) << r.err;
  Program_Result full = run_program(ctl, {"--url", "http://127.0.0.1:1", "version"});
  // Without a daemon, version exits with 3 yet still prints its first line, which the next check
  // compares.
  EXPECT_EQ(3, full.status);
  // Were there no newline, npos + 1 would wrap to 0 and give an empty string; the check after this
  // one then fails on an empty output.
  EXPECT_EQ(full.out.substr(0, full.out.find('\n') + 1), r.out);
  EXPECT_EQ(0u, r.out.find("standbyctl ")) << r.out;
}

TEST_F(Host_Ctl_Test, WatchModesEndWithTheirTimeoutAsDone)
{
  submit(ID_A);
  // watch --timeout ends the watch: exit status 0, however the last long
  // poll meets the limit.
  for (const char* t : {"0.5", "1"})
    {
      SCOPED_TRACE(t);
      Program_Result r = _host.ctl({"--timeout", t, "watch"});
      EXPECT_EQ(0, r.status) << r.out << r.err;
    }
  Program_Result r = _host.ctl({"--timeout", "0.5", "list", "--watch"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find(ID_A)) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("HEALTH")) << r.out;
  r = _host.ctl({"--timeout", "0.5", "history", ID_A, "--watch"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("create")) << r.out;

  // An action during a list watch shows the list again.
  const std::string out = _host.path("watch.out");
  const pid_t watcher = _host.start_ctl({"--timeout", "2", "list", "--watch"}, out, _host.path("watch.err"));
  ASSERT_GT(watcher, 0);
  // The sync starts only after the first list is in the file, so the watcher is sure to be running
  // by then.
  ASSERT_TRUE(eventually([&] { return read_file(out).find(ID_A) != std::string::npos; }));
  ASSERT_EQ(0, _host.ctl({"--timeout", "60", "sync", ID_A, "--wait"}).status);
  EXPECT_TRUE(eventually([&] {
    const std::string text = read_file(out);
    return text.find("succeeded") != std::string::npos;
  })) << read_file(out);
  // The watcher ends by its own 2 second limit, so the sync has to finish and be shown within that
  // time.
  EXPECT_EQ(0, wait_program(watcher));
}

}  // namespace
