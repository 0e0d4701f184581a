// Definition reader: the failure table, the creation time it fills in, the
// routing of fields by level, path and kind, options of every kind, events
// forwarded without text, and the nesting limit.

#include "standby/standby_def.h"
#include "standby/standby_def_reader.h"
#include "tests/support/standby_def_text.h"

#include "contracts/clock.h"
#include "runtime/log_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <utility>
#include <vector>

using json = nlohmann::json;

// The text is a plain C string, so a case cannot contain a NUL byte.
struct Failure_Case {
  const char* name;
  const char* text;
  std::vector<std::string> logged;   // LM_ERROR texts, each must appear
};

// A refusal is checked by its result and by the messages listed for it, each logged exactly once.
// A message that is logged but not listed does not fail the case.
TEST(Standby_Def_Reader, FailuresAreRefusedWithTheirMessages)
{
  // The key in a message is the enclosing path, a slash and the last key seen. At the top level
  // the path is empty, hence "/name", while a start time inside the schedule gives
  // "schedule/start". A key counts as soon as it is read, so the missing colon in the source
  // object still reports "source/id". Once the document's object has closed no key is left, so
  // trailing text reports "/" just as empty text does.
  const std::vector<Failure_Case> cases = {
    {"bad creation time", R"({"id":"a","creation_time":"2024-13-01 00:00:00","name":"n"})",
     {"Invalid creation time format: 2024-13-01 00:00:00\n",
      "Failed to parse standby definition: key=/creation_time\n"}},
    {"creation time not a time", R"({"creation_time":"yesterday"})",
     {"Invalid creation time format: yesterday\n"}},
    {"bad start", R"({"schedule":{"type":"hourly","start":"25 o'clock","end":"01:00:00"}})",
     {"Invalid start time format: 25 o'clock\n", "Failed to parse standby definition: key=schedule/start\n"}},
    {"bad end", R"({"schedule":{"type":"hourly","start":"01:00:00","end":"-1"}})",
     {"Invalid end time format: -1\n", "Failed to parse standby definition: key=schedule/end\n"}},
    {"unknown schedule word", R"({"schedule":{"type":"weekly"}})",
     {"Unknown schedule type: weekly\n", "Failed to parse standby definition: key=schedule/type\n"}},
    {"schedule word in other case", R"({"schedule":{"type":"Hourly"}})", {"Unknown schedule type: Hourly\n"}},
    {"continuous in capitals", R"({"schedule":{"type":"CONTINUOUS"}})", {"Unknown schedule type: CONTINUOUS\n"}},
    {"syntax error", R"({"id":"a","name": })", {"Failed to parse standby definition: key=/name\n"}},
    {"syntax error in a resource", R"({"source":{"id" "x"}})",
     {"Failed to parse standby definition: key=source/id\n"}},
    {"cut short", R"({"id":"a","options":{"x":[1,2)", {"Failed to parse standby definition: key=options/x\n"}},
    {"cut short inside a string", R"({"id":"ab)", {"Failed to parse standby definition: key=/id\n"}},
    {"empty text", "", {"Failed to parse standby definition: key=/\n"}},
    {"trailing text", R"({"id":"a"} {"id":"b"})", {"Failed to parse standby definition: key=/\n"}},
    {"option real beyond double's range", R"({"options":{"x":-1e999}})",
     {"Failed to parse standby definition: key=options/x\n"}},
    {"invalid UTF-8", "{\"id\":\"\xff\"}", {"Failed to parse standby definition: key=/id\n"}},
  };
  for (const Failure_Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the messages of earlier cases out of the counts.
    Log_Capture log;
    const Parsed p = parse(c.text);
    EXPECT_FALSE(p.ok);
    for (const std::string& text : c.logged)
      EXPECT_EQ(log.count(LM_ERROR, text), 1u) << text;
  }
}

// Such a document is not a parse failure: the read succeeds and only the definition is missing. A
// caller therefore has to check the definition as well as the result.
TEST(Standby_Def_Reader, TopLevelValueThatIsNotAnObjectGivesNoDefinition)
{
  for (const char* text : {"[1,2,3]", "\"standby\"", "42", "null", "[]", "[[\"id\"]]"}) {
    SCOPED_TRACE(text);
    Log_Capture log;
    const Parsed p = parse(text);
    EXPECT_TRUE(p.ok);
    EXPECT_FALSE(p.def);
    EXPECT_EQ(log.count(LM_ERROR, ""), 0u);
  }
}

class Standby_Def_Reader_Clock : public ::testing::Test {
protected:
  void SetUp() override { previous_ = Clock::install(&clock_); }
  // The installed clock is a member of the fixture, so the previous one must be back in place
  // before the fixture is destroyed.
  void TearDown() override { Clock::install(previous_); }
  Manual_Clock clock_{1700000000};
  Clock* previous_ = nullptr;
};

TEST_F(Standby_Def_Reader_Clock, MissingOrEpochCreationTimeBecomesTheTimeTheObjectClosed)
{
  for (const char* text : {R"({"id":"a"})", R"({"creation_time":"1970-01-01 00:00:00"})"}) {
    SCOPED_TRACE(text);
    Standby_Def_Reader reader;
    ASSERT_TRUE(reader.open());
    const std::string s(text);
    ASSERT_TRUE(reader.read(s.data(), s.size() - 1));   // all but the closing brace
    // A time taken when the reader was opened or at the first byte would be 60 seconds short. The
    // clock is not set back between the two texts, so the expected times are 1700000060 and then
    // 1700000120.
    clock_.advance(60);
    ASSERT_TRUE(reader.read(s.data() + s.size() - 1, 1));
    ASSERT_TRUE(reader.read(nullptr, 0));
    ASSERT_TRUE(reader.get());
    EXPECT_EQ(reader.get()->creation_time(), clock_.now());
  }
  const Parsed kept = parse(R"({"creation_time":"2024-03-01 08:15:00"})");
  ASSERT_TRUE(kept.ok);
  // The text is read as UTC: midnight of that day is 1709251200, and 08:15 adds 29700 seconds.
  EXPECT_EQ(kept.def->creation_time(), 1709280900);
}

// The check is a plain function pointer, so the lambdas in the table cannot capture and each has
// to spell out its expected values.
struct Field_Case {
  const char* text;
  void (*check)(const Standby_Def&);
};

TEST(Standby_Def_Reader, FieldsAreRoutedByLevelPathAndKind)
{
  using S = Standby_Def::Schedule;
  // A value of the wrong kind leaves the field at its default, which is 1 for the revision, 0 for
  // the interval and true for enabled. So 2.0 and 1e3 do not become revisions, and neither does
  // 18446744073709551615, which exceeds the signed range. The interval instead keeps the low 32
  // bits of an integer: 4294967297 is 2^32 + 1 and gives 1. A repeated options object is merged
  // into the earlier one, the later value winning for an equal key.
  const std::vector<Field_Case> cases = {
    {R"({"entries":["a","b"]})", [](const Standby_Def& d) { EXPECT_EQ(d.entries(), (std::vector<std::string>{"a", "b"})); }},
    {R"({"entries":"a"})", [](const Standby_Def& d) { EXPECT_EQ(d.entries(), std::vector<std::string>{"a"}); }},
    {R"({"entries":["c",{"x":"y"},{"entries":"z"}]})",
     [](const Standby_Def& d) { EXPECT_EQ(d.entries(), std::vector<std::string>{"c"}); }},
    {R"({"options":{"a/b":{"c/d":{}},"":{"":[{},{}]}},"source":{"id":"s"},"schedule":{"type":"hourly"}})",
     [](const Standby_Def& d) {
       // Keys that are empty or contain a slash must not upset the path: once the options are
       // left, source and schedule have to be recognised again.
       EXPECT_EQ(d.source().id, "s");
       EXPECT_EQ(d.schedule().type, Standby_Def::Schedule::TYPE_HOURLY);
     }},
    {R"({"x/y":{"z":{}},"target":{"id":"t"}})", [](const Standby_Def& d) { EXPECT_EQ(d.target().id, "t"); }},
    {R"({"enabled":"false"})", [](const Standby_Def& d) { EXPECT_TRUE(d.enabled()); }},
    {R"({"enabled":false})", [](const Standby_Def& d) { EXPECT_FALSE(d.enabled()); }},
    {R"({"revision":2.0})", [](const Standby_Def& d) { EXPECT_EQ(d.job_revision(), 1); }},
    {R"({"revision":1e3})", [](const Standby_Def& d) { EXPECT_EQ(d.job_revision(), 1); }},
    {R"({"revision":7})", [](const Standby_Def& d) { EXPECT_EQ(d.job_revision(), 7); }},
    {R"({"revision":-9223372036854775808})",
     [](const Standby_Def& d) { EXPECT_EQ(d.job_revision(), std::numeric_limits<ACE_INT64>::min()); }},
    {R"({"revision":18446744073709551615})", [](const Standby_Def& d) { EXPECT_EQ(d.job_revision(), 1); }},
    {R"({"schedule":{"interval":4294967297}})", [](const Standby_Def& d) { EXPECT_EQ(d.schedule().interval, 1u); }},
    {R"({"schedule":{"interval":18446744073709551615}})",
     [](const Standby_Def& d) { EXPECT_EQ(d.schedule().interval, 4294967295u); }},
    {R"({"revision":1e999,"schedule":{"interval":1e999}})", [](const Standby_Def& d) { EXPECT_EQ(d.job_revision(), 1); }},
    {R"({"schedule":{"interval":4.5}})", [](const Standby_Def& d) { EXPECT_EQ(d.schedule().interval, 0u); }},
    {R"({"schedule":{}})", [](const Standby_Def& d) { EXPECT_EQ(d.schedule().type, S::TYPE_ON_DEMAND); }},
    {R"({"schedule":{"type":"on_demand"}})", [](const Standby_Def& d) { EXPECT_EQ(d.schedule().type, S::TYPE_ON_DEMAND); }},
    {R"({"schedule":{"type":"hourly"}})", [](const Standby_Def& d) { EXPECT_EQ(d.schedule().type, S::TYPE_HOURLY); }},
    {R"({"schedule":{"type":"continuous"}})",
     [](const Standby_Def& d) { EXPECT_EQ(d.schedule().type, S::TYPE_CONTINUOUS); }},
    {R"({"schedule":{"type":"hourly","start":"01:30:00","end":"23:00:05","interval":4}})",
     [](const Standby_Def& d) {
       // 01:30:00 is 3600 + 1800 seconds, and 23:00:05 below is 82800 + 5.
       EXPECT_EQ(d.schedule().start, 5400u);
       EXPECT_EQ(d.schedule().end, 82805u);
       EXPECT_EQ(d.schedule().interval, 4u);
     }},
    {R"({"source":{"x":{"id":"no"},"id":"yes"},"target":{"host_id":"h","data_dir":5}})",
     [](const Standby_Def& d) {
       // The "id" inside "x" lies one level too deep to be the source's own, and leaving "x" must
       // restore the path so that the next "id" counts. The number given for data_dir is ignored.
       EXPECT_EQ(d.source().id, "yes");
       EXPECT_EQ(d.target().host_id, "h");
       EXPECT_EQ(d.target().data_dir, "");
     }},
    {R"({"id":7,"name":["n"],"unknown":{"id":"x","options":{"a":1}},"deep":{"source":{"id":"s"}}})",
     [](const Standby_Def& d) {
       // A number is not taken as text. The "source" under "deep" and the "options" under
       // "unknown" have the right names at the wrong level, so they leave no trace either.
       EXPECT_EQ(d.id(), "");
       EXPECT_EQ(d.name(), "n");   // array elements see the key of their array
       EXPECT_EQ(d.source().id, "");
       EXPECT_TRUE(d.options().empty());
     }},
    {R"([{"id":"first","options":{"a":1}},{"id":"second"}])",
     [](const Standby_Def& d) {
       // Each object in the outer array starts a new definition and the last one is kept, with
       // nothing carried over from the first, its options included.
       EXPECT_EQ(d.id(), "second");
       EXPECT_TRUE(d.options().empty());
     }},
    {R"({"options":{"a":1},"id":"x","options":{"b":2,"a":3}})",
     [](const Standby_Def& d) { EXPECT_TRUE(same_json(d.options(), json{{"a", 3}, {"b", 2}})); }},
  };
  for (const Field_Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse(c.text);
    // A failed ASSERT ends the whole test, so the cases after it are not run; the trace names the
    // text at fault.
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.def);
    c.check(*p.def);
  }
}

TEST(Standby_Def_Reader, OptionsKeepEveryKindAndNumbersKeepTheirKind)
{
  // The raw string hands its backslashes to the parser untouched, so the escapes in "s" are
  // decoded by the reader and not by the C++ compiler.
  const Parsed p = parse(R"({"options":{
      "e1":1e3, "e2":2E-1, "e3":-5e+2, "f":1.5, "zero":0.0, "i":-5, "big":9223372036854775807,
      "u":18446744073709551615, "huge":18446744073709551616, "t":true, "n":null, "s":"a\"\\\/\u00e9\u0000",
      "arr":[1,[2,[]],{"k":{"kk":[null,false]}},{}], "obj":{"b":{"c":{}},"a":[]},
      "dup":1, "dup":"later"}})");
  ASSERT_TRUE(p.ok);
  // The spelling of a number decides its kind: 1e3 has an exponent and is real although it is
  // whole. 9223372036854775807 is the largest signed value, 18446744073709551615 fits only
  // unsigned, and one more than that becomes a real. The string "s" ends in a NUL, so its length
  // of 7 is given: four ASCII characters, two bytes for the accented letter and the NUL. The
  // second "dup" replaces the first although its kind differs.
  const json expected = {
    {"e1", 1000.0}, {"e2", 0.2}, {"e3", -500.0}, {"f", 1.5}, {"zero", 0.0},
    {"i", json::number_integer_t(-5)}, {"big", json::number_integer_t(9223372036854775807LL)},
    {"u", json::number_unsigned_t(18446744073709551615ULL)}, {"huge", 18446744073709551616.0},
    {"t", true}, {"n", nullptr}, {"s", std::string("a\"\\/\xc3\xa9\0", 7)},
    {"arr", json::array({json::number_integer_t(1), json::array({json::number_integer_t(2), json::array()}),
                         json{{"k", json{{"kk", json::array({nullptr, false})}}}}, json::object()})},
    {"obj", json{{"b", json{{"c", json::object()}}}, {"a", json::array()}}},
    {"dup", "later"},
  };
  EXPECT_TRUE(same_json(p.def->options(), expected));

  // Written again, the options read back the same, kinds included.
  const Parsed again = parse(written(*p.def));
  ASSERT_TRUE(again.ok);
  // This binds the writer too: a real such as 1000.0 written as plain 1000 would come back as an
  // integer.
  EXPECT_TRUE(same_json(again.def->options(), expected));
}

TEST(Standby_Def_Reader, OptionsThatAreNotAnObjectLeaveTheReaderSound)
{
  // Not a valid document, but outside input: nothing may point into a
  // released record.
  for (const char* text : {R"([{"options":1},{"x":5,"y":[1,{"z":2}],"schedule":{"interval":3}}])",
                           R"([{"options":[1,{"a":2}]},{"options":{"b":[3]}}])",
                           R"({"options":null,"name":"n","enabled":false})"}) {
    SCOPED_TRACE(text);
    // In the first two texts the outer array holds two records, and the second replaces the first.
    // Whatever the reader noted about the first one's options must be dropped along with it.
    const Parsed p = parse(text);
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.def);
    EXPECT_TRUE(p.def->options().is_object());
  }
  // Here the options of the first record are a number, and the schedule of the second must still
  // be routed as a schedule and not as an option.
  const Parsed last = parse(R"([{"options":1},{"schedule":{"interval":3}}])");
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(last.def->schedule().interval, 3u);
  EXPECT_TRUE(last.def->options().empty());
}

// An "options" value that is not an object is ignored like any other key
// holding the wrong kind: what follows it is routed as usual.
TEST(Standby_Def_Reader, OptionsThatAreNotAnObjectAreIgnored)
{
  using S = Standby_Def::Schedule;
  // The tail starts with "x" because a reader that still believed itself inside the options would
  // store it there, and the comparison with an empty object would then fail.
  const char* const tail = R"("x":5,"schedule":{"type":"hourly","interval":4,"start":"01:00:00"},"enabled":false})";
  // The real 1e999 is accepted here though it is refused as a member of an options object, because
  // a value that is ignored need not fit a double. The last array hides a schedule with interval
  // 9, which must not reach the definition, where 4 is expected.
  for (const char* options : {"1", "-2", "1.5", "1e999", "18446744073709551615", "true", "null", R"("s")", "[]",
                              R"([1,"a",{"b":2,"schedule":{"interval":9}},[3]])"}) {
    SCOPED_TRACE(options);
    const Parsed p = parse(std::string(R"({"options":)") + options + "," + tail);
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.def);
    EXPECT_TRUE(same_json(p.def->options(), json::object()));
    EXPECT_EQ(p.def->schedule().type, S::TYPE_HOURLY);
    EXPECT_EQ(p.def->schedule().interval, 4u);
    EXPECT_EQ(p.def->schedule().start, 3600u);
    // This is the last field of the tail and its default is true, so false shows that routing held
    // to the end of the document.
    EXPECT_FALSE(p.def->enabled());
  }
  // An earlier options object keeps its members.
  const Parsed kept = parse(R"({"options":{"a":1},"options":2,"schedule":{"interval":4}})");
  ASSERT_TRUE(kept.ok);
  EXPECT_TRUE(same_json(kept.def->options(), json{{"a", 1}}));
  EXPECT_EQ(kept.def->schedule().interval, 4u);
}

TEST(Standby_Def_Reader, ForwardedEventsBuildADefinitionWithoutRead)
{
  // The submit handler hands the events of a request's params over directly.
  Standby_Def_Reader reader;
  // The reader is itself the parser's event handler, so its events can be sent through the base
  // class with no text and no parser involved.
  YAJL_Handler& h = reader;
  EXPECT_TRUE(h.handle_start_map());
  // Keys and values come with an explicit length, which must match the text exactly.
  EXPECT_TRUE(h.handle_map_key("id", 2));
  EXPECT_TRUE(h.handle_string("sb-1", 4));
  EXPECT_TRUE(h.handle_map_key("options", 7));
  EXPECT_TRUE(h.handle_start_map());
  EXPECT_TRUE(h.handle_map_key("n", 1));
  // Numbers arrive as their source text, which is how the reader can still tell the real 1e3 from
  // an integer.
  EXPECT_TRUE(h.handle_number("1e3", 3));
  EXPECT_TRUE(h.handle_end_map());
  EXPECT_TRUE(h.handle_map_key("creation_time", 13));
  EXPECT_TRUE(h.handle_string("2024-03-01 08:15:00", 19));
  EXPECT_TRUE(h.handle_end_map());
  // No closing read is needed on this path: the definition is complete once the outermost object
  // has ended.
  Standby_Def_var def = reader.get();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->id(), "sb-1");
  EXPECT_TRUE(same_json(def->options(), json{{"n", 1000.0}}));
  EXPECT_EQ(def->creation_time(), 1709280900);
}

TEST(Standby_Def_Reader, ReadOpensAParserByItself)
{
  Standby_Def_Reader reader;
  const std::string text = R"({"id":"x"})";
  // No open() comes first, unlike in the clock test above; the first read has to see to it.
  EXPECT_TRUE(reader.read(text.data(), text.size()));
  EXPECT_TRUE(reader.read(nullptr, 0));
  ASSERT_TRUE(reader.get());
  EXPECT_EQ(reader.get()->id(), "x");
  // A reader that has seen no input has no definition to give.
  EXPECT_FALSE(Standby_Def_Reader().get());
}

// Objects and arrays count alike, the document's object included; the
// limit holds for text and for forwarded events.
TEST(Standby_Def_Reader, NestingDeeperThanTheLimitIsRefusedWithItsLevel)
{
  const int limit = Standby_Def_Reader::MAX_DEPTH;
  // The document and its options object make up two levels, so depth - 2 more are opened around
  // the value 1. For a depth of 64 that is 62 brackets, and the final "}}" closes the first two
  // levels.
  const auto nested = [](int depth, const char* open, const char* close) {
    std::string text = R"({"id":"d","options":{"k":)";   // two levels
    for (int i = 0; i < depth - 2; ++i)
      text += open;
    text += "1";
    for (int i = 0; i < depth - 2; ++i)
      text += close;
    return text + "}}";
  };
  // For objects the opening text includes a key, since each nested object has to be the value of a
  // member to be valid JSON.
  for (const auto& kind : {std::make_pair("[", "]"), std::make_pair(R"({"a":)", "}")}) {
    SCOPED_TRACE(kind.first);
    const Parsed deepest = parse(nested(limit, kind.first, kind.second));
    ASSERT_TRUE(deepest.ok);
    ASSERT_TRUE(deepest.def);
    EXPECT_EQ(deepest.def->id(), "d");
    // The deepest accepted options read back from what the writer makes of them.
    const Parsed again = parse(written(*deepest.def));
    ASSERT_TRUE(again.ok);
    EXPECT_TRUE(same_json(again.def->options(), deepest.def->options()));

    // The capture starts only now, so it counts nothing from the two accepted parses. One level
    // more is the smallest step past the limit, which fixes the boundary from both sides.
    Log_Capture log;
    const Parsed deeper = parse(nested(limit + 1, kind.first, kind.second));
    EXPECT_FALSE(deeper.ok);
    // The message spells out 64 while the depths come from MAX_DEPTH, so a change of the limit has
    // to be matched in the expected texts of this test.
    EXPECT_EQ(log.count(LM_ERROR, "Standby definition nested deeper than 64 levels\n"), 1u);
  }
  // 100,000 levels (about 200 KB): refused at once, nothing recursive runs.
  {
    Log_Capture log;
    std::string text = R"({"options":)";
    // The brackets are left open, so this text would be refused in any case; the logged message is
    // what shows that depth was the reason. An options value that is an array is ignored, yet its
    // levels still count.
    text += std::string(100000, '[');
    EXPECT_FALSE(parse(text).ok);
    EXPECT_EQ(log.count(LM_ERROR, "Standby definition nested deeper than 64 levels\n"), 1u);
  }
  // Forwarded events (the submit handler's way in) meet the same limit.
  Standby_Def_Reader reader;
  YAJL_Handler& h = reader;
  Log_Capture log;
  bool ok = h.handle_start_map() && h.handle_map_key("options", 7);
  int depth = 1;
  // The document's object is level 1, so 63 arrays are accepted and the 64th is refused. The depth
  // is raised even for the refused call and ends at 65. The bound also stops the loop if the
  // reader should accept everything.
  while (ok && depth <= limit) {
    ok = h.handle_start_array();
    ++depth;
  }
  // Both checks are needed: an early refusal would leave a smaller depth, and no refusal at all
  // would reach the same depth with ok still true.
  EXPECT_FALSE(ok);
  EXPECT_EQ(depth, limit + 1);
  EXPECT_EQ(log.count(LM_ERROR, "Standby definition nested deeper than 64 levels\n"), 1u);
}
