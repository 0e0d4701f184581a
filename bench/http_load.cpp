// Load client for the daemon benchmark (bench/daemon_bench.sh).
//
//   http_load calls --port P --method M [--clients 16] [--seconds 10] [--ids N]
//     M with params "sb-<k>" (k random below N; no params with --ids 0,
//     "standby.status" of all) from each client over its own
//     keep-alive connection, as fast as replies come; prints requests per
//     second and the p50/p99 latency as one JSON line.
//   http_load action --port P --id ID --trace FILE --journal FILE [--rounds 20]
//     one "standby.sync" at a time: the time from sending it to the hook's
//     start (the plug-in's trace line), and from the hook's end to the
//     standby event in the journal; p50/p99/max of each as one JSON line.

#include "bench/bench_stats.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Settings of both modes in one struct: main fills it from the command line, and run_calls and
// run_actions read it without changing it. A member whose option is not given keeps the default
// here.
struct Options {
  std::string mode;
  int port = 50309;
  std::string method = "standby.list";
  int clients = 16;
  double seconds = 10;
  int ids = 10000;
  std::string id;
  std::string trace;
  std::string journal;
  int rounds = 20;
};

// Wall-clock time, because run_actions subtracts these values from stamps the plug-in wrote to the
// trace file; both sides must use the same clock. Latencies within this process use steady_clock
// instead.
long long now_ns()
{
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// A null params value is still sent, as "params":null; the member is not left out.
std::string call(const std::string& method, const nlohmann::json& params, long id)
{
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// Each client thread sends its next request only after the last one is answered, so at most
// o.clients requests are in flight. A thread writes only its own slot of latencies and bytes,
// which therefore need no lock; they are merged after the joins.
int run_calls(const Options& o)
{
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(o.clients));
  std::vector<size_t> bytes(static_cast<size_t>(o.clients), 0);
  std::vector<std::thread> threads;
  for (int c = 0; c < o.clients; ++c)
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", o.port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      // A fixed seed per client makes each run draw the same sequence of ids, while the clients
      // differ from one another.
      std::mt19937 rng(static_cast<unsigned>(c + 1));
      // Both bounds are inclusive, hence ids - 1: with 10000 ids the draw is 0 to 9999.
      std::uniform_int_distribution<int> pick(0, o.ids > 0 ? o.ids - 1 : 0);
      long n = 0;
      while (!stop.load()) {
        const std::string body =
          call(o.method, o.ids > 0 ? nlohmann::json("sb-" + std::to_string(pick(rng))) : nlohmann::json(), ++n);
        // The body is built before the clock starts, so generating the JSON is not part of the
        // latency.
        const auto t0 = std::chrono::steady_clock::now();
        auto res = cli.Post("/jsonrpc", body, "application/json");
        const auto t1 = std::chrono::steady_clock::now();
        // A failed request adds neither a latency nor bytes, so the percentiles and rps describe
        // successful replies alone.
        if (!res || res->status != 200) {
          ++failures;
          continue;
        }
        bytes[static_cast<size_t>(c)] += res->body.size();
        latencies[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  for (std::thread& t : threads)
    t.join();
  // Taken after the joins: requests still in flight at the stop are counted, so the time they
  // needed belongs in the divisor.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  size_t total_bytes = 0;
  for (size_t c = 0; c < latencies.size(); ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    total_bytes += bytes[c];
  }
  nlohmann::json out = {{"method", o.method},
                        {"clients", o.clients},
                        {"requests", all.size()},
                        {"failures", failures.load()},
                        {"seconds", elapsed},
                        {"rps", static_cast<double>(all.size()) / elapsed},
                        {"p50_ms", percentile(all, 0.50)},
                        {"p99_ms", percentile(all, 0.99)},
                        {"body_bytes", all.empty() ? 0 : total_bytes / all.size()}};
  std::printf("%s\n", out.dump().c_str());
  // One failed request is enough for exit status 1, as is a run without a single success.
  return failures.load() == 0 && !all.empty() ? 0 : 1;
}

// A file that cannot be opened gives no lines, so a count taken before the trace or journal exists
// is 0.
std::vector<std::string> lines_of(const std::string& path)
{
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Polls pred every 100 us for at most 30 s; the time it first held, or -1.
template <class Pred>
long long when(Pred pred)
{
  const long long deadline = now_ns() + 30LL * 1000000000LL;
  while (now_ns() < deadline) {
    if (pred())
      return now_ns();
    ::usleep(100);
  }
  return -1;
}

int run_actions(const Options& o)
{
  httplib::Client cli("127.0.0.1", o.port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  std::vector<double> to_start, to_event;
  for (int r = 0; r < o.rounds; ++r) {
    // Both counts are taken before the request, so whatever lies past them was written after this
    // round began.
    const size_t traced = lines_of(o.trace).size();
    const size_t journaled = lines_of(o.journal).size();
    const long long sent = now_ns();
    auto res = cli.Post("/jsonrpc", call("standby.sync", o.id, r + 1), "application/json");
    // Status 200 alone does not show that the sync was accepted, so the body must also contain
    // "true".
    if (!res || res->status != 200 || res->body.find("true") == std::string::npos) {
      std::fprintf(stderr, "sync refused: %s\n", res ? res->body.c_str() : "no reply");
      return 1;
    }
    std::vector<std::string> trace;
    // The predicate leaves its last reading in trace for use below. With 4 lines before the
    // request it waits for 6; trace[4] is then the start and trace[5] the end.
    if (when([&] { return (trace = lines_of(o.trace)).size() >= traced + 2; }) < 0) {
      std::fprintf(stderr, "no hook trace\n");
      return 1;
    }
    // The offsets skip the word and its space: 6 characters for "start ", 4 for "end ".
    const long long started = std::atoll(trace[traced].c_str() + 6);   // "start <ns>"
    const long long ended = std::atoll(trace[traced + 1].c_str() + 4); // "end <ns>"
    // The event is stamped when a poll finds it, not when it was written, so the figure includes
    // up to one poll's sleep and the reading of the whole journal.
    long long seen = when([&] {
      const std::vector<std::string> j = lines_of(o.journal);
      for (size_t i = journaled; i < j.size(); ++i)
        if (j[i].find("\"event\":\"standby\"") != std::string::npos)
          return true;
      return false;
    });
    if (seen < 0) {
      std::fprintf(stderr, "no standby event\n");
      return 1;
    }
    // Nanoseconds to milliseconds: 2,500,000 ns becomes 2.5.
    to_start.push_back(static_cast<double>(started - sent) / 1e6);
    to_event.push_back(static_cast<double>(seen - ended) / 1e6);
  }
  // With the default 20 rounds, percentile picks index 0.99 * 19 + 0.5 = 19.31, cut to 19, the
  // last sample, so p99 equals max; p50 is index 10.
  auto summary = [](const std::vector<double>& v) {
    return nlohmann::json{{"p50_ms", percentile(v, 0.5)},
                          {"p99_ms", percentile(v, 0.99)},
                          {"max_ms", *std::max_element(v.begin(), v.end())}};
  };
  nlohmann::json out = {{"rounds", o.rounds},
                        {"request_to_hook_start", summary(to_start)},
                        {"hook_end_to_standby_event", summary(to_event)}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  Options o;
  if (argc < 2) {
    std::fprintf(stderr, "usage: http_load calls|action [options]\n");
    return 2;
  }
  o.mode = argv[1];
  // Arguments after the mode are taken two at a time, as name and value.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--port")
      o.port = std::atoi(v.c_str());
    else if (k == "--method")
      o.method = v;
    else if (k == "--clients")
      o.clients = std::atoi(v.c_str());
    else if (k == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (k == "--ids")
      o.ids = std::atoi(v.c_str());
    else if (k == "--id")
      o.id = v;
    else if (k == "--trace")
      o.trace = v;
    else if (k == "--journal")
      o.journal = v;
    else if (k == "--rounds")
      o.rounds = std::atoi(v.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.mode == "calls")
    return run_calls(o);
  if (o.mode == "action")
    return run_actions(o);
  std::fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
  return 2;
}
