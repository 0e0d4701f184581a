// The writer of bench/mariadb_bench.sh: one client that commits one row at
// a time to whichever server of a pair takes writes, and stamps each commit
// the server acknowledged. The longest gap between two acknowledged commits
// is the time writes were unavailable; afterwards every acknowledged row
// must be on the server that takes writes.
//
//   MARIADB_WRITER_PASSWORD=... mariadb_writer HOST:PORT HOST:PORT USER ROUND STOP_FILE MAX_SECONDS
//
// MariaDB has no client-side choice of the writable server: a refused
// write (read_only, error 1290) or a lost connection makes the writer try
// the other server. USER must not hold READ_ONLY ADMIN (it would write
// through read_only). The table app.bench_writer (round INT, n BIGINT,
// PRIMARY KEY (round, n)) must exist. Runs until STOP_FILE exists (at most
// MAX_SECONDS), then prints one line:
//   acked N lost L gap_ms G
// Exit status 1 when a row is lost or nothing was acknowledged.
#include <mysql.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

long long now_us()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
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

struct Server {
  std::string host;
  unsigned port = 0;
};

bool parse(const char* text, Server& s)
{
  const std::string t = text;
  const size_t colon = t.rfind(':');
  if (colon == std::string::npos)
    return false;
  s.host = t.substr(0, colon);
  s.port = static_cast<unsigned>(std::atoi(t.c_str() + colon + 1));
  return s.port != 0;
}

MYSQL* connect(const Server& s, const char* user, const char* password)
{
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr)
    return nullptr;
  unsigned timeout = 2;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  if (mysql_real_connect(m, s.host.c_str(), user, password, "app", s.port, nullptr, 0) == nullptr)
    {
      mysql_close(m);
      return nullptr;
    }
  return m;
}

}  // namespace

int main(int argc, char** argv)
{
  Server servers[2];
  const char* password = std::getenv("MARIADB_WRITER_PASSWORD");
  if (argc != 7 || !parse(argv[1], servers[0]) || !parse(argv[2], servers[1]) || password == nullptr)
    {
      std::fprintf(stderr, "usage: MARIADB_WRITER_PASSWORD=... mariadb_writer HOST:PORT HOST:PORT USER ROUND "
                           "STOP_FILE MAX_SECONDS\n");
      return 2;
    }
  const char* user = argv[3];
  const long long round = std::atoll(argv[4]);
  const char* stop_file = argv[5];
  const long long deadline = now_us() + std::atoll(argv[6]) * 1000000LL;

  struct Ack {
    long long mono_us, n;
  };
  std::vector<Ack> acked;
  acked.reserve(1 << 20);
  MYSQL* conn = nullptr;
  int at = 0;
  long long n = 0;
  while (!exists(stop_file) && now_us() < deadline && acked.size() < (1u << 24))
    {
      if (conn == nullptr && (conn = connect(servers[at], user, password)) == nullptr)
        {
          at = 1 - at;
          pause_ms(1);
          continue;
        }
      const std::string sql =
        "INSERT INTO bench_writer (round, n) VALUES (" + std::to_string(round) + ", " + std::to_string(++n) + ")";
      if (mysql_query(conn, sql.c_str()) == 0)
        acked.push_back({now_us(), n});
      else
        {
          // Read-only now, shut down, or its session ended: the other one.
          mysql_close(conn);
          conn = nullptr;
          at = 1 - at;
        }
    }
  if (conn != nullptr)
    mysql_close(conn);

  long long gap = 0;
  for (size_t i = 1; i < acked.size(); ++i)
    if (acked[i].mono_us - acked[i - 1].mono_us > gap)
      gap = acked[i].mono_us - acked[i - 1].mono_us;

  // Every acknowledged row must be on the server that takes writes now
  // (give the pair some seconds to settle).
  std::unordered_set<long long> present;
  bool read = false;
  for (int attempt = 0; attempt < 200 && !read; ++attempt)
    {
      MYSQL* c = connect(servers[attempt % 2], user, password);
      if (c != nullptr && mysql_query(c, "SELECT @@read_only") == 0)
        {
          MYSQL_RES* ro = mysql_store_result(c);
          MYSQL_ROW row = ro != nullptr ? mysql_fetch_row(ro) : nullptr;
          const bool writable = row != nullptr && row[0] != nullptr && std::string(row[0]) == "0";
          if (ro != nullptr)
            mysql_free_result(ro);
          const std::string q = "SELECT n FROM bench_writer WHERE round = " + std::to_string(round);
          if (writable && mysql_query(c, q.c_str()) == 0)
            {
              MYSQL_RES* r = mysql_store_result(c);
              while (r != nullptr && (row = mysql_fetch_row(r)) != nullptr)
                present.insert(std::atoll(row[0]));
              if (r != nullptr)
                mysql_free_result(r);
              read = r != nullptr;
            }
        }
      if (c != nullptr)
        mysql_close(c);
      if (!read)
        pause_ms(50);
    }
  long long lost = 0;
  for (const Ack& a : acked)
    if (present.count(a.n) == 0)
      ++lost;
  if (!read)
    {
      std::fprintf(stderr, "mariadb_writer: cannot read the rows back from a writable server\n");
      lost = static_cast<long long>(acked.size());
    }
  std::printf("acked %zu lost %lld gap_ms %.1f\n", acked.size(), lost, gap / 1000.0);
  return lost == 0 && !acked.empty() ? 0 : 1;
}
