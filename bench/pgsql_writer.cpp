// The writer of bench/pgsql_switch_bench.sh: one client that commits one
// row at a time to whichever server of a pair takes writes, and stamps each
// commit the server acknowledged. The longest gap between two acknowledged
// commits is the time writes were unavailable; afterwards every
// acknowledged row must be on the primary.
//
//   pgsql_writer CONNINFO ROUND STOP_FILE MAX_SECONDS
//
// CONNINFO names both servers with target_session_attrs=read-write, so a
// new connection finds the one that is the primary. The table
// bench_writer (round int, n bigint) must exist. Runs until STOP_FILE
// exists (at most MAX_SECONDS), then prints one line:
//   acked N lost L gap_ms G gap_at_ms T
// (T: wall-clock time of the last commit before the longest gap, ms since
// the epoch). Exit status 1 when a row is lost or nothing was acknowledged.
#include <libpq-fe.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

long long now_us(clockid_t clock)
{
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void pause_ms(long ms)
{
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

bool exists(const char* path)
{
  struct stat st;
  return stat(path, &st) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 5)
    {
      std::fprintf(stderr, "usage: pgsql_writer CONNINFO ROUND STOP_FILE MAX_SECONDS\n");
      return 2;
    }
  const char* conninfo = argv[1];
  const std::string round = argv[2];
  const char* stop_file = argv[3];
  const long long deadline = now_us(CLOCK_MONOTONIC) + std::atoll(argv[4]) * 1000000LL;

  struct Ack {
    long long mono_us, wall_us, n;
  };
  std::vector<Ack> acked;
  acked.reserve(1 << 20);
  PGconn* conn = nullptr;
  long long n = 0;
  while (!exists(stop_file) && now_us(CLOCK_MONOTONIC) < deadline && acked.size() < (1u << 24))
    {
      if (conn == nullptr)
        {
          conn = PQconnectdb(conninfo);
          if (PQstatus(conn) != CONNECTION_OK)
            {
              PQfinish(conn);
              conn = nullptr;
              pause_ms(1);
              continue;
            }
        }
      const std::string value = std::to_string(++n);
      const char* params[2] = {round.c_str(), value.c_str()};
      PGresult* r = PQexecParams(conn, "INSERT INTO bench_writer (round, n) VALUES ($1, $2)", 2, nullptr, params,
                                 nullptr, nullptr, 0);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (ok)
        acked.push_back({now_us(CLOCK_MONOTONIC), now_us(CLOCK_REALTIME), n});
      else
        {
          // The server went (shut down, promoted under us, read-only):
          // find the primary again.
          PQfinish(conn);
          conn = nullptr;
        }
    }
  if (conn != nullptr)
    PQfinish(conn);

  long long gap = 0, gap_at = 0;
  for (size_t i = 1; i < acked.size(); ++i)
    if (acked[i].mono_us - acked[i - 1].mono_us > gap)
      {
        gap = acked[i].mono_us - acked[i - 1].mono_us;
        gap_at = acked[i - 1].wall_us;
      }

  // Every acknowledged row must be on the primary now (the switch is over;
  // give the pair some seconds to take writes again).
  std::unordered_set<long long> present;
  bool read = false;
  for (int attempt = 0; attempt < 300 && !read; ++attempt)
    {
      PGconn* c = PQconnectdb(conninfo);
      if (PQstatus(c) == CONNECTION_OK)
        {
          const char* params[1] = {round.c_str()};
          PGresult* r =
            PQexecParams(c, "SELECT n FROM bench_writer WHERE round = $1", 1, nullptr, params, nullptr, nullptr, 0);
          if (PQresultStatus(r) == PGRES_TUPLES_OK)
            {
              for (int i = 0; i < PQntuples(r); ++i)
                present.insert(std::atoll(PQgetvalue(r, i, 0)));
              read = true;
            }
          PQclear(r);
        }
      PQfinish(c);
      if (!read)
        pause_ms(100);
    }
  long long lost = 0;
  for (const Ack& a : acked)
    if (present.count(a.n) == 0)
      ++lost;
  if (!read)
    {
      std::fprintf(stderr, "pgsql_writer: cannot read the rows back from the primary\n");
      lost = static_cast<long long>(acked.size());
    }
  std::printf("acked %zu lost %lld gap_ms %.1f gap_at_ms %lld\n", acked.size(), lost, gap / 1000.0, gap_at / 1000);
  return lost == 0 && !acked.empty() ? 0 : 1;
}
