#ifndef TESTS_SUPPORT_PG_CLUSTER_H
#define TESTS_SUPPORT_PG_CLUSTER_H

// Real PostgreSQL clusters for the PostgreSQL plug-in's tests (which link
// the plug-in for its tool runner and connection). Every cluster a test
// makes is stopped when its object goes, also when the test fails.

#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_tool.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#define PG_TEST_BIN_DIR "/usr/lib/postgresql/15/bin"
#define PG_TEST_PASSWORD "standby-test-secret"

// A free TCP port on the loopback address (bound and released).
inline int pg_free_port()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0)
    close(fd);
  return port;
}

// The private directory of one test: owned by the OS user postgres, 0700,
// holding the clusters, their sockets and the password file.
class Pg_Test_Dir : public Temp_Dir {
public:
  Pg_Test_Dir() : Temp_Dir("pgsql_test")
  {
    std::string why;
    _ok = ok() && Pgsql_Tool_User::lookup("postgres", _user, why);
    if (!_ok)
      return;
    _ok = chown(path().c_str(), _user.uid, _user.gid) == 0 && chmod(path().c_str(), 0700) == 0 &&
          mkdir(sock_dir().c_str(), 0700) == 0 && chown(sock_dir().c_str(), _user.uid, _user.gid) == 0;
    _ok = _ok && write_owned(pwfile(), PG_TEST_PASSWORD "\n") &&
          write_owned(passfile(), "127.0.0.1:*:*:postgres:" PG_TEST_PASSWORD "\n"
                                     "127.0.0.1:*:*:plain:" PG_TEST_PASSWORD "\n");
  }

  bool ready() const { return _ok; }
  const Pgsql_Tool_User& user() const { return _user; }
  std::string sock_dir() const { return path() + "/sock"; }
  std::string pwfile() const { return path() + "/pw"; }
  std::string passfile() const { return path() + "/pgpass"; }
  std::string dir(const std::string& name) const { return path() + "/" + name; }

  // A tool run as postgres; its result.
  Pgsql_Tool_Result tool(std::vector<std::string> argv) const
  {
    argv[0] = std::string(PG_TEST_BIN_DIR "/") + argv[0];
    Pgsql_Tool t(argv, {"PATH=/usr/bin:/bin", "LC_ALL=C", "PGPASSFILE=" + passfile()}, _user);
    t.timeout(120);
    return t.run();
  }

private:
  bool write_owned(const std::string& file, const std::string& text) const
  {
    {
      std::ofstream out(file);
      out << text;
      if (!out)
        return false;
    }
    return chmod(file.c_str(), 0600) == 0 && chown(file.c_str(), _user.uid, _user.gid) == 0;
  }

  Pgsql_Tool_User _user;
  bool _ok = false;
};

// A cluster in the test directory: made by initdb (password logins over
// TCP, trust on the socket), configured to be a primary that standbys can
// clone and rewind.
class Pg_Cluster {
public:
  Pg_Cluster(const Pg_Test_Dir& dir, const std::string& name, int port = 0)
    : _dir(dir), _data(dir.dir(name)), _port(port != 0 ? port : pg_free_port())
  {
  }
  Pg_Cluster(const Pg_Cluster&) = delete;
  Pg_Cluster& operator=(const Pg_Cluster&) = delete;
  // Stops the server whatever the test did to it.
  ~Pg_Cluster() { stop_immediate(); }

  const std::string& data_dir() const { return _data; }
  int port() const { return _port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(_port); }

  // initdb and configuration; the error output on failure.
  std::string init()
  {
    Pgsql_Tool_Result r = _dir.tool({"initdb", "-D", _data, "-U", "postgres", "--auth-local=trust",
                                     "--auth-host=scram-sha-256", "--pwfile=" + _dir.pwfile(), "-E", "UTF8",
                                     "--no-sync", "--no-instructions"});
    if (!r.ok())
      return "initdb: " + r.describe();
    std::ofstream conf(_data + "/postgresql.conf", std::ios::app);
    conf << "port = " << _port << "\n"
         << "listen_addresses = '127.0.0.1'\n"
         << "unix_socket_directories = '" << _dir.sock_dir() << "'\n"
         << "wal_log_hints = on\nwal_keep_size = '64MB'\nfsync = off\nsynchronous_commit = off\n"
         << "shared_buffers = '16MB'\nmax_connections = 20\nmax_wal_senders = 5\n"
         << "logging_collector = off\n"
         // A standby whose primary came back reconnects in 200 ms, not 5 s.
         << "wal_retrieve_retry_interval = '200ms'\n";
    return conf ? "" : "cannot write postgresql.conf";
  }
  std::string start()
  {
    Pgsql_Tool_Result r = _dir.tool({"pg_ctl", "start", "-D", _data, "-w", "-t", "60", "-l", _data + "/test.log"});
    return r.ok() ? "" : "pg_ctl start: " + r.describe();
  }
  bool stop_fast() { return _dir.tool({"pg_ctl", "stop", "-D", _data, "-m", "fast", "-w"}).ok(); }
  void stop_immediate()
  {
    struct stat st;
    if (stat((_data + "/postmaster.pid").c_str(), &st) == 0)
      _dir.tool({"pg_ctl", "stop", "-D", _data, "-m", "immediate", "-w"});
  }

  Pgsql_Endpoint endpoint() const
  {
    Pgsql_Endpoint ep;
    ep.host = "127.0.0.1";
    ep.port = std::to_string(_port);
    ep.dbname = "postgres";
    ep.user = "postgres";
    ep.passfile = _dir.passfile();
    return ep;
  }
  // One value of a query, or "ERROR: ..." when it fails.
  std::string value(const std::string& sql) const
  {
    Pgsql_Connection c;
    std::string v;
    if (!c.open(endpoint()))
      return "ERROR: " + c.error();
    if (!c.value(sql, {}, v))
      return "ERROR: " + c.error();
    return v;
  }
  bool exec(const std::string& sql) const
  {
    Pgsql_Connection c;
    return c.open(endpoint()) && c.query(sql, {});
  }

private:
  const Pg_Test_Dir& _dir;
  std::string _data;
  int _port;
};

#endif
