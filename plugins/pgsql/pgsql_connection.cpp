#include "plugins/pgsql/pgsql_connection.h"

#include <libpq-fe.h>

namespace {

// libpq's messages end with a newline; log lines add their own.
std::string trimmed(const char* msg)
{
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

}  // namespace

Pgsql_Connection::Pgsql_Connection() : _conn(nullptr) {}

Pgsql_Connection::~Pgsql_Connection()
{
  close();
}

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
  std::string timeout = std::to_string(ep.connect_timeout);
  std::vector<const char*> keys = {"host", "port", "dbname", "user", "connect_timeout", "application_name"};
  std::vector<const char*> values = {ep.host.c_str(), ep.port.c_str(), ep.dbname.c_str(), ep.user.c_str(),
                                     timeout.c_str(), "standby_pgsql"};
  if (!ep.passfile.empty())
    {
      keys.push_back("passfile");
      values.push_back(ep.passfile.c_str());
    }
  keys.push_back(nullptr);
  values.push_back(nullptr);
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
  std::vector<const char*> values;
  for (const std::string& p : params)
    values.push_back(p.c_str());
  PGresult* r = PQexecParams(_conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
  ExecStatusType st = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!ok)
    {
      _error = trimmed(r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(_conn));
      const char* state = r != nullptr ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
      _sqlstate = state != nullptr ? state : "";
      if (_error.empty())
        _error = trimmed(PQerrorMessage(_conn));
    }
  else if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && row != nullptr)
    {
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
