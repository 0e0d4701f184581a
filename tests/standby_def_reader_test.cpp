// Definition reader: round trips through the writer, chunked input, the
// failure table and the routing corner cases.

#include "standby/standby_def.h"
#include "standby/standby_def_reader.h"

#include "contracts/clock.h"
#include "contracts/log_capture.h"
#include "contracts/yajl_printer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

struct Parsed {
  bool ok = false;
  Standby_Def_var def;
};

// The manager's sequence: open, the whole text, finish, get.
Parsed parse(const std::string& text)
{
  Parsed p;
  Standby_Def_Reader reader;
  if (!reader.open())
    return p;
  p.ok = reader.read(text.data(), text.size()) && reader.read(nullptr, 0);
  p.def = reader.get();
  return p;
}

Parsed parse_chunks(const std::string& text, const std::vector<size_t>& cuts)
{
  Parsed p;
  Standby_Def_Reader reader;
  size_t from = 0;
  p.ok = true;
  for (size_t cut : cuts) {
    if (cut > from)
      p.ok = p.ok && reader.read(text.data() + from, cut - from);
    from = cut;
  }
  if (from < text.size())
    p.ok = p.ok && reader.read(text.data() + from, text.size() - from);
  p.ok = p.ok && reader.read(nullptr, 0);
  p.def = reader.get();
  return p;
}

std::string written(const Standby_Def& def)
{
  YAJL_String_Printer printer;
  EXPECT_TRUE(def.write(printer));
  return printer.str();
}

// Same JSON kind all the way down: json's own == takes 3 and 3.0 as equal.
::testing::AssertionResult same_json(const json& a, const json& b, const std::string& where = "options")
{
  if (a.type() != b.type())
    return ::testing::AssertionFailure() << where << ": " << a.type_name() << " vs " << b.type_name()
                                         << " (" << a.dump() << " vs " << b.dump() << ")";
  if (a.is_object()) {
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << where << ": " << a.size() << " members vs " << b.size();
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key())
        return ::testing::AssertionFailure() << where << ": key " << ia.key() << " vs " << ib.key();
      auto r = same_json(ia.value(), ib.value(), where + "/" + ia.key());
      if (!r)
        return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << where << ": " << a.size() << " elements vs " << b.size();
    for (size_t i = 0; i < a.size(); ++i) {
      auto r = same_json(a[i], b[i], where + "[" + std::to_string(i) + "]");
      if (!r)
        return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    if (std::memcmp(&x, &y, sizeof x) == 0 || x == y)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << where << ": " << a.dump() << " vs " << b.dump();
  }
  if (a != b)
    return ::testing::AssertionFailure() << where << ": " << a.dump() << " vs " << b.dump();
  return ::testing::AssertionSuccess();
}

void expect_resource(const Standby_Def::Resource& a, const Standby_Def::Resource& b, const char* which)
{
  SCOPED_TRACE(which);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.address, b.address);
  EXPECT_EQ(a.host_id, b.host_id);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.instance_uuid, b.instance_uuid);
  EXPECT_EQ(a.data_dir, b.data_dir);
}

void expect_same_def(const Standby_Def& a, const Standby_Def& b)
{
  EXPECT_EQ(a.id(), b.id());
  EXPECT_EQ(a.agent(), b.agent());
  EXPECT_EQ(a.uid(), b.uid());
  EXPECT_EQ(a.username(), b.username());
  EXPECT_EQ(a.name(), b.name());
  EXPECT_EQ(a.creation_time(), b.creation_time());
  EXPECT_EQ(a.enabled(), b.enabled());
  EXPECT_EQ(a.entries(), b.entries());
  expect_resource(a.source(), b.source(), "source");
  expect_resource(a.target(), b.target(), "target");
  EXPECT_EQ(a.schedule().type, b.schedule().type);
  EXPECT_EQ(a.schedule().start, b.schedule().start);
  EXPECT_EQ(a.schedule().end, b.schedule().end);
  EXPECT_EQ(a.schedule().interval, b.schedule().interval);
  EXPECT_TRUE(same_json(a.options(), b.options()));
  EXPECT_EQ(a.job_revision(), b.job_revision());
}

// Random documents with every field, awkward text and options of every kind.
class Generator {
public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string text()
  {
    static const std::vector<std::string> pieces = {
      "a", "Z", "0", " ", "\"", "\\", "/", "\\\"", "\t", "\n", "\r", "\b", "\f", "\x01", "\x1f", "\x7f",
      std::string("\0", 1), "\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8",
      "sales", "standby.mssql", "{", "}", "[", "]", ",", ":",
    };
    std::string s;
    const int n = pick(0, 12);
    for (int i = 0; i < n; ++i)
      s += pieces[static_cast<size_t>(pick(0, static_cast<int>(pieces.size()) - 1))];
    return s;
  }

  json value(int depth)
  {
    switch (pick(0, depth > 0 ? 9 : 7)) {
    case 0: return json(nullptr);
    case 1: return json(pick(0, 1) == 1);
    case 2: return json(static_cast<json::number_integer_t>(i64()));
    case 3: return json(static_cast<json::number_unsigned_t>(u64() | (1ULL << 63)));
    case 4: return json(real());
    case 5: return json(text());
    case 6: return json(static_cast<json::number_integer_t>(pick(-3, 3)));
    case 7: return json(static_cast<double>(pick(-3, 3)));   // integral reals stay reals
    case 8: {
      json a = json::array();
      const int n = pick(0, 4);
      for (int i = 0; i < n; ++i)
        a.push_back(value(depth - 1));
      return a;
    }
    default: return object(depth - 1);
    }
  }

  json object(int depth)
  {
    json o = json::object();
    const int n = pick(0, 5);
    for (int i = 0; i < n; ++i)
      o[text()] = value(depth);
    return o;
  }

  json resource()
  {
    return json{{"id", text()}, {"address", text()}, {"host_id", text()},
                {"name", text()}, {"instance_uuid", text()}, {"data_dir", text()}};
  }

  // A document, and for every field the value the reader must produce.
  json document()
  {
    json d = json::object();
    d["id"] = text();
    d["agent"] = text();
    d["uid"] = text();
    d["username"] = text();
    d["name"] = text();
    char buf[32];
    const time_t t = static_cast<time_t>(pick(1, 2000000000)) * 2;   // never 0
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    d["creation_time"] = buf;
    creation_time = t;
    d["enabled"] = pick(0, 1) == 1;
    d["revision"] = static_cast<json::number_integer_t>(i64());
    json entries = json::array();
    for (int i = pick(0, 4); i > 0; --i)
      entries.push_back(text());
    d["entries"] = entries;
    d["source"] = resource();
    d["target"] = resource();
    switch (pick(0, 2)) {
    case 0:
      start = u32();
      end = u32();
      d["schedule"] = json{{"type", "hourly"}, {"interval", u32()}, {"start", rel(start)}, {"end", rel(end)}};
      break;
    case 1: d["schedule"] = json{{"type", "continuous"}}; break;
    default: d["schedule"] = json{{"type", "on_demand"}}; break;
    }
    d["options"] = object(4);
    return d;
  }

  time_t creation_time = 0;
  ACE_UINT32 start = 0, end = 0;

private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  long long i64() { return static_cast<long long>(u64()); }
  unsigned long long u64() { return (static_cast<unsigned long long>(rng_()) << 32) ^ rng_(); }
  ACE_UINT32 u32() { return pick(0, 3) == 0 ? 0u : static_cast<ACE_UINT32>(rng_()); }
  double real()
  {
    for (;;) {
      const unsigned long long bits = u64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d))
        return d;
    }
  }
  static std::string rel(ACE_UINT32 s)
  {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    return buf;
  }

  std::mt19937 rng_;
};

void expect_matches_document(const Standby_Def& def, const json& d, const Generator& g)
{
  EXPECT_EQ(def.id(), d["id"].get<std::string>());
  EXPECT_EQ(def.agent(), d["agent"].get<std::string>());
  EXPECT_EQ(def.uid(), d["uid"].get<std::string>());
  EXPECT_EQ(def.username(), d["username"].get<std::string>());
  EXPECT_EQ(def.name(), d["name"].get<std::string>());
  EXPECT_EQ(def.creation_time(), g.creation_time);
  EXPECT_EQ(def.enabled(), d["enabled"].get<bool>());
  EXPECT_EQ(def.job_revision(), d["revision"].get<long long>());
  EXPECT_EQ(def.entries(), d["entries"].get<std::vector<std::string>>());
  for (const char* which : {"source", "target"}) {
    const Standby_Def::Resource& r = std::strcmp(which, "source") == 0 ? def.source() : def.target();
    const json& j = d[which];
    EXPECT_EQ(r.id, j["id"].get<std::string>());
    EXPECT_EQ(r.address, j["address"].get<std::string>());
    EXPECT_EQ(r.host_id, j["host_id"].get<std::string>());
    EXPECT_EQ(r.name, j["name"].get<std::string>());
    EXPECT_EQ(r.instance_uuid, j["instance_uuid"].get<std::string>());
    EXPECT_EQ(r.data_dir, j["data_dir"].get<std::string>());
  }
  const std::string type = d["schedule"]["type"].get<std::string>();
  if (type == "hourly") {
    EXPECT_EQ(def.schedule().type, Standby_Def::Schedule::TYPE_HOURLY);
    EXPECT_EQ(def.schedule().interval, d["schedule"]["interval"].get<ACE_UINT32>());
    EXPECT_EQ(def.schedule().start, g.start);
    EXPECT_EQ(def.schedule().end, g.end);
  } else {
    EXPECT_EQ(def.schedule().type, type == "continuous" ? Standby_Def::Schedule::TYPE_CONTINUOUS
                                                        : Standby_Def::Schedule::TYPE_ON_DEMAND);
  }
  EXPECT_TRUE(same_json(def.options(), d["options"]));
}

}  // namespace

TEST(Standby_Def_Reader, GeneratedDefinitionsRoundTripThroughTheWriter)
{
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator g(seed);
    const json doc = g.document();
    const Parsed first = parse(doc.dump());
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(first.def);
    expect_matches_document(*first.def, doc, g);

    const std::string text = written(*first.def);
    const Parsed second = parse(text);
    ASSERT_TRUE(second.ok) << text;
    ASSERT_TRUE(second.def);
    expect_same_def(*first.def, *second.def);
    EXPECT_EQ(written(*second.def), text);
    if (HasFailure())
      return;
  }
}

TEST(Standby_Def_Reader, ChunksSplitAtEveryByteGiveTheSameDefinition)
{
  for (unsigned seed = 1000; seed < 1012; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Generator g(seed);
    const Parsed whole = parse(g.document().dump());
    ASSERT_TRUE(whole.ok);
    const std::string text = written(*whole.def);
    for (size_t cut = 1; cut < text.size(); ++cut) {
      const Parsed p = parse_chunks(text, {cut});
      ASSERT_TRUE(p.ok) << "cut at " << cut;
      expect_same_def(*whole.def, *p.def);
      if (HasFailure())
        return;
    }
    std::vector<size_t> every;
    for (size_t i = 1; i < text.size(); ++i)
      every.push_back(i);
    const Parsed bytes = parse_chunks(text, every);
    ASSERT_TRUE(bytes.ok);
    expect_same_def(*whole.def, *bytes.def);
  }
}

struct Failure_Case {
  const char* name;
  const char* text;
  std::vector<std::string> logged;   // LM_ERROR texts, each must appear
};

TEST(Standby_Def_Reader, FailuresAreRefusedWithTheirMessages)
{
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
    Log_Capture log;
    const Parsed p = parse(c.text);
    EXPECT_FALSE(p.ok);
    for (const std::string& text : c.logged)
      EXPECT_EQ(log.count(LM_ERROR, text), 1u) << text;
  }
}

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
    clock_.advance(60);
    ASSERT_TRUE(reader.read(s.data() + s.size() - 1, 1));
    ASSERT_TRUE(reader.read(nullptr, 0));
    ASSERT_TRUE(reader.get());
    EXPECT_EQ(reader.get()->creation_time(), clock_.now());
  }
  const Parsed kept = parse(R"({"creation_time":"2024-03-01 08:15:00"})");
  ASSERT_TRUE(kept.ok);
  EXPECT_EQ(kept.def->creation_time(), 1709280900);
}

struct Field_Case {
  const char* text;
  void (*check)(const Standby_Def&);
};

TEST(Standby_Def_Reader, FieldsAreRoutedByLevelPathAndKind)
{
  using S = Standby_Def::Schedule;
  const std::vector<Field_Case> cases = {
    {R"({"entries":["a","b"]})", [](const Standby_Def& d) { EXPECT_EQ(d.entries(), (std::vector<std::string>{"a", "b"})); }},
    {R"({"entries":"a"})", [](const Standby_Def& d) { EXPECT_EQ(d.entries(), std::vector<std::string>{"a"}); }},
    {R"({"entries":["c",{"x":"y"},{"entries":"z"}]})",
     [](const Standby_Def& d) { EXPECT_EQ(d.entries(), std::vector<std::string>{"c"}); }},
    {R"({"options":{"a/b":{"c/d":{}},"":{"":[{},{}]}},"source":{"id":"s"},"schedule":{"type":"hourly"}})",
     [](const Standby_Def& d) {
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
       EXPECT_EQ(d.schedule().start, 5400u);
       EXPECT_EQ(d.schedule().end, 82805u);
       EXPECT_EQ(d.schedule().interval, 4u);
     }},
    {R"({"source":{"x":{"id":"no"},"id":"yes"},"target":{"host_id":"h","data_dir":5}})",
     [](const Standby_Def& d) {
       EXPECT_EQ(d.source().id, "yes");
       EXPECT_EQ(d.target().host_id, "h");
       EXPECT_EQ(d.target().data_dir, "");
     }},
    {R"({"id":7,"name":["n"],"unknown":{"id":"x","options":{"a":1}},"deep":{"source":{"id":"s"}}})",
     [](const Standby_Def& d) {
       EXPECT_EQ(d.id(), "");
       EXPECT_EQ(d.name(), "n");   // array elements see the key of their array
       EXPECT_EQ(d.source().id, "");
       EXPECT_TRUE(d.options().empty());
     }},
    {R"([{"id":"first","options":{"a":1}},{"id":"second"}])",
     [](const Standby_Def& d) {
       EXPECT_EQ(d.id(), "second");
       EXPECT_TRUE(d.options().empty());
     }},
    {R"({"options":{"a":1},"id":"x","options":{"b":2,"a":3}})",
     [](const Standby_Def& d) { EXPECT_TRUE(same_json(d.options(), json{{"a", 3}, {"b", 2}})); }},
  };
  for (const Field_Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse(c.text);
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.def);
    c.check(*p.def);
  }
}

TEST(Standby_Def_Reader, OptionsKeepEveryKindAndNumbersKeepTheirKind)
{
  const Parsed p = parse(R"({"options":{
      "e1":1e3, "e2":2E-1, "e3":-5e+2, "f":1.5, "zero":0.0, "i":-5, "big":9223372036854775807,
      "u":18446744073709551615, "huge":18446744073709551616, "t":true, "n":null, "s":"a\"\\\/\u00e9\u0000",
      "arr":[1,[2,[]],{"k":{"kk":[null,false]}},{}], "obj":{"b":{"c":{}},"a":[]},
      "dup":1, "dup":"later"}})");
  ASSERT_TRUE(p.ok);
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
    const Parsed p = parse(text);
    ASSERT_TRUE(p.ok);
    ASSERT_TRUE(p.def);
    EXPECT_TRUE(p.def->options().is_object());
  }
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
  const char* const tail = R"("x":5,"schedule":{"type":"hourly","interval":4,"start":"01:00:00"},"enabled":false})";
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
  YAJL_Handler& h = reader;
  EXPECT_TRUE(h.handle_start_map());
  EXPECT_TRUE(h.handle_map_key("id", 2));
  EXPECT_TRUE(h.handle_string("sb-1", 4));
  EXPECT_TRUE(h.handle_map_key("options", 7));
  EXPECT_TRUE(h.handle_start_map());
  EXPECT_TRUE(h.handle_map_key("n", 1));
  EXPECT_TRUE(h.handle_number("1e3", 3));
  EXPECT_TRUE(h.handle_end_map());
  EXPECT_TRUE(h.handle_map_key("creation_time", 13));
  EXPECT_TRUE(h.handle_string("2024-03-01 08:15:00", 19));
  EXPECT_TRUE(h.handle_end_map());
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
  EXPECT_TRUE(reader.read(text.data(), text.size()));
  EXPECT_TRUE(reader.read(nullptr, 0));
  ASSERT_TRUE(reader.get());
  EXPECT_EQ(reader.get()->id(), "x");
  EXPECT_FALSE(Standby_Def_Reader().get());
}

// Objects and arrays count alike, the document's object included; the
// limit holds for text and for forwarded events.
TEST(Standby_Def_Reader, NestingDeeperThanTheLimitIsRefusedWithItsLevel)
{
  const int limit = Standby_Def_Reader::MAX_DEPTH;
  const auto nested = [](int depth, const char* open, const char* close) {
    std::string text = R"({"id":"d","options":{"k":)";   // two levels
    for (int i = 0; i < depth - 2; ++i)
      text += open;
    text += "1";
    for (int i = 0; i < depth - 2; ++i)
      text += close;
    return text + "}}";
  };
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

    Log_Capture log;
    const Parsed deeper = parse(nested(limit + 1, kind.first, kind.second));
    EXPECT_FALSE(deeper.ok);
    EXPECT_EQ(log.count(LM_ERROR, "Standby definition nested deeper than 64 levels\n"), 1u);
  }
  // 100,000 levels (about 200 KB): refused at once, nothing recursive runs.
  {
    Log_Capture log;
    std::string text = R"({"options":)";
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
  while (ok && depth <= limit) {
    ok = h.handle_start_array();
    ++depth;
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(depth, limit + 1);
  EXPECT_EQ(log.count(LM_ERROR, "Standby definition nested deeper than 64 levels\n"), 1u);
}

// Options read from text are built on first use: every thread that asks at
// once gets the one tree, equal to what forwarded events build.
TEST(Standby_Def_Reader, OptionsBuiltOnFirstUseAreOneTreeForEveryThread)
{
  Generator g(77);
  json doc = g.document();
  doc["options"] = {{"b", {{"x", json::array({1, 2.5, "s", nullptr, true})}}}, {"a", -3}, {"c", json::object()}};
  const Parsed p = parse(doc.dump());
  ASSERT_TRUE(p.ok);
  const Standby_Def& def = *p.def;
  std::vector<const json*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&def, &seen, i] { seen[i] = def.find_options(); });
  for (std::thread& t : threads)
    t.join();
  for (const json* tree : seen)
    EXPECT_EQ(tree, seen.front());
  ASSERT_NE(seen.front(), nullptr);
  EXPECT_EQ(&def.options(), seen.front());
  EXPECT_TRUE(same_json(*seen.front(), doc["options"]));
}
