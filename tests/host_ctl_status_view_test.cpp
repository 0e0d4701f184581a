// standbyctl status shows every member of standby.status, times in ISO 8601
// UTC, and reasons on one line in tables (whole under --json and in the
// history's JSON), through the real daemon.

#include "tests/support/host_ctl_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

namespace {

const char TWO_LINES[] = "pg_basebackup: error: could not connect\nHINT: is the server running?\n";

// The value of a labelled row of a status table ("label   value").
std::string row(const std::string& table, const std::string& label)
{
  std::smatch m;
  const std::regex re("(^|\n)" + label + " +([^\n]*)");
  return std::regex_search(table, m, re) ? m[2].str() : std::string("(no row " + label + ")");
}

TEST_F(Host_Ctl_Test, StatusShowsEveryMemberTimesInUtcAndReasonsOnOneLine)
{
  submit(ID_A);
  ASSERT_TRUE(write_file(_host.fail_file(), TWO_LINES));
  ASSERT_EQ(1, _host.ctl({"--timeout", "60", "sync", ID_A, "--wait"}).status);

  Program_Result r = _host.ctl({"status", ID_A});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string iso = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
  struct Row {
    const char* label;
    std::string value;   // a regular expression
  };
  const Row rows[] = {
    {"name", "pair " + std::string(ID_A)},
    {"agent", Host_Process::AGENT},
    {"schedule", "on_demand"},
    {"source host", Host_Process::HOST_ID},
    {"target host", "host-2"},
    {"health", "error"},
    {"queued", "0"},
    {"last run", iso},
    {"last action", "sync failed, ended " + iso + " \\([0-9]+ ms\\)"},
    {"last action reason", "pg_basebackup: error: could not connect \\.\\.\\."},
    {"last sync", "sync failed, ended " + iso + " \\([0-9]+ ms\\)"},
    {"next run", "-"},
  };
  for (const Row& w : rows)
    EXPECT_TRUE(std::regex_match(row(r.out, w.label), std::regex(w.value))) << w.label << ":\n" << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("HINT")) << r.out;

  // --json: the status object with every member beside, the reason whole.
  r = _host.ctl({"--json", "status", ID_A});
  ASSERT_EQ(0, r.status) << r.err;
  nlohmann::json st = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(st.is_object()) << r.out;
  for (const char* m : {"id", "name", "agent", "enabled", "schedule", "state", "source", "target", "queued",
                        "last_action", "last_sync", "next_run", "health", "lag_seconds", "plugin", "last_run_time"})
    EXPECT_TRUE(st.contains(m)) << m << ": " << r.out;
  EXPECT_EQ(TWO_LINES, st["last_action"].value("reason", std::string())) << r.out;
  EXPECT_EQ(Host_Process::HOST_ID, st["source"].value("host_id", std::string())) << r.out;
  EXPECT_EQ("Primary", st["source"].value("role", std::string())) << r.out;

  // The history: one line in the table, whole in its JSON.
  r = _host.ctl({"history", ID_A});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("pg_basebackup: error: could not connect ...")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("HINT")) << r.out;
  r = _host.ctl({"--json", "history", ID_A});
  nlohmann::json h = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(h.is_object() && h["entries"].is_array() && !h["entries"].empty()) << r.out;
  EXPECT_EQ(TWO_LINES, h["entries"][0].value("reason", std::string())) << r.out;
}

}  // namespace
