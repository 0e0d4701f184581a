#ifndef PLUGINS_PGSQL_PGSQL_CONNECTION_H
#define PLUGINS_PGSQL_PGSQL_CONNECTION_H

#include "plugins/pgsql/pgsql_export.h"

#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

// Where and as whom to connect: every value is passed to libpq as its own
// keyword, never pasted into a connection string.
struct Pgsql_Endpoint {
  std::string host;
  std::string port;
  std::string dbname;
  std::string user;
  std::string passfile;                 // empty: libpq's default
  int connect_timeout = 5;
  // Above 0: connecting and each statement are given up after this many
  // milliseconds, whatever the server does (one that was stopped with
  // SIGSTOP, a full backlog), and the server ends a statement that runs
  // longer (statement_timeout). libpq's connect_timeout has whole seconds,
  // at least 2. A host name is still resolved before the limit applies.
  int limit_ms = 0;
};

// One libpq connection. Queries take their values as parameters; results
// come back as text. Errors keep libpq's message and the SQLSTATE.
class PGSQL_EXPORT Pgsql_Connection {
public:
  Pgsql_Connection();
  Pgsql_Connection(const Pgsql_Connection&) = delete;
  Pgsql_Connection& operator=(const Pgsql_Connection&) = delete;
  ~Pgsql_Connection();

  bool open(const Pgsql_Endpoint& ep);
  void close();
  bool is_open() const { return _conn != nullptr; }

  // Runs one statement; with a row, its first row's columns go to `row`
  // (empty when the statement returned none). NULL columns are "".
  bool query(const std::string& sql, const std::vector<std::string>& params, std::vector<std::string>* row = nullptr,
             bool* null_first = nullptr);
  // The first column of the first row; false when there is no row.
  bool value(const std::string& sql, const std::vector<std::string>& params, std::string& v);

  const std::string& error() const { return _error; }
  const std::string& sqlstate() const { return _sqlstate; }

private:
  bool open_within(const char* const* keys, const char* const* values);
  // Sends the statement and waits for its result within _limit_ms; null
  // (with _error set, the connection closed) when none came in time.
  pg_result* exec_within(const std::string& sql, const std::vector<const char*>& values);

  pg_conn* _conn;
  int _limit_ms;
  std::string _error;
  std::string _sqlstate;
};

#endif
