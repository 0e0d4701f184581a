/*
 * Runs SQL over one libpq connection, blocking or under a time limit. open() stores the limit,
 * which also governs later statements: at 0 the blocking libpq calls are used, above 0
 * open_within() and exec_within() drive the asynchronous ones and wait in ready() against a
 * deadline. value() builds on query(), which clears the previous error first. A connection that
 * breaks or runs out of time during a statement is closed, so the caller has to call open() again.
 */
#include "plugins/pgsql/pgsql_connection.h"

#include <libpq-fe.h>

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace {

typedef std::chrono::steady_clock Steady;

// libpq's messages end with a newline; log lines add their own.
std::string trimmed(const char* msg)
{
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

// Waits until the socket is ready for `events` or the deadline passes
// (false).
bool ready(int fd, short events, Steady::time_point deadline)
{
  // The time left is worked out anew in each round, so signals that interrupt poll() do not extend
  // the wait. After a timeout the next round finds nothing left and returns false.
  for (;;)
    {
      const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (fd < 0 || left <= 0)
        return false;
      struct pollfd p = {fd, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left));
      // An error or hang-up on the socket also counts as ready; the libpq call that follows finds
      // it.
      if (n > 0)
        return true;
      if (n < 0 && errno != EINTR)
        return false;
    }
}

std::string no_answer(int ms)
{
  return "no answer within " + std::to_string(ms) + " ms";
}

}  // namespace

Pgsql_Connection::Pgsql_Connection() : _conn(nullptr), _limit_ms(0) {}

Pgsql_Connection::~Pgsql_Connection()
{
  close();
}

// Leaves _error and _sqlstate alone, so the reason can still be read after a failed statement
// closed the connection.
void Pgsql_Connection::close()
{
  if (_conn != nullptr)
    {
      PQfinish(_conn);
      _conn = nullptr;
    }
}

bool Pgsql_Connection::open(const Pgsql_Endpoint& ep)
{
  close();
  _error.clear();
  _sqlstate.clear();
  _limit_ms = ep.limit_ms > 0 ? ep.limit_ms : 0;
  std::string timeout = std::to_string(ep.connect_timeout);
  // Keywords and values pair up by position. They point into ep and local strings, which must live
  // until the connect call returns.
  std::vector<const char*> keys = {"host", "port", "dbname", "user", "connect_timeout", "application_name"};
  std::vector<const char*> values = {ep.host.c_str(), ep.port.c_str(), ep.dbname.c_str(), ep.user.c_str(),
                                     timeout.c_str(), "standby_pgsql"};
  if (!ep.passfile.empty())
    {
      keys.push_back("passfile");
      values.push_back(ep.passfile.c_str());
    }
  // Made of a number only: nothing of the definition reaches the option.
  const std::string options = "-c statement_timeout=" + std::to_string(_limit_ms);
  if (_limit_ms > 0)
    {
      keys.push_back("options");
      values.push_back(options.c_str());
    }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  if (_limit_ms > 0)
    return open_within(keys.data(), values.data());
  // expand_dbname 0: no value is ever read as a connection string.
  PGconn* c = PQconnectdbParams(keys.data(), values.data(), 0);
  if (c == nullptr)
    {
      _error = "out of memory";
      return false;
    }
  if (PQstatus(c) != CONNECTION_OK)
    {
      _error = trimmed(PQerrorMessage(c));
      PQfinish(c);
      return false;
    }
  _conn = c;
  return true;
}

// One deadline covers the whole connect: with a limit of 2000 ms, a step that takes 1500 leaves
// 500 for the rest.
bool Pgsql_Connection::open_within(const char* const* keys, const char* const* values)
{
  const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(_limit_ms);
  PGconn* c = PQconnectStartParams(keys, values, 0);
  if (c == nullptr)
    {
      _error = "out of memory";
      return false;
    }
  // libpq's polling loop: wait for what the last step asked for.
  PostgresPollingStatusType st = PQstatus(c) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED)
    {
      // The socket is asked for in each round, as libpq may change it when it tries another
      // address.
      if (!ready(PQsocket(c), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline))
        {
          _error = no_answer(_limit_ms);
          PQfinish(c);
          return false;
        }
      st = PQconnectPoll(c);
    }
  if (st == PGRES_POLLING_FAILED || PQstatus(c) != CONNECTION_OK)
    {
      _error = trimmed(PQerrorMessage(c));
      PQfinish(c);
      return false;
    }
  _conn = c;
  return true;
}

// query() tells two kinds of null return apart by _conn. If that is null too, time ran out and
// _error is set; otherwise sending failed or no result came, and the message is taken from the
// connection.
PGresult* Pgsql_Connection::exec_within(const std::string& sql, const std::vector<const char*>& values)
{
  const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(_limit_ms);
  if (PQsendQueryParams(_conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                        values.empty() ? nullptr : values.data(), nullptr, nullptr, 0) == 0)
    return nullptr;
  // One statement, one result; the end of the statement (none more) is
  // waited for within the same limit.
  PGresult* first = nullptr;
  // PQgetResult() has to be called until it gives null, or the connection would refuse the next
  // statement. The caller frees the first result; later ones are freed here.
  for (;;)
    {
      while (PQisBusy(_conn) != 0)
        {
          if (!ready(PQsocket(_conn), POLLIN, deadline))
            {
              // The connection is left mid-statement: it goes.
              if (first != nullptr)
                PQclear(first);
              close();
              _error = no_answer(_limit_ms);
              return nullptr;
            }
          if (PQconsumeInput(_conn) == 0)
            break;   // the connection broke: the error comes as the result
        }
      PGresult* r = PQgetResult(_conn);
      if (r == nullptr)
        break;
      if (first == nullptr)
        first = r;
      else
        PQclear(r);
    }
  return first;
}

bool Pgsql_Connection::query(const std::string& sql, const std::vector<std::string>& params,
                             std::vector<std::string>* row, bool* null_first)
{
  _error.clear();
  _sqlstate.clear();
  if (row != nullptr)
    row->clear();
  if (null_first != nullptr)
    *null_first = false;
  if (_conn == nullptr)
    {
      _error = "not connected";
      return false;
    }
  // Pointers into params, valid during the call. An empty string is sent as such, not as NULL.
  std::vector<const char*> values;
  for (const std::string& p : params)
    values.push_back(p.c_str());
  PGresult* r = _limit_ms > 0 ? exec_within(sql, values)
                              : PQexecParams(_conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                             values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
  if (r == nullptr && _conn == nullptr)
    return false;   // given up: exec_within said why
  ExecStatusType st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!ok)
    {
      _error = trimmed(r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(_conn));
      // An error raised by libpq itself may carry no SQLSTATE; _sqlstate is then empty.
      const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
      _sqlstate = state != nullptr ? state : "";
      if (_error.empty())
        _error = trimmed(PQerrorMessage(_conn));
    }
  else if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && row != nullptr)
    {
      // Further rows are ignored. A NULL becomes an empty string; null_first tells the two apart
      // for the first column.
      for (int i = 0; i < PQnfields(r); ++i)
        row->push_back(PQgetisnull(r, 0, i) ? "" : PQgetvalue(r, 0, i));
      if (null_first != nullptr && PQnfields(r) > 0)
        *null_first = PQgetisnull(r, 0, 0) != 0;
    }
  if (r != nullptr)
    PQclear(r);
  // A connection that broke is closed, so the next use reconnects.
  if (!ok && PQstatus(_conn) != CONNECTION_OK)
    close();
  return ok;
}

// A NULL gives true with an empty v, just as an empty string does.
bool Pgsql_Connection::value(const std::string& sql, const std::vector<std::string>& params, std::string& v)
{
  std::vector<std::string> row;
  v.clear();
  if (!query(sql, params, &row))
    return false;
  if (row.empty())
    {
      _error = "no row";
      return false;
    }
  v = row[0];
  return true;
}
