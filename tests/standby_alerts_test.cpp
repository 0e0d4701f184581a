// The job definition of a standby and the alerts raised about its actions.
#include "contracts/alert_upstream_writer.h"
#include "contracts/error_id.h"
#include "contracts/host_settings.h"
#include "contracts/job.h"
#include "runtime/log_capture.h"
#include "standby/standby_upstream_helpers.h"
#include "standby/standby_utils.h"
#include "support/minimal_standby.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds standby definitions from JSON and checks what is derived from them: the job definition,
// the action names and the alert lines written to a spool file. A definition goes through
// read_standby_def() into a Minimal_Standby, write_standby_alert() packs level, module and code
// into one number, and the test reads the line back from the spool. The source host is
// "other-host" while the fixture sets this host to "this-host", so a mix-up of the two shows. The
// agent name is the part that varies, since the module in the code comes from it.
nlohmann::json def_doc(const std::string& agent)
{
  return {{"id", "sb-1"},
          {"agent", agent},
          {"uid", "1001"},
          {"name", "sales standby"},
          {"revision", 3},
          {"source",
           {{"id", "db-src"}, {"host_id", "other-host"}, {"instance_uuid", "5f0c6a2e-9a51-4c1e-8d2b-0e6f1a2b3c4d"}}},
          {"target", {{"id", "db-tgt"}, {"host_id", "this-host"}}}};
}

// Each test gets a new fixture object and so its own temporary root and spool. The host settings
// are a singleton, which is why SetUp() points them at the new spool every time.
class Standby_Alerts_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_FALSE(root_.path().empty());
    Host_Settings::instance()->host_id("this-host");
    spool_ = root_.path() + "/alerts.jsonl";
    Host_Settings::instance()->alert_spool(spool_);
  }

  // Returns null when the definition cannot be read, so callers assert on the result before using
  // it. The caller owns the standby and calls close() on it before letting it go.
  std::unique_ptr<Minimal_Standby> make(const std::string& agent)
  {
    Standby_Def_var def = read_standby_def(def_doc(agent));
    if (!def)
      return nullptr;
    return std::unique_ptr<Minimal_Standby>(new Minimal_Standby(def));
  }

  // Reads the file anew on each call, so a result taken earlier does not show alerts written
  // since.
  std::vector<nlohmann::json> alerts() const { return read_alert_spool(spool_); }

  Temp_Root root_;
  std::string spool_;
};

TEST_F(Standby_Alerts_Test, job_definition_names_this_host_whatever_host_the_source_names)
{
  Standby_Def_var def = read_standby_def(def_doc("standby.mssql"));
  ASSERT_TRUE(def);
  Job_Definition job;
  job.source(new Job_Source);  // an earlier source is replaced
  ASSERT_TRUE(init_job_def(*def, job));
  EXPECT_EQ(job.type(), JOB_DEFINITION_STANDBY);
  EXPECT_EQ(job.id(), "sb-1");
  EXPECT_EQ(job.uid(), "1001");
  // The job runs on this host, although the source in the definition names "other-host".
  EXPECT_EQ(job.host_id(), "this-host");
  EXPECT_EQ(job.agent(), "standby.mssql");
  EXPECT_EQ(job.name(), "sales standby");
  ASSERT_NE(job.source(), nullptr);
  EXPECT_EQ(job.source()->id(), "db-src");
}

TEST_F(Standby_Alerts_Test, action_names)
{
  const std::pair<Standby::Action_Type, const char*> rows[] = {
    {Standby::TYPE_CREATE, "Create"},   {Standby::TYPE_SYNC, "Sync"},
    {Standby::TYPE_SWITCH, "Switch"},   {Standby::TYPE_ACTIVATE, "Activate"},
    {Standby::TYPE_OPEN_READONLY, "Open readonly"}, {Standby::TYPE_REMOVE, "Remove"},
    {Standby::TYPE_ENABLE, "Enable"},   {Standby::TYPE_DISABLE, "Disable"},
  };
  // Walks the table in step with the rows, so the order of its entries is checked along with their
  // contents.
  size_t i = 0;
  for (const auto& row : rows)
    {
      EXPECT_EQ(type_table[i].value, row.first);
      EXPECT_STREQ(type_table[i].key, row.second);
      // The length is stored beside the text, so a renamed action needs both changed.
      EXPECT_EQ(type_table[i].length, std::strlen(row.second));
      EXPECT_STREQ(kort::get_key_value_entry(type_table, row.first)->key, row.second);
      ++i;
    }
  // After eight rows the index stands on the entry with a null key that ends the table. A lookup
  // that finds nothing returns such an entry, not a null pointer, so callers test the key.
  EXPECT_EQ(type_table[i].key, nullptr);
  EXPECT_EQ(kort::get_key_value_entry(type_table, Standby::TYPE_NONE)->key, nullptr);
}

// In the expected code the leading hex digit 7 is the level, 06, 02 and 03 are facility, module
// and message type, and the closing 13 is 19 in decimal. Host and resource come from the source in
// the definition, not from the host that raises the alert.
TEST_F(Standby_Alerts_Test, action_alert_carries_the_packed_code_the_action_and_the_source_identifiers)
{
  auto sb = make("standby.mssql.ha");
  ASSERT_TRUE(sb);
  ASSERT_TRUE(write_standby_alert(sb.get(), Error_ID::LV_ERROR, 19, Error_ID::FLAG_COMMON, Standby::TYPE_OPEN_READONLY));
  auto lines = alerts();
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json& a = lines[0];
  // level 7, facility 6, module 2 (mssql), message type 3, code 19, FLAG_COMMON
  EXPECT_EQ(a["code"].get<ACE_UINT64>(), 0x7000106020300013ULL);
  EXPECT_EQ(a["detail"], nlohmann::json({{"action", "Open readonly"}}));
  EXPECT_EQ(a["host_id"], "other-host");
  EXPECT_EQ(a["resource_id"], "db-src");
  EXPECT_EQ(a["standby_id"], "sb-1");
  EXPECT_EQ(a["instance_uuid"], "5f0c6a2e-9a51-4c1e-8d2b-0e6f1a2b3c4d");
  EXPECT_EQ(a["revision"], 3);
  EXPECT_EQ(a["count"], 1);
  EXPECT_TRUE(a["begin"].is_null());
  EXPECT_TRUE(a["end"].is_null());
  EXPECT_TRUE(a["extra"].is_null());
  sb->close();
}

// In "standby.mssql.ha" the text between the dots is "mssql". In "standby.mssql" the first dot is
// also the last, so nothing lies between, and "standby..x" gives an empty text. Such names raise
// no alert, return false and log an error.
TEST_F(Standby_Alerts_Test, module_is_the_text_between_the_first_and_the_last_dot)
{
  struct Case {
    const char* agent;
    bool raised;
    ACE_UINT64 module;
  };
  const Case cases[] = {
    {"standby.mssql.ha", true, Module::ST_MSSQL},
    {"standby.mysql.x", true, Module::ST_MYSQL},
    {"standby.oracle.rac", true, Module::ST_ORACLE},
    {"standby.mssql", false, 0},
    {"standby", false, 0},
    {"", false, 0},
    {"standby..x", false, 0},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.agent);
      // Empties the spool, so the single line expected below can only come from this case.
      std::ofstream(spool_, std::ios::trunc).close();
      auto sb = make(c.agent);
      ASSERT_TRUE(sb);
      // Created inside the loop after the standby, so the count of one message covers the alert
      // call of this case alone.
      Log_Capture log;
      EXPECT_EQ(write_standby_alert(sb.get(), Error_ID::LV_INFO, 16, Error_ID::FLAG_COMMON, Standby::TYPE_SWITCH),
                c.raised);
      auto lines = alerts();
      if (c.raised)
        {
          ASSERT_EQ(lines.size(), 1u);
          Error_ID expected(Error_ID::LV_INFO, Error_ID::FL_STANDBY, c.module, Error_ID::MT_STANDBY, 16,
                            Error_ID::FLAG_COMMON);
          EXPECT_EQ(lines[0]["code"].get<ACE_UINT64>(), expected.error());
          EXPECT_EQ(lines[0]["detail"], nlohmann::json({{"action", "Switch"}}));
        }
      else
        {
          EXPECT_TRUE(lines.empty());
          EXPECT_EQ(log.count(LM_ERROR, std::string("Failed to alert, invalid agent name: ") + c.agent + ".\n"), 1u);
        }
      sb->close();
    }
}

// Covers the form that takes a ready detail object and the form that takes a finished code. The
// second works without a standby, and its line then carries null identifiers.
TEST_F(Standby_Alerts_Test, detail_form_and_sending_form)
{
  auto sb = make("standby.mysql.x");
  ASSERT_TRUE(sb);
  nlohmann::json detail = {{"reason", "test"}};
  ASSERT_TRUE(write_standby_alert(sb.get(), Error_ID::LV_INFO, 17, 0, detail, Error_ID::FL_STANDBY));
  // The sending form without a standby: null identifiers, revision 0.
  ASSERT_TRUE(write_standby_alert(nullptr, Error_ID(Error_ID::LV_INFO, 6, 0, 3, 5, 0), detail));
  auto lines = alerts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["detail"], detail);
  // The expected code is built from plain numbers, so a changed value of the level or facility
  // constant is noticed here.
  EXPECT_EQ(lines[0]["code"].get<ACE_UINT64>(), Error_ID(3, 6, Module::ST_MYSQL, 3, 17, 0).error());
  EXPECT_TRUE(lines[1]["standby_id"].is_null());
  EXPECT_TRUE(lines[1]["host_id"].is_null());
  EXPECT_TRUE(lines[1]["resource_id"].is_null());
  EXPECT_TRUE(lines[1]["instance_uuid"].is_null());
  EXPECT_EQ(lines[1]["revision"], 0);
  sb->close();
}

TEST_F(Standby_Alerts_Test, failures_are_logged_and_reported_as_false)
{
  Log_Capture log;
  EXPECT_FALSE(write_standby_alert(nullptr, Error_ID::LV_INFO, 16, Error_ID::FLAG_COMMON, Standby::TYPE_SYNC));
  // The message is checked in two pieces, leaving the text between them open.
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "Unexpected error in "));
  EXPECT_TRUE(log.contains(LM_EMERGENCY, "standby is NULL:\n"));

  // A spool that cannot be written.
  auto sb = make("standby.mssql.ha");
  ASSERT_TRUE(sb);
  // A plain file stands where the spool path needs a directory, so opening the spool fails
  // whatever rights the test runs with.
  std::ofstream(root_.path() + "/file").close();
  Host_Settings::instance()->alert_spool(root_.path() + "/file/alerts.jsonl");
  // Drops the messages of the null standby case, so the count below is about the spool alone.
  log.clear();
  EXPECT_FALSE(write_standby_alert(sb.get(), Error_ID::LV_INFO, 16, Error_ID::FLAG_COMMON, Standby::TYPE_SYNC));
  EXPECT_EQ(log.count(LM_ERROR, "Failed to save alert to upstream server.\n"), 1u);
  sb->close();
}

}  // namespace
