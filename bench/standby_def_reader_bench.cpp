// Figure 1: the definition reader's bytes per second against yajl itself
// parsing the same text with callbacks that do nothing. Both parse every
// document of a corpus with a parser of its own, as the start-up load does.
// The corpora are definition files as the writer lays them out: many small
// definitions, fewer with large options, and a mixed one.

#include "runtime/yajl_printer.h"
#include "standby/standby_def.h"
#include "standby/standby_def_reader.h"

#include <benchmark/benchmark.h>
#include <yajl/yajl_parse.h>

#include <time.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace {

std::string small_document(int i)
{
  const std::string n = std::to_string(i);
  const char* schedules[] = {
    R"({"type":"hourly","interval":4,"start":"08:00:00","end":"18:00:00"})",
    R"({"type":"on_demand"})",
    R"({"type":"hourly","interval":1,"start":"00:00:00","end":"23:59:59"})",
  };
  return "{\"id\":\"sb-" + n + "\",\"agent\":\"" + (i % 2 ? "standby.mssql.demo" : "standby.mysql.demo") +
         "\",\"uid\":\"6f1c1f6e-8f0a-4b7e-9a39-2b8e0c0f" + std::to_string(1000 + i % 9000) +
         "\",\"username\":\"operator\",\"name\":\"sales standby " + n +
         "\",\"creation_time\":\"2024-03-01 08:15:00\",\"enabled\":true,\"revision\":3,"
         "\"entries\":[\"sales\",\"crm\"],"
         "\"source\":{\"id\":\"r-" + n + "-a\",\"address\":\"10.0.0.1\",\"host_id\":\"host-1\",\"name\":\"db1\","
         "\"instance_uuid\":\"9a0c7d1e-0000-4000-8000-00000000000a\",\"data_dir\":\"/var/lib/db1\"},"
         "\"target\":{\"id\":\"r-" + n + "-b\",\"address\":\"10.0.0.2\",\"host_id\":\"host-2\",\"name\":\"db2\","
         "\"instance_uuid\":\"9a0c7d1e-0000-4000-8000-00000000000b\",\"data_dir\":\"/var/lib/db2\"},"
         "\"schedule\":" + schedules[i % 3] + ",\"options\":{\"compress\":true,\"port\":1433,\"timeout\":30.5}}";
}

std::string large_options_document(int i)
{
  std::string options;
  for (int k = 0; k < 200; ++k) {
    if (k > 0)
      options += ",";
    const std::string n = std::to_string(k);
    options += "\"database_" + n + "\":{\"name\":\"db_" + n + "_" + std::to_string(i) +
               "\",\"files\":[\"/data/" + n + ".mdf\",\"/log/" + n + ".ldf\"],\"size\":" +
               std::to_string(1048576 * (k + 1)) + ",\"ratio\":0.25,\"compressed\":" + (k % 2 ? "true" : "false") +
               ",\"comment\":null}";
  }
  std::string doc = small_document(i);
  doc.erase(doc.rfind(",\"options\""));
  return doc + ",\"options\":{" + options + "}}";
}

// Text with escapes and non-ASCII characters, as names and paths may hold.
std::string awkward_text(std::mt19937& rng, const std::string& base)
{
  static const char* const pieces[] = {"\\\"q\\\"", "caf\u00e9", "\\t", "\u65e5\u672c", "\\\\share", "\u00fc", "/", "\\n"};
  std::string s = base;
  const int n = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i)
    s += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
  return s;
}

// Options of 50 to 500 members, nested objects and arrays of every kind.
std::string mixed_options(std::mt19937& rng, int i)
{
  const int members = 50 + static_cast<int>(rng() % 451);
  std::string o;
  int written = 0;
  for (int g = 0; written < members; ++g) {
    if (g > 0)
      o += ",";
    const std::string n = std::to_string(g);
    switch (rng() % 4) {
    case 0:   // a nested object of five members
      o += "\"group_" + n + "\":{\"name\":\"" + awkward_text(rng, "g" + n) + "\",\"size\":" +
           std::to_string(rng()) + ",\"ratio\":" + std::to_string(rng() % 1000) + ".125,\"on\":true,\"note\":null}";
      written += 6;
      break;
    case 1:   // an array of strings and numbers
      o += "\"list_" + n + "\":[\"/data/" + awkward_text(rng, n) + "\"," + std::to_string(rng() % 100000) +
           ",-" + std::to_string(rng() % 1000) + ",1.5e3]";
      written += 5;
      break;
    case 2:   // two levels deeper
      o += "\"deep_" + n + "\":{\"a\":{\"b\":{\"c\":\"" + awkward_text(rng, "x") + "\",\"d\":[false,{\"e\":" +
           std::to_string(i) + "}]}}}";
      written += 6;
      break;
    default:
      o += "\"key_" + n + "\":\"" + awkward_text(rng, "value " + n) + "\"";
      written += 1;
      break;
    }
  }
  return "{" + o + "}";
}

std::string mixed_document(std::mt19937& rng, int i)
{
  const std::string n = std::to_string(i);
  const char* schedules[] = {
    R"({"type":"hourly","interval":4,"start":"08:00:00","end":"18:00:00"})",
    R"({"type":"on_demand"})",
    R"({"type":"continuous"})",
    R"({"type":"hourly","interval":1,"start":"1d 00:00:00","end":"23:59:59"})",
  };
  const std::string options =
    i % 3 == 0 ? mixed_options(rng, i) : std::string(R"({"compress":true,"port":1433,"timeout":30.5})");
  return "{\"id\":\"mx-" + n + "\",\"agent\":\"standby.mssql.demo\",\"uid\":\"6f1c1f6e-8f0a-4b7e-9a39-" +
         std::to_string(100000000000LL + i) + "\",\"username\":\"" + awkward_text(rng, "op") + "\",\"name\":\"" +
         awkward_text(rng, "standby " + n) + "\",\"creation_time\":\"2024-03-01 08:15:00\",\"enabled\":" +
         (i % 10 ? "true" : "false") + ",\"revision\":" + std::to_string(1 + i % 7) + ",\"entries\":[\"" +
         awkward_text(rng, "db") + "\"],"
         "\"source\":{\"id\":\"m-" + n + "-a\",\"address\":\"10.0.0.1\",\"host_id\":\"host-1\",\"name\":\"" +
         awkward_text(rng, "db1") + "\",\"instance_uuid\":\"9a0c7d1e-0000-4000-8000-00000000000a\",\"data_dir\":\"" +
         awkward_text(rng, "/var/lib/db1") + "\"},"
         "\"target\":{\"id\":\"m-" + n + "-b\",\"address\":\"10.0.0.2\",\"host_id\":\"host-2\",\"name\":\"db2\","
         "\"instance_uuid\":\"9a0c7d1e-0000-4000-8000-00000000000b\",\"data_dir\":\"/var/lib/db2\"},"
         "\"schedule\":" + schedules[i % 4] + ",\"options\":" + options + "}";
}

// The writer's layout (tabs and newlines), which is what definition files hold.
std::string as_written(const std::string& text)
{
  Standby_Def_Reader reader;
  if (!reader.open() || !reader.read(text.data(), text.size()) || !reader.read(nullptr, 0) || !reader.get())
    return std::string();
  YAJL_String_Printer printer;
  reader.get()->write(printer);
  return printer.str();
}

struct Corpus {
  std::vector<std::string> documents;
  size_t bytes = 0;
};

const Corpus& corpus(int which)
{
  static const Corpus corpora[3] = {
    [] {
      Corpus c;
      for (int i = 0; i < 256; ++i)
        c.documents.push_back(as_written(small_document(i)));
      for (const std::string& d : c.documents)
        c.bytes += d.size();
      return c;
    }(),
    [] {
      Corpus c;
      for (int i = 0; i < 8; ++i)
        c.documents.push_back(as_written(large_options_document(i)));
      for (const std::string& d : c.documents)
        c.bytes += d.size();
      return c;
    }(),
    [] {
      Corpus c;
      std::mt19937 rng(18);
      for (int i = 0; i < 4000; ++i)
        c.documents.push_back(as_written(mixed_document(rng, i)));
      for (const std::string& d : c.documents)
        c.bytes += d.size();
      return c;
    }(),
  };
  return corpora[which];
}

int nothing(void*) { return 1; }
int nothing_bool(void*, int) { return 1; }
int nothing_text(void*, const char*, size_t) { return 1; }
int nothing_utext(void*, const unsigned char*, size_t) { return 1; }

// The same callback slots the reader's handler fills (numbers as text).
const yajl_callbacks NO_OP_CALLBACKS = {
  nothing, nothing_bool, nullptr, nullptr, nothing_text, nothing_utext,
  nothing, nothing_utext, nothing, nothing, nothing,
};

// One pass of each parser over the corpus; the compared benchmarks time the
// same work.
void yajl_pass(const Corpus& c, benchmark::State& state)
{
  for (const std::string& d : c.documents) {
    yajl_handle h = yajl_alloc(&NO_OP_CALLBACKS, nullptr, nullptr);
    if (yajl_parse(h, reinterpret_cast<const unsigned char*>(d.data()), d.size()) != yajl_status_ok ||
        yajl_complete_parse(h) != yajl_status_ok)
      state.SkipWithError("yajl refused the corpus");
    yajl_free(h);
  }
}

void reader_pass(const Corpus& c, benchmark::State& state)
{
  for (const std::string& d : c.documents) {
    Standby_Def_Reader reader;
    if (!reader.open() || !reader.read(d.data(), d.size()) || !reader.read(nullptr, 0) || !reader.get())
      state.SkipWithError("reader refused the corpus");
    benchmark::DoNotOptimize(reader.get().get());
  }
}

void BM_Yajl_No_Op(benchmark::State& state)
{
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  if (c.documents.empty() || c.documents.front().empty())
    state.SkipWithError("corpus not generated");
  for (auto _ : state)
    yajl_pass(c, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_Standby_Def_Reader(benchmark::State& state)
{
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  if (c.documents.empty() || c.documents.front().empty())
    state.SkipWithError("corpus not generated");
  for (auto _ : state)
    reader_pass(c, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

double thread_seconds()
{
  struct timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both passes in each iteration, one right after the other, timed on this
// thread's CPU clock: on a shared machine the load changes from second to
// second, and pairs measured together see the same load. "ratio" is the
// reader's speed over yajl's, from the sums of the pairs.
void BM_Reader_Over_Yajl(benchmark::State& state)
{
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  double yajl_s = 0, reader_s = 0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    yajl_pass(c, state);
    const double t1 = thread_seconds();
    reader_pass(c, state);
    const double t2 = thread_seconds();
    yajl_s += t1 - t0;
    reader_s += t2 - t1;
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(c.bytes);
  state.counters["yajl_MBps"] = bytes / yajl_s / 1e6;
  state.counters["reader_MBps"] = bytes / reader_s / 1e6;
  state.counters["ratio"] = yajl_s / reader_s;
}

// Corpus 0: 256 small definitions; 1: 8 definitions with 200 option objects
// each; 2: 4,000 mixed definitions (every schedule kind, a third with 50 to
// 500 option members nested, escapes and non-ASCII text).
BENCHMARK(BM_Yajl_No_Op)->ArgName("corpus")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Standby_Def_Reader)->ArgName("corpus")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_Reader_Over_Yajl)->ArgName("corpus")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
