#ifndef PLUGINS_MARIADB_MARIADB_CONNECTION_H
#define PLUGINS_MARIADB_MARIADB_CONNECTION_H

#include "plugins/mariadb/mariadb_export.h"

#include <map>
#include <string>
#include <vector>

struct st_mysql;

// Where and as whom to connect: a Unix socket (the daemon's own control
// connections, authenticated by the server as the connecting OS account) or
// host and port over TCP with a password.
struct Mariadb_Endpoint {
  std::string socket;                   // set: connect through it
  std::string host;
  std::string port;
  std::string user;
  std::string password;                 // never logged
  int timeout_s = 5;                    // connect, and each read and write
};

// One connection of the client library. Every statement text is fixed or
// built from values that passed a check, with strings quoted by quote();
// errors keep the server's number and message.
class MARIADB_EXPORT Mariadb_Connection {
public:
  typedef std::map<std::string, std::string> Row;   // by column name; NULL is ""

  Mariadb_Connection();
  Mariadb_Connection(const Mariadb_Connection&) = delete;
  Mariadb_Connection& operator=(const Mariadb_Connection&) = delete;
  ~Mariadb_Connection();

  bool open(const Mariadb_Endpoint& ep);
  void close();
  bool is_open() const { return _conn != nullptr; }

  // Runs one statement and throws its result away.
  bool exec(const std::string& sql);
  // Every row of one statement.
  bool rows(const std::string& sql, std::vector<Row>& out);
  // The first column of the first row; false when there is none. `null`
  // tells a NULL from an empty text.
  bool value(const std::string& sql, std::string& v, bool* null = nullptr);
  // `text` as a string literal for this connection ('...', escaped).
  std::string quote(const std::string& text) const;
  // The connection's own thread id (CONNECTION_ID()).
  unsigned long id() const;

  const std::string& error() const { return _error; }
  unsigned errnum() const { return _errnum; }
  // The last failure lost the connection (it is closed now).
  bool lost() const;

  // Prepares the client library once per process, before threads use it.
  static void library_init();

private:
  bool fail();
  bool run(const std::string& sql, std::vector<Row>* out);

  st_mysql* _conn;
  std::string _error;
  unsigned _errnum;
};

#endif
