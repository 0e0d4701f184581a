// Definition text in and out: the start-up load feeds every definition file
// through the streaming reader, and every enable or disable writes one back.

#include "runtime/yajl_printer.h"
#include "standby/standby_def.h"
#include "standby/standby_def_reader.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Times the parsing of a generated definition and the writing of a parsed one, each with 0, 16 and
// 256 options. The generator makes the JSON text, a shared helper parses it, and the write
// benchmark prints the definition that helper returned. Text generation stays outside the timed
// loops, and both benchmarks report bytes per second.
std::string definition_text(int option_count)
{
  std::string options;
  for (int i = 0; i < option_count; ++i)
    {
      if (i > 0)
        options += ",";
      options += "\"opt" + std::to_string(i) + "\":{\"level\":" + std::to_string(i) +
                 ",\"ratio\":0.25,\"tags\":[\"a\",\"b\",null,true]}";
    }
  return "{\"id\":\"sb-0001\",\"agent\":\"standby.mssql.demo\",\"uid\":\"6f1c1f6e-8f0a-4b7e-9a39-2b8e0c0f0a11\","
         "\"username\":\"operator\",\"name\":\"sales standby\",\"creation_time\":\"2024-03-01 08:15:00\","
         "\"enabled\":true,\"revision\":3,\"entries\":[\"sales\",\"crm\"],"
         "\"source\":{\"id\":\"r-1\",\"address\":\"10.0.0.1\",\"host_id\":\"host-1\",\"name\":\"db1\","
         "\"instance_uuid\":\"9a0c\",\"data_dir\":\"/data\"},"
         "\"target\":{\"id\":\"r-2\",\"address\":\"10.0.0.2\",\"host_id\":\"host-2\",\"name\":\"db2\","
         "\"instance_uuid\":\"9a0d\",\"data_dir\":\"/data\"},"
         "\"schedule\":{\"type\":\"hourly\",\"interval\":4,\"start\":\"08:00:00\",\"end\":\"18:00:00\"},"
         "\"options\":{" + options + "}}";
}

// The calls must come in this order: open, the text, then an empty read that marks the end of
// input. Failure at any step gives an empty pointer, which both benchmarks test.
Standby_Def_var read_text(const std::string& text)
{
  Standby_Def_Reader reader;
  if (!reader.open() || !reader.read(text.data(), text.size()) || !reader.read(nullptr, 0))
    return Standby_Def_var();
  return reader.get();
}

void BM_ReadDefinition(benchmark::State& state)
{
  const std::string text = definition_text(static_cast<int>(state.range(0)));
  for (auto _ : state)
    {
      Standby_Def_var def = read_text(text);
      if (!def)
        {
          state.SkipWithError("definition refused");
          break;
        }
      // Keeps the compiler from dropping a parse whose result is otherwise unused.
      benchmark::DoNotOptimize(def.get());
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadDefinition)->Arg(0)->Arg(16)->Arg(256);

void BM_WriteDefinition(benchmark::State& state)
{
  // Parsed once before the loop, so only writing is timed.
  Standby_Def_var def = read_text(definition_text(static_cast<int>(state.range(0))));
  if (!def)
    {
      state.SkipWithError("definition refused");
      return;
    }
  // Output is counted as it is printed, because its layout, and so its length, can differ from the
  // input text.
  size_t bytes = 0;
  for (auto _ : state)
    {
      // Each iteration gets its own printer, so its set-up is part of the measured time.
      YAJL_String_Printer printer;
      def->write(printer);
      bytes += printer.str().size();
      benchmark::DoNotOptimize(printer.str().data());
    }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteDefinition)->Arg(0)->Arg(16)->Arg(256);

}  // namespace
