// What the alert spool tells a person: the packed code taken apart and
// named, and one line of text.

#include "contracts/alert_text.h"
#include "contracts/alert_upstream_writer.h"
#include "contracts/error_id.h"
#include "contracts/host_settings.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

// Fixes facility, type and the common flag, so the tests below vary just level, module and code.
ACE_UINT64 code_of(ACE_UINT64 level, ACE_UINT64 module, ACE_UINT64 code)
{
  return Error_ID(level, Error_ID::FL_STANDBY, module, Error_ID::MT_STANDBY, code, Error_ID::FLAG_COMMON).error();
}

TEST(Alert_Text, DecodesEveryFieldAndNamesIt)
{
  // A literal instead of code_of pins the packed layout itself, so a change made to packing and
  // decoding alike still fails here. From the left, 7 is the level, 06 the facility, 02 the module
  // and 03 the type; the closing hex 13 is code 19.
  const nlohmann::json d = decode_alert_code(0x7000106020300013ULL);
  EXPECT_EQ(nlohmann::json({{"level", 7}, {"level_name", "error"}, {"facility", 6}, {"facility_name", "standby"},
                            {"module", 2}, {"module_name", "mssql"}, {"type", 3}, {"type_name", "standby"},
                            {"code", 19}, {"meaning", "action failed"}, {"common", true}}),
            d);

  // Numbers nobody named, and a code without the common flag.
  const nlohmann::json odd = decode_alert_code(Error_ID(6, 9, 77, 8, 123, 0).error());
  // Unnamed numbers are not an error: the names fall back to "unknown" while the number itself,
  // here 123, is kept. The last argument, 0, leaves the common flag out.
  EXPECT_EQ("unknown", odd["level_name"]);
  EXPECT_EQ("unknown", odd["facility_name"]);
  EXPECT_EQ("unknown", odd["module_name"]);
  EXPECT_EQ("unknown", odd["type_name"]);
  EXPECT_EQ("unknown", odd["meaning"]);
  EXPECT_EQ(123, odd["code"]);
  EXPECT_EQ(false, odd["common"]);

  // Every code the module and its plug-ins raise has its meaning.
  const std::pair<ACE_UINT64, const char*> raised[] = {{16, "action started"},
                                                       {17, "action succeeded"},
                                                       {18, "action cancelled"},
                                                       {19, "action failed"},
                                                       {20, "old primary must not be written"},
                                                       {21, "a peer knows a newer epoch"}};
  // Level and module stay the same for all codes, which shows that the meaning follows the code
  // alone: 19 reads "action failed" even at info level.
  for (const auto& r : raised)
    EXPECT_EQ(r.second, decode_alert_code(code_of(Error_ID::LV_INFO, Module::ST_PGSQL, r.first))["meaning"])
      << r.first;
}

TEST(Alert_Text, OneLineSaysWhatHappenedWhereAndWhy)
{
  // The three names may be null. The text then leaves out the resource and host, but writes (none)
  // for a missing standby.
  struct Case {
    ACE_UINT64 code;
    nlohmann::json detail;
    const char* standby;
    const char* resource;
    const char* host;
    const char* text;
  };
  // The code picks the wording, not the detail: 18 gives "cancelled" although the detail says
  // "canceled", and 42, which has no meaning, is shown as a number. Without an action in the
  // detail, the code's meaning stands in. ST_UNKNOWN puts no module in the parentheses. Line
  // breaks become spaces in the reason and in the standby's id, so "a\rb" reads "a b" and the
  // alert stays on one line.
  const Case cases[] = {
    {code_of(Error_ID::LV_INFO, Module::ST_PGSQL, 16), {{"action", "Switch"}}, "sb-1", "pg-a", "host-1",
     "info: Switch started on standby sb-1 (pgsql, resource pg-a on host-1)"},
    {code_of(Error_ID::LV_INFO, Module::ST_MSSQL, 17), {{"action", "Open readonly"}}, "sb-1", "db", "",
     "info: Open readonly succeeded on standby sb-1 (mssql, resource db)"},
    {code_of(Error_ID::LV_ERROR, Module::ST_UNKNOWN, 19), {{"action", "Sync"}, {"reason", "disk full\nretry"}},
     "sb-2", "src", "h", "error: Sync failed on standby sb-2 (resource src on h): disk full retry"},
    {code_of(Error_ID::LV_ERROR, Module::ST_PGSQL, 19), nlohmann::json::object(), "sb-3", nullptr, nullptr,
     "error: action failed on standby sb-3 (pgsql)"},
    {code_of(Error_ID::LV_INFO, Module::ST_UNKNOWN, 18), {{"action", "sync"}, {"result", "canceled"}}, "sb-4",
     "src", "h", "info: sync cancelled on standby sb-4 (resource src on h)"},
    {code_of(Error_ID::LV_WARNING, Module::ST_PGSQL, 20),
     {{"action", "activate"}, {"must_not_be_written", true}, {"reason", "the old primary is fenced"}}, "sb-5", "pg-b",
     "host-1",
     "warning: activate left an old primary that must not be written on standby sb-5 (pgsql, resource pg-b on "
     "host-1): the old primary is fenced"},
    {code_of(Error_ID::LV_WARNING, Module::ST_UNKNOWN, 42), nullptr, nullptr, nullptr, nullptr,
     "warning: alert code 42 on standby (none)"},
    // A reason that is not text is not shown as text.
    {code_of(Error_ID::LV_ERROR, Module::ST_UNKNOWN, 19), {{"action", "Create"}, {"reason", {{"x", 1}}}}, "a\rb",
     nullptr, nullptr, "error: Create failed on standby a b"},
  };
  // The expected text is printed on failure to tell which row broke; EXPECT lets the remaining
  // rows run.
  for (const Case& c : cases)
    EXPECT_EQ(c.text, alert_text(c.code, c.detail, c.standby, c.resource, c.host)) << c.text;
}

// The spool line keeps every member it had and adds the decoded ones.
TEST(Alert_Text, SpoolLineCarriesDecodedFieldsAndText)
{
  Temp_Root root;
  const std::string spool = root.path() + "/alerts.jsonl";
  // The writer is given no path of its own; the spool file is set on the Host_Settings instance,
  // so this must come before the write.
  Host_Settings::instance()->alert_spool(spool);
  const ACE_UINT64 code = code_of(Error_ID::LV_ERROR, Module::ST_PGSQL, 19);
  const ACE_INT64 revision = 4;
  Alert_Upstream_Writer writer;
  ASSERT_TRUE(writer.write(code, {{"action", "Sync"}, {"reason", "the standby is not in recovery"}}, "host-1",
                           "pg-a", "sb-1", "uuid-1", nullptr, nullptr, &revision, nullptr, 1));
  std::vector<nlohmann::json> lines = read_alert_spool(spool);
  // ASSERT rather than EXPECT, because lines[0] below needs an element to exist.
  ASSERT_EQ(1u, lines.size());
  const nlohmann::json& a = lines[0];
  EXPECT_EQ(code, a["code"].get<ACE_UINT64>());
  // Presence is all that is tested: contains is also true for a member whose value is null, so the
  // arguments passed as nullptr above must still leave their members in the line.
  for (const char* member : {"detail", "host_id", "resource_id", "standby_id", "instance_uuid", "begin", "end",
                             "revision", "extra", "count", "time"})
    EXPECT_TRUE(a.contains(member)) << member;
  // Comparing with decode_alert_code is enough here, as the first test pins its values; this one
  // shows that the writer stores the same object.
  EXPECT_EQ(decode_alert_code(code), a["decoded"]);
  EXPECT_EQ("error: Sync failed on standby sb-1 (pgsql, resource pg-a on host-1): the standby is not in recovery",
            a["text"]);
}

}  // namespace
