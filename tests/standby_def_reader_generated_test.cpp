// Definition reader over generated documents: round trips through the
// writer, input cut into chunks at every byte, and options built once for
// every thread that asks.

#include "standby/standby_def.h"
#include "standby/standby_def_reader.h"
#include "tests/support/standby_def_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

// Cuts must rise and stay within the text, since each is used as an offset into it. A cut equal to
// the one before is skipped, so no empty chunk reaches the reader ahead of the closing call. For
// ten bytes and the single cut 3 the reads are bytes 0 to 2, bytes 3 to 9 and then the end of
// input.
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
  // The null read of length zero marks the end of input, the point at which a document cut short
  // can be told from one still arriving. Once a read has failed the && chain makes no further
  // calls, but get() is still asked.
  p.ok = p.ok && reader.read(nullptr, 0);
  p.def = reader.get();
  return p;
}

// Both resources fail on the same lines below, so the trace is what tells source from target in
// the output.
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
  // Options go through same_json because json's own == takes 1 and 1.0 as equal and would miss an
  // integer that came back as a real.
  EXPECT_TRUE(same_json(a.options(), b.options()));
  EXPECT_EQ(a.job_revision(), b.job_revision());
}

// Random documents with every field, awkward text and options of every kind.
class Generator {
public:
  // Every draw comes from this one engine, so a document depends on the seed and on the order of
  // the draws. Adding or moving a draw changes whatever the same seed yields after it.
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string text()
  {
    // The NUL piece needs its explicit length, as a plain literal would end before it. The
    // multibyte pieces are whole UTF-8 sequences, because dump() throws on invalid UTF-8.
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
    // With no depth left the range ends at 7, which rules out arrays and objects and so ends the
    // recursion.
    switch (pick(0, depth > 0 ? 9 : 7)) {
    case 0: return json(nullptr);
    case 1: return json(pick(0, 1) == 1);
    case 2: return json(static_cast<json::number_integer_t>(i64()));
    // Setting the top bit makes the value at least 2^63, too large for the signed kind, so it has
    // to stay unsigned through a round trip.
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

  // Members are drawn at the depth given, the caller having already taken one off for this object.
  // object(4) can thus hold four nested containers below it, six levels with the options and the
  // document counted, well under the reader's limit. A key drawn twice overwrites its first value,
  // so the generated text has no duplicate keys.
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
    // The cast comes before the doubling, so the product cannot overflow an int. Times reach
    // 4,000,000,000, past the 32-bit limit of 2038, and zero is avoided because the reader
    // replaces it with the current time.
    const time_t t = static_cast<time_t>(pick(1, 2000000000)) * 2;   // never 0
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    d["creation_time"] = buf;
    // The document carries the time as text; the number is kept here for expect_matches_document.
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
      // Other schedules leave start and end as they were, so the two members mean something only
      // after an hourly document.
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
  // One draw in four is forced to 0, an edge value that a plain 32-bit draw would hardly ever
  // produce.
  ACE_UINT32 u32() { return pick(0, 3) == 0 ? 0u : static_cast<ACE_UINT32>(rng_()); }
  double real()
  {
    // Random bit patterns reach subnormal and extreme values that a uniform range would miss.
    // Infinities and NaNs are drawn again, since JSON has no form for them and dump() would write
    // null.
    for (;;) {
      const unsigned long long bits = u64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (std::isfinite(d))
        return d;
    }
  }
  // Hours are not wrapped at 24: 4294967295 seconds become "1193046:28:15", and the reader must
  // turn that back into the same number.
  static std::string rel(ACE_UINT32 s)
  {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    return buf;
  }

  std::mt19937 rng_;
};

// The generator must be the one that made d, with no later document() call, because creation_time,
// start and end are taken from its members. The fields are looked up in a const json, which
// requires each key to be present.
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

// The first parse is held against the generated document itself, so a mistake shared by reader and
// writer cannot cancel out. The writer's text is then compared with a second writing of what was
// read from it, not with dump(), whose field order and spacing may differ.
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
    // EXPECT failures do not end the test, so this stops at the first bad seed instead of
    // repeating the failure for the rest.
    if (HasFailure())
      return;
  }
}

TEST(Standby_Def_Reader, ChunksSplitAtEveryByteGiveTheSameDefinition)
{
  // Each cut parses the whole text again, so the work grows with the square of its length; raise
  // the number of seeds with care.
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
    // With a cut at each inner offset every read carries a single byte, so the reader must keep
    // its state across all of them.
    const Parsed bytes = parse_chunks(text, every);
    ASSERT_TRUE(bytes.ok);
    expect_same_def(*whole.def, *bytes.def);
  }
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
  // The vector has its full size before the threads start, so each one writes its own element and
  // nothing is reallocated. Nothing may ask for the options before this point, or the threads
  // would find a tree already built.
  std::vector<const json*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&def, &seen, i] { seen[i] = def.find_options(); });
  for (std::thread& t : threads)
    t.join();
  for (const json* tree : seen)
    EXPECT_EQ(tree, seen.front());
  // The loop above would also pass if every thread had got null.
  ASSERT_NE(seen.front(), nullptr);
  EXPECT_EQ(&def.options(), seen.front());
  EXPECT_TRUE(same_json(*seen.front(), doc["options"]));
}
