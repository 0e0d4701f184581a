#ifndef TESTS_SUPPORT_MARIADB_SERVER_H
#define TESTS_SUPPORT_MARIADB_SERVER_H

// Real MariaDB servers for the MariaDB plug-in's tests (which link the
// plug-in for its tool runner and connection). Every server a test starts
// is killed when its object goes, also when the test fails.

#include "plugins/mariadb/mariadb_connection.h"
#include "plugins/mariadb/mariadb_tool.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#define MARIADB_TEST_PASSWORD "standby-test-secret"

// A free TCP port on the loopback address (bound and released), below the
// kernel's ephemeral range: a port from that range may be taken by any
// client's connection before the server binds it (or binds it again after
// a kill), and the server then never answers.
inline int maria_free_port()
{
  static std::atomic<unsigned> tries{static_cast<unsigned>(getpid()) * 7919u};
  for (int attempt = 0; attempt < 200; ++attempt)
    {
      const int port = 20000 + static_cast<int>(tries.fetch_add(7) % 12000);
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0)
        return -1;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok)
        return port;
    }
  return -1;
}

// The private directory of one test: owned by the OS user mysql, 0700,
// holding the servers, their option files and the password file.
class Maria_Test_Dir : public Temp_Dir {
public:
  Maria_Test_Dir() : Temp_Dir("maria")
  {
    std::string why;
    _ok = ok() && Mariadb_Tool_User::lookup("mysql", _user, why) && chown(path().c_str(), _user.uid, _user.gid) == 0 &&
          chmod(path().c_str(), 0700) == 0;
    if (_ok)
      {
        std::ofstream out(passfile());
        out << "replicator:" MARIADB_TEST_PASSWORD "\nstandby_check:" MARIADB_TEST_PASSWORD "\n";
        out.close();
        _ok = out && chmod(passfile().c_str(), 0600) == 0 && chown(passfile().c_str(), _user.uid, _user.gid) == 0;
      }
  }
  bool ready() const { return _ok; }
  const Mariadb_Tool_User& user() const { return _user; }
  std::string passfile() const { return path() + "/passwords"; }
  std::string dir(const std::string& name) const { return path() + "/" + name; }

private:
  Mariadb_Tool_User _user;
  bool _ok = false;
};

// A server in the test directory: data directory NAME, option file
// NAME.cnf, its socket and pid file in the data directory.
class Maria_Server {
public:
  Maria_Server(const Maria_Test_Dir& dir, const std::string& name, unsigned server_id, int port = 0)
    : _dir(dir), _name(name), _port(port != 0 ? port : maria_free_port()), _server_id(server_id)
  {
  }
  Maria_Server(const Maria_Server&) = delete;
  Maria_Server& operator=(const Maria_Server&) = delete;
  ~Maria_Server() { kill_now(); }

  std::string data_dir() const { return _dir.dir(_name); }
  std::string option_file() const { return _dir.dir(_name + ".cnf"); }
  // Where the plug-in puts them in an option file it writes for a replica.
  std::string socket() const { return data_dir() + "/mariadb.sock"; }
  std::string pid_file() const { return data_dir() + "/mariadb.pid"; }
  int port() const { return _port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(_port); }

  // The option file and mariadb-install-db; the error on failure.
  std::string init()
  {
    // A temporary directory of its own: servers of tests that run side by
    // side (or on other worktrees) must not share /tmp's temporary tables.
    const std::string tmp = _dir.dir(_name + ".tmp");
    if (mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST)
      return "cannot make " + tmp;
    if (chown(tmp.c_str(), _dir.user().uid, _dir.user().gid) != 0)
      return "cannot hand " + tmp + " to mysql";
    std::ofstream conf(option_file());
    conf << "[mariadbd]\ndatadir=" << data_dir() << "\nport=" << _port << "\nbind-address=127.0.0.1\n"
         << "socket=" << socket() << "\npid-file=" << pid_file() << "\nlog-error=" << _dir.dir(_name + ".err")
         << "\nserver-id=" << _server_id << "\nlog-bin=binlog\nbinlog_format=ROW\nlog_slave_updates=ON\n"
         << "gtid_strict_mode=ON\ninnodb_buffer_pool_size=16M\ninnodb_log_file_size=8M\n"
         << "innodb_flush_log_at_trx_commit=2\nsync_binlog=0\nskip-name-resolve\nperformance_schema=OFF\n"
         << "max_connections=40\ntmpdir=" << tmp << "\n";
    conf.close();
    if (!conf)
      return "cannot write " + option_file();
    if (chown(option_file().c_str(), _dir.user().uid, _dir.user().gid) != 0)
      return "cannot hand " + option_file() + " to mysql";
    Mariadb_Tool t({"/usr/bin/mariadb-install-db", "--defaults-file=" + option_file(),
                    "--auth-root-authentication-method=socket", "--skip-test-db"},
                   {"PATH=/usr/bin:/usr/sbin:/bin", "LC_ALL=C", "USER=mysql"}, _dir.user());
    t.timeout(120);
    Mariadb_Tool_Result r = t.run();
    if (r.ok())
      return "";
    std::ifstream err(_dir.dir(_name + ".err"));
    std::string log((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    return "mariadb-install-db: " + r.describe() + "\nserver log:\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
  // Starts the server (writable) and waits until it answers.
  std::string start()
  {
    Mariadb_Tool t({"/usr/sbin/mariadbd", "--defaults-file=" + option_file()}, {"PATH=/usr/bin:/bin", "LC_ALL=C"},
                   _dir.user());
    std::string why;
    if (!t.start_detached(_dir.dir(_name + ".out"), why))
      return why;
    for (int i = 0; i < 600; ++i)
      {
        Mariadb_Connection c;
        if (c.open(endpoint()))
          return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    return "the server " + _name + " did not answer in 30 s";
  }
  // The pid of the running server, 0 when none (an exited server whose
  // parent has not reaped it yet counts as none).
  long pid() const
  {
    std::ifstream in(pid_file());
    long p = 0;
    if (!(in >> p) || p <= 1)
      return 0;
    return alive(p) ? p : 0;
  }
  static bool alive(long p)
  {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
      return false;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
  }
  void kill_now()
  {
    const long p = pid();
    if (p == 0)
      return;
    kill(static_cast<pid_t>(p), SIGKILL);
    for (int i = 0; i < 200 && alive(p); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    unlink(pid_file().c_str());
  }
  bool stop()
  {
    const long p = pid();
    if (p == 0)
      return true;
    exec("SHUTDOWN");
    for (int i = 0; i < 1500 && alive(p); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !alive(p);
  }

  Mariadb_Endpoint endpoint() const
  {
    Mariadb_Endpoint ep;
    ep.socket = socket();
    ep.user = "root";
    ep.timeout_s = 10;
    return ep;
  }
  // One value of a query as root, or "ERROR: ..." when it fails.
  std::string value(const std::string& sql) const
  {
    Mariadb_Connection c;
    std::string v;
    if (!c.open(endpoint()))
      return "ERROR: " + c.error();
    if (!c.value(sql, v))
      return "ERROR: " + c.error();
    return v;
  }
  bool exec(const std::string& sql) const
  {
    Mariadb_Connection c;
    return c.open(endpoint()) && c.exec(sql);
  }
  // Accounts and data a primary of the tests has: the replication and check
  // accounts (without READ_ONLY ADMIN), an application account and a table.
  bool prepare_primary(int rows)
  {
    const std::string pw = "'" MARIADB_TEST_PASSWORD "'";
    bool ok = exec("CREATE USER replicator@'127.0.0.1' IDENTIFIED BY " + pw) &&
              exec("GRANT REPLICATION SLAVE, BINLOG MONITOR, SLAVE MONITOR ON *.* TO replicator@'127.0.0.1'") &&
              exec("CREATE DATABASE standby_check") &&
              exec("CREATE USER standby_check@'127.0.0.1' IDENTIFIED BY " + pw) &&
              exec("GRANT SELECT, CREATE, DROP ON standby_check.* TO standby_check@'127.0.0.1'") &&
              exec("CREATE DATABASE app") && exec("CREATE USER app@'127.0.0.1' IDENTIFIED BY " + pw) &&
              exec("GRANT SELECT, INSERT ON app.* TO app@'127.0.0.1'") &&
              exec("CREATE TABLE app.t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(64)) ENGINE=InnoDB");
    return ok && insert(rows);
  }
  bool insert(int rows) const
  {
    for (int i = 0; i < rows; ++i)
      if (!exec("INSERT INTO app.t (v) VALUES (MD5(RAND()))"))
        return false;
    return true;
  }
  // Row count and checksum of the application table: what must survive.
  std::string fingerprint() const
  {
    return value("SELECT CONCAT(COUNT(*), '/', COALESCE(SUM(CRC32(CONCAT(id, '|', v))), 0)) FROM app.t");
  }

private:
  const Maria_Test_Dir& _dir;
  std::string _name;
  int _port;
  unsigned _server_id;
};

#endif
