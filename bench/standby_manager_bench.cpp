// Figures 2 and 3: the manager's start-up over 10,000 definition files whose
// activity records exist (a restart), against mapping and parsing the same
// files alone; the resident memory each idle registered standby costs; and
// the manager's close over the same standbys.
// Standbys are made by the scripted test plug-in (idle, no actions run).
// Run it also under `ulimit -n 1024`: start-up must not hold a descriptor
// per standby.

#include "bench/bench_host.h"
#include "bench/bench_profile.h"
#include "contracts/host_settings.h"
#include "contracts/job_event_manager.h"
#include "contracts/path_conf.h"
#include "contracts/simple_reactor.h"
#include "kort/json_conf_t.h"
#include "runtime/json_conf.h"
#include "standby/standby_activity.h"
#include "standby/standby_activity_handle.h"
#include "standby/standby_creator.h"
#include "standby/standby_creator_map.h"
#include "standby/standby_def.h"
#include "standby/standby_def_reader.h"
#include "standby/standby_manager.h"
#include "standby/standby_scheduler.h"
#include "tests/plugins/scripted_standby/scripted_standby.h"

#include <ace/Log_Msg.h>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const char* const AGENT = "standby.mssql.bench";
const char* const HOST = "bench-host";
// BENCH_STANDBYS sets another number (how the cost grows with it).
const int STANDBYS = [] {
  const char* n = std::getenv("BENCH_STANDBYS");
  const int v = n != nullptr ? std::atoi(n) : 0;
  return v > 0 ? v : 10000;
}();

std::string defs_dir() { return Path_Conf(Standby_Def::DEFS_DIR, true, nullptr, 0750).str(); }

long rss_kib()
{
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr)
    return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
    resident = 0;
  std::fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double process_cpu_seconds()
{
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A private root with 10,000 definition files (a mix of hourly and on-demand
// schedules, some disabled) and the creator registered; made once per run.
class Bench_World {
public:
  Bench_World()
  {
    if (!open_bench_host(_root, "standby-bench", HOST, AGENT, &_script))
      return;

    const std::string dir = defs_dir();
    // BENCH_FAST_SETUP: see below.
    const bool fast = std::getenv("BENCH_FAST_SETUP") != nullptr;
    const std::string act = Path_Conf(Standby_Activity_Path_Conf::prefix, true, nullptr, 0750).str();
    for (int i = 0; i < STANDBYS; ++i) {
      const std::string id = "sb-" + std::to_string(i);
      nlohmann::json doc = {
        {"id", id}, {"agent", AGENT}, {"uid", "1001"}, {"username", "operator"}, {"name", "standby " + id},
        {"creation_time", "2024-03-01 08:15:00"}, {"enabled", i % 10 != 0}, {"revision", 3},
        {"entries", {"sales", "crm"}},
        {"source", {{"id", "src-" + id}, {"address", "10.0.0.1"}, {"host_id", HOST}, {"name", "db1"},
                    {"instance_uuid", "9a0c7d1e-0000-4000-8000-00000000000a"}, {"data_dir", "/var/lib/db1"}}},
        {"target", {{"id", "tgt-" + id}, {"address", "10.0.0.2"}, {"host_id", "host-2"}, {"name", "db2"},
                    {"instance_uuid", "9a0c7d1e-0000-4000-8000-00000000000b"}, {"data_dir", "/var/lib/db2"}}},
        {"schedule", getenv("BENCH_ALL_ON_DEMAND") != nullptr || i % 2 ? nlohmann::json{{"type", "on_demand"}}
                           : nlohmann::json{{"type", "hourly"}, {"interval", 4}, {"start", "08:00:00"},
                                            {"end", "18:00:00"}}},
        {"options", {{"compress", true}, {"port", 1433}}}};
      if (fast) {
        // Written plainly, and the record as a restart finds it: no flush
        // per file, so that a large N is set up in seconds.
        std::ofstream(dir + "/" + id) << doc.dump();
        Standby_Activity rec{};
        rec.version = 1;
        rec.source = Role_Primary;
        rec.target = Role_Standby;
        std::string bytes(4096, '\0');
        std::memcpy(&bytes[0], &rec, sizeof rec);
        std::ofstream(act + "/" + id, std::ios::binary) << bytes;
      } else if (!save_bench_def(doc))
        return;
    }
    // The first start-up makes the activity records; every later one reads them.
    Standby_Manager::instance()->open();
    const size_t made = Standby_Manager::instance()->standbys().size();
    Standby_Scheduler::close_instance();
    Standby_Manager::close_instance();
    Job_Event_Manager::instance()->drain();
    _ok = made == static_cast<size_t>(STANDBYS);
  }

  ~Bench_World()
  {
    Standby_Scheduler::close_instance();
    Standby_Creator_Map::close_instance();
    Standby_Manager::close_instance();
    close_bench_host(_root);
  }

  bool ok() const { return _ok; }

private:
  std::string _root;
  Standby_Script _script;
  bool _ok = false;
};

Bench_World& world()
{
  static Bench_World w;
  return w;
}

// The baseline: each file mapped and parsed. With records=1 each standby's
// activity record is also opened and mapped as its constructor does, to show
// how much of a start-up that second file is.
void BM_Map_And_Parse(benchmark::State& state)
{
  const bool records = state.range(0) != 0;
  if (!world().ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string dir = defs_dir() + "/";
  for (auto _ : state) {
    size_t parsed = 0;
    DIR* d = opendir(dir.c_str());
    for (struct dirent* e = d ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
      const std::string path = dir + e->d_name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        continue;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      void* text = fd < 0 ? MAP_FAILED : mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (fd >= 0)
        ::close(fd);
      if (text == MAP_FAILED)
        continue;
      Standby_Def_Reader reader;
      if (reader.read(static_cast<const char*>(text), static_cast<size_t>(st.st_size)) && reader.read(nullptr, 0) &&
          reader.get()) {
        ++parsed;
        if (records) {
          Standby_Activity_Handle record;
          if (record.open(reader.get()->id().c_str(), true, 0750) != 0)
            --parsed;
        }
      }
      munmap(text, static_cast<size_t>(st.st_size));
    }
    if (d != nullptr)
      closedir(d);
    if (parsed != static_cast<size_t>(STANDBYS))
      state.SkipWithError("not every file parsed");
  }
  state.counters["files"] = STANDBYS;
}

void BM_Manager_Open(benchmark::State& state)
{
  if (!world().ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  double per_standby_kib = 0;
  double process_cpu_s = 0;
  for (auto _ : state) {
    // Heap pages the previous round freed would hide the growth.
    state.PauseTiming();
    malloc_trim(0);
    const long before = rss_kib();
    state.ResumeTiming();
    bench_profile(true);
    const double cpu_before = process_cpu_seconds();
    Standby_Manager* m = Standby_Manager::instance();
    m->open();
    process_cpu_s += process_cpu_seconds() - cpu_before;
    bench_profile(false);
    state.PauseTiming();
    const long after = rss_kib();
    per_standby_kib = static_cast<double>(after - before) * 1.0 / STANDBYS;
    if (m->standbys().size() != static_cast<size_t>(STANDBYS))
      state.SkipWithError("not every standby registered");
    Standby_Scheduler::close_instance();
    Standby_Manager::close_instance();
    Job_Event_Manager::instance()->drain();
    state.ResumeTiming();
  }
  state.counters["files"] = STANDBYS;
  // CPU time of every thread of the process (the definitions are read on a
  // thread of their own), against the benchmark's time of this thread.
  state.counters["process_cpu_ms"] = 1000.0 * process_cpu_s / static_cast<double>(state.iterations());
  // Resident growth of a start-up per standby (the record is no mapped
  // page any more: no 4 KiB of file pages in it).
  state.counters["rss_KiB_per_standby"] = per_standby_kib;
}

// Closing the manager (the service's fini after the scheduler's close) with
// 10,000 idle standbys, half of them with an armed sync timer.
void BM_Manager_Close(benchmark::State& state)
{
  if (!world().ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    Standby_Manager* m = Standby_Manager::instance();
    m->open();
    if (m->standbys().size() != static_cast<size_t>(STANDBYS))
      state.SkipWithError("not every standby registered");
    state.counters["timers"] = static_cast<double>(Simple_Reactor::instance()->timers());
    Standby_Scheduler::close_instance();
    state.ResumeTiming();
    bench_profile(true);
    Standby_Manager::close_instance();
    bench_profile(false);
    state.PauseTiming();
    Job_Event_Manager::instance()->drain();
    state.ResumeTiming();
  }
  state.counters["standbys"] = STANDBYS;
}

BENCHMARK(BM_Map_And_Parse)->ArgName("records")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Manager_Open)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Manager_Close)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
