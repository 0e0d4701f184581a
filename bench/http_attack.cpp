// Hostile-traffic client for the daemon benchmark (bench/http_attack_bench.sh).
//
//   http_attack latency --port P --id ID [--requests 2000] [--idle 1000] [--slow 100] [--max-seconds 120]
//     p50/p99 of "standby.list" from one keep-alive client, first alone, then
//     while IDLE connections that send nothing and SLOW ones that send a
//     header byte a second are kept open (closed ones are opened again);
//     one JSON line with both and their ratio.
//   http_attack flood --port P --id ID --busy BUSY [--requests 2000] [--callers 80] [--waiters 1000]
//     the same p50/p99, first alone, then while CALLERS clients call
//     "standby.enable" on BUSY over and over, 100 ms after each refusal (a create of BUSY, started
//     first, runs all along: the daemon's hooks must outlast the run) and
//     WAITERS connections each keep a "standby.events" long poll waiting;
//     also how long a "standby.cancel" of ID and an events call with
//     timeout 0 took meanwhile. One JSON line.
//   http_attack rss --port P --pid PID
//     the daemon's resident size (VmRSS) before, at its peak during and
//     1 s after each attack: a batch of 300,000 calls (19 MB) sent with
//     Content-Length and chunked, and 40,000 header lines of 8 KB; one JSON
//     line per attack.

#include "bench/bench_stats.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures how a daemon on the loopback address holds up under awkward traffic, in the mode named
// by the first argument. Latency mode runs one keep-alive request loop twice, the second time
// while a background thread holds idle and trickling sockets open, and compares percentiles of the
// two. Rss mode sends three oversized requests in turn while a sampler thread reads the memory
// figure of the process named by --pid. The awkward traffic goes over raw sockets, the timed calls
// through the HTTP library. Results are JSON lines on standard output.
typedef std::chrono::steady_clock Clock;

struct Options {
  std::string mode;
  int port = 50309;
  std::string id = "sb-1";
  int requests = 2000;
  int idle = 1000;
  int slow = 100;
  double max_seconds = 120;
  int pid = 0;
  std::string busy = "sb-2";
  int callers = 80;
  int waiters = 1000;
};

// Gives a blocking socket that the caller must close, or -1 when the socket or the connection
// could not be made.
int connect_to(int port)
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
      ::close(fd);
      return -1;
    }
  return fd;
}

// send may accept only part of the buffer, so at moves on by the accepted count until nothing is
// left; false means the rest was never sent.
bool send_all(int fd, const std::string& s)
{
  size_t at = 0;
  while (at < s.size())
    {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
      // end the whole client.
      ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      at += static_cast<size_t>(n);
    }
  return true;
}

// Whether the peer has closed fd (nothing waits).
bool peer_closed(int fd)
{
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0)
    return false;
  char buf[4096];
  // Zero is an orderly close. Bytes that did arrive are thrown away and the connection counts as
  // open; a would-block error also means open, while another error, such as a reset, means closed.
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Latencies in ms of up to n calls; stops at the deadline.
std::vector<double> measure(const Options& o, Clock::time_point deadline, int& failed)
{
  httplib::Client c("127.0.0.1", o.port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  // The deadline is tested only between calls, so a call already under way can carry the run past
  // it.
  c.set_read_timeout(60, 0);
  const std::string body =
    nlohmann::json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.list"}, {"params", o.id}}).dump();
  std::vector<double> ms;
  failed = 0;
  // Connection, caches and allocator warmed first, not measured.
  for (int i = 0; i < 200 && Clock::now() < deadline; ++i)
    c.Post("/jsonrpc", body, "application/json");
  // The warm-up spends the same deadline, so a slow daemon can leave fewer than o.requests
  // samples, or none. A failed call uses up a turn without adding a latency, so ms.size() plus
  // failed is the number of calls timed.
  for (int i = 0; i < o.requests && Clock::now() < deadline; ++i)
    {
      Clock::time_point t0 = Clock::now();
      httplib::Result r = c.Post("/jsonrpc", body, "application/json");
      double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!r || r->status != 200)
        ++failed;
      else
        ms.push_back(d);
    }
  return ms;
}

int latency(const Options& o)
{
  int failed_alone = 0;
  std::vector<double> alone = measure(o, Clock::now() + std::chrono::milliseconds(static_cast<long>(o.max_seconds * 1000)), failed_alone);

  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  // A slot of -1 holds no socket; the keeper sees it as gone and tries to connect again on each
  // pass. While the keeper runs, these vectors belong to it alone.
  std::vector<int> idle(static_cast<size_t>(o.idle), -1), slow(static_cast<size_t>(o.slow), -1);
  // No line end follows the last header, so the request stays unfinished and each later byte only
  // lengthens the X-Slow value.
  const std::string slow_start = "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  for (int& fd : idle)
    fd = connect_to(o.port);
  for (int& fd : slow)
    if ((fd = connect_to(o.port)) >= 0)
      send_all(fd, slow_start);
  // Keeps them all open and the slow ones trickling, a byte a second each;
  // one poll() over all of them, so the client itself stays cheap.
  std::thread keeper([&] {
    Clock::time_point next_byte = Clock::now() + std::chrono::seconds(1);
    std::vector<pollfd> fds;
    while (!stop)
      {
        // The list is rebuilt on each pass because reopening changes descriptors. Idle sockets
        // come first, so with 1000 of them entry 1003 is slow[3]; poll skips negative descriptors.
        fds.clear();
        for (int fd : idle)
          fds.push_back(pollfd{fd, POLLIN, 0});
        for (int fd : slow)
          fds.push_back(pollfd{fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 50);
        const bool tick = Clock::now() >= next_byte;
        // Stepping from the previous due time, not from now, keeps the average at one byte a
        // second when a pass runs late.
        if (tick)
          next_byte += std::chrono::seconds(1);
        for (size_t i = 0; i < fds.size(); ++i)
          {
            const bool is_slow = i >= idle.size();
            int& fd = is_slow ? slow[i - idle.size()] : idle[i];
            // Only sockets that poll reported are probed, so quiet ones cost no further system
            // call.
            bool gone = fd < 0 || ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && peer_closed(fd));
            if (!gone && is_slow && tick)
              gone = !send_all(fd, "a");
            if (!gone)
              continue;
            if (fd >= 0)
              ::close(fd);
            fd = connect_to(o.port);
            if (is_slow && fd >= 0)
              send_all(fd, slow_start);
            ++reopened;
          }
      }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));   // all of them in place
  int failed_loaded = 0;
  std::vector<double> loaded = measure(o, Clock::now() + std::chrono::milliseconds(static_cast<long>(o.max_seconds * 1000)), failed_loaded);
  stop = true;
  // The keeper must have ended before the sockets are closed, or it would take them for lost and
  // open new ones.
  keeper.join();
  for (int fd : idle)
    if (fd >= 0)
      ::close(fd);
  for (int fd : slow)
    if (fd >= 0)
      ::close(fd);

  // With 2000 samples, 0.99 picks index 1979, since 0.99 * 1999 + 0.5 is 1979.51. An empty first
  // run gives a p99 of 0, and the ratio is then reported as 0 to avoid the division.
  const double p99a = percentile(alone, 0.99), p99l = percentile(loaded, 0.99);
  nlohmann::json out = {{"alone", {{"done", alone.size()}, {"failed", failed_alone}, {"p50_ms", percentile(alone, 0.5)},
                                   {"p99_ms", p99a}, {"max_ms", percentile(alone, 1)}}},
                        {"loaded", {{"done", loaded.size()}, {"failed", failed_loaded},
                                    {"p50_ms", percentile(loaded, 0.5)}, {"p99_ms", p99l},
                                    {"max_ms", percentile(loaded, 1)}}},
                        {"idle", o.idle}, {"slow", o.slow}, {"reopened", reopened.load()},
                        {"p99_ratio", p99a > 0 ? p99l / p99a : 0}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// One call on a connection of its own: the reply's body (empty when none)
// and how long it took in ms.
std::string call_once(int port, const std::string& method, const nlohmann::json& params, double& ms)
{
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120, 0);
  const std::string body = nlohmann::json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump();
  Clock::time_point t0 = Clock::now();
  httplib::Result r = c.Post("/jsonrpc", body, "application/json");
  ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  return r ? r->body : std::string();
}

int flood(const Options& o)
{
  const auto phase = std::chrono::milliseconds(static_cast<long>(o.max_seconds * 1000));
  int failed_alone = 0;
  std::vector<double> alone = measure(o, Clock::now() + phase, failed_alone);

  double ms = 0;
  const std::string started = call_once(o.port, "standby.create", o.busy, ms);
  nlohmann::json start = nlohmann::json::parse(call_once(o.port, "standby.events", nullptr, ms), nullptr, false);
  const unsigned long long cursor = start.is_object() ? start["result"].value("cursor", 0ULL) : 0;

  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, refused{0}, polls{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < o.callers; ++i)
    callers.emplace_back([&] {
      while (!stop)
        {
          double t = 0;
          nlohmann::json r = nlohmann::json::parse(call_once(o.port, "standby.enable", o.busy, t), nullptr, false);
          // A refused call ("busy, 16 calls queued") is sent again a little
          // later: the client keeps its calls on the standby.
          if (r.is_object() && r.value("result", nlohmann::json()) == false)
            {
              ++refused;
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
          else
            ++answered;
        }
    });
  // The waits: each connection sends one long poll and, once answered
  // (its connection closed), sends the next; one poll() over all of them.
  const std::string events_body =
    nlohmann::json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "standby.events"},
                    {"params", {{"cursor", cursor}, {"timeout", 60}, {"id", "no-such-standby"}}}})
      .dump();
  const std::string events_request = "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                     "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(events_body.size()) + "\r\n\r\n" + events_body;
  std::vector<int> waits(static_cast<size_t>(o.waiters), -1);
  for (int& fd : waits)
    if ((fd = connect_to(o.port)) >= 0 && send_all(fd, events_request))
      ++polls;
  std::thread keeper([&] {
    std::vector<pollfd> fds;
    while (!stop)
      {
        fds.clear();
        for (int fd : waits)
          fds.push_back(pollfd{fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 50);
        for (size_t i = 0; i < fds.size(); ++i)
          {
            int& fd = waits[i];
            if (fd >= 0 && !((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && peer_closed(fd)))
              continue;
            if (fd >= 0)
              ::close(fd);
            if ((fd = connect_to(o.port)) >= 0 && send_all(fd, events_request))
              ++polls;
          }
      }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));   // all of them in place
  double cancel_ms = 0, events_ms = 0;
  const std::string cancel = call_once(o.port, "standby.cancel", o.id, cancel_ms);
  const std::string at_once =
    call_once(o.port, "standby.events", {{"cursor", cursor}, {"timeout", 0}, {"id", "no-such-standby"}}, events_ms);
  int failed_loaded = 0;
  std::vector<double> loaded = measure(o, Clock::now() + phase, failed_loaded);
  stop = true;
  keeper.join();
  for (int fd : waits)
    if (fd >= 0)
      ::close(fd);

  const double p99a = percentile(alone, 0.99), p99l = percentile(loaded, 0.99);
  nlohmann::json out = {{"alone", {{"done", alone.size()}, {"failed", failed_alone}, {"p50_ms", percentile(alone, 0.5)},
                                   {"p99_ms", p99a}, {"max_ms", percentile(alone, 1)}}},
                        {"loaded", {{"done", loaded.size()}, {"failed", failed_loaded},
                                    {"p50_ms", percentile(loaded, 0.5)}, {"p99_ms", p99l},
                                    {"max_ms", percentile(loaded, 1)}}},
                        {"busy_create", started}, {"callers", o.callers}, {"callers_answered", answered.load()},
                        {"callers_refused", refused.load()}, {"waiters", o.waiters}, {"polls_sent", polls.load()},
                        {"cancel_ms", cancel_ms}, {"cancel", cancel}, {"events_timeout_0_ms", events_ms},
                        {"p99_ratio", p99a > 0 ? p99l / p99a : 0}};
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  // The callers wait behind the busy create, which outlasts the run.
  std::_Exit(0);
}

// Looks for the VmRSS line in the kernel's status text; strtol skips the padding and stops at the
// unit. Gives -1 when the process is gone or has no such line.
long rss_kb(int pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0)
      return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Runs attack while sampling the daemon's RSS; prints before, peak, after.
template <class Attack>
void with_rss(const Options& o, const char* name, Attack attack)
{
  const long before = rss_kb(o.pid);
  std::atomic<bool> done{false};
  // Starting from the first reading keeps the peak from ever being below it. Only the sampler
  // writes it afterwards, so a plain compare and store is enough.
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done)
      {
        long r = rss_kb(o.pid);
        if (r > peak)
          peak = r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
  });
  Clock::time_point t0 = Clock::now();
  std::string result = attack();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // The sampler runs on through this second, so growth after the answer still counts towards the
  // peak, but not towards the seconds, which were taken before it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  done = true;
  sampler.join();
  nlohmann::json out = {{"attack", name}, {"rss_before_kb", before}, {"rss_peak_kb", peak.load()},
                        {"rss_after_kb", rss_kb(o.pid)}, {"seconds", secs}, {"answer", result}};
  std::printf("%s\n", out.dump().c_str());
}

// The first line of whatever the daemon answers (or how it ended).
std::string answer_of(int fd)
{
  std::string in;
  char buf[65536];
  for (;;)
    {
      // The 120 s limit applies to each wait, not to the whole answer. If the limit or a close
      // comes before a full line, whatever arrived so far is returned.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0)
        return in.empty() ? "no answer in 120 s" : in.substr(0, in.find("\r\n"));
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        return in.empty() ? "closed without an answer" : in.substr(0, in.find("\r\n"));
      in.append(buf, static_cast<size_t>(n));
      if (in.find("\r\n") != std::string::npos)
        return in.substr(0, in.find("\r\n"));
    }
}

// Builds one JSON array with ids from 0 to calls - 1, a comma before each element but the first;
// zero calls give "[]".
std::string batch_text(int calls)
{
  std::string text = "[";
  for (int i = 0; i < calls; ++i)
    text += (i ? "," : "") + std::string("{\"jsonrpc\":\"2.0\",\"id\":") + std::to_string(i) +
            ",\"method\":\"standby.list\",\"params\":\"sb-1\"}";
  return text + "]";
}

int rss(const Options& o)
{
  // Built before either attack starts, so the time to build it is in neither result.
  const std::string batch = batch_text(300000);
  const std::string head = "POST /jsonrpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  with_rss(o, "batch of 300,000 calls, Content-Length", [&] {
    int fd = connect_to(o.port);
    // The send result is not needed: a daemon that refuses early may already have replied, and
    // answer_of reports that or the close.
    send_all(fd, head + "Content-Length: " + std::to_string(batch.size()) + "\r\n\r\n" + batch);
    std::string a = answer_of(fd);
    ::close(fd);
    return a;
  });
  with_rss(o, "batch of 300,000 calls, chunked", [&] {
    int fd = connect_to(o.port);
    bool ok = send_all(fd, head + "Transfer-Encoding: chunked\r\n\r\n");
    const size_t piece = 65536;
    for (size_t at = 0; ok && at < batch.size(); at += piece)
      {
        const std::string part = batch.substr(at, piece);
        char size[32];
        // Chunk sizes are written in hexadecimal, so a full piece of 65536 bytes is announced as
        // 10000; the last piece is usually shorter and gives its own size.
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        ok = send_all(fd, size + part + "\r\n");
      }
    // The zero-sized chunk ends the body, and it is sent only when all the pieces before it went
    // out.
    if (ok)
      send_all(fd, "0\r\n\r\n");
    std::string a = answer_of(fd);
    ::close(fd);
    return a;
  });
  with_rss(o, "40,000 header lines of 8 KB", [&] {
    int fd = connect_to(o.port);
    bool ok = send_all(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n");
    // One line is 9 + 8192 + 2 = 8203 bytes, so 40,000 of them come to about 328 MB. It is sent
    // from this one string, which keeps the client small.
    const std::string line = "X-Flood: " + std::string(8192, 'f') + "\r\n";
    int lines = 0;
    for (; ok && lines < 40000; ++lines)
      ok = send_all(fd, line);
    if (ok)
      send_all(fd, "\r\n");
    std::string a = answer_of(fd) + " (" + std::to_string(lines) + " lines taken)";
    ::close(fd);
    return a;
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  Options o;
  if (argc < 2)
    {
      std::fprintf(stderr, "usage: http_attack latency|flood|rss [options]\n");
      return 2;
    }
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2)
    {
      const std::string k = argv[i], v = argv[i + 1];
      if (k == "--port")
        o.port = std::atoi(v.c_str());
      else if (k == "--id")
        o.id = v;
      else if (k == "--requests")
        o.requests = std::atoi(v.c_str());
      else if (k == "--idle")
        o.idle = std::atoi(v.c_str());
      else if (k == "--slow")
        o.slow = std::atoi(v.c_str());
      else if (k == "--max-seconds")
        o.max_seconds = std::atof(v.c_str());
      else if (k == "--pid")
        o.pid = std::atoi(v.c_str());
      else if (k == "--busy")
        o.busy = v;
      else if (k == "--callers")
        o.callers = std::atoi(v.c_str());
      else if (k == "--waiters")
        o.waiters = std::atoi(v.c_str());
      else
        {
          std::fprintf(stderr, "unknown option %s\n", k.c_str());
          return 2;
        }
    }
  if (o.mode == "latency")
    return latency(o);
  if (o.mode == "rss")
    return rss(o);
  if (o.mode == "flood")
    return flood(o);
  std::fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
  return 2;
}
