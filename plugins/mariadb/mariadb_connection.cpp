/*
 * Wraps one client-library connection: opens it, runs statements, hands back rows or a single
 * value as strings, and quotes text. open() must succeed before a statement can run. run() and
 * value() clear the last error first, and server errors they meet go through fail(), which closes
 * a connection that was lost; statements then fail as "not connected" until the owner calls open()
 * again. Nothing here takes a lock on the object, so two threads must not use one at the same
 * time.
 */
#include "plugins/mariadb/mariadb_connection.h"

#include <errmsg.h>
#include <mysql.h>

#include <cstdlib>
#include <mutex>

void Mariadb_Connection::library_init()
{
  // mysql_library_init() is not thread-safe itself; call_once makes threads that arrive together
  // wait until the first has finished it.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Mariadb_Connection::Mariadb_Connection() : _conn(nullptr), _errnum(0)
{
}

Mariadb_Connection::~Mariadb_Connection()
{
  close();
}

void Mariadb_Connection::close()
{
  if (_conn != nullptr)
    {
      mysql_close(_conn);
      _conn = nullptr;
    }
}

// Returns false in every case, so that callers can write "return fail()". Number and message are
// copied before close(), because the message belongs to the handle that close() frees.
bool Mariadb_Connection::fail()
{
  if (_conn != nullptr)
    {
      _errnum = mysql_errno(_conn);
      _error = mysql_error(_conn);
      // Lost connections are closed: the next statement opens again.
      if (_errnum == CR_SERVER_GONE_ERROR || _errnum == CR_SERVER_LOST)
        close();
    }
  return false;
}

bool Mariadb_Connection::lost() const
{
  // Goes by the kept number, as fail() has already closed the handle. It is also true after a
  // statement on an object that was not open, which sets the same number.
  return _errnum == CR_SERVER_GONE_ERROR || _errnum == CR_SERVER_LOST;
}

bool Mariadb_Connection::open(const Mariadb_Endpoint& ep)
{
  library_init();
  close();
  _error.clear();
  _errnum = 0;
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr)
    {
      _error = "out of memory";
      return false;
    }
  // A timeout of 0 or less becomes 5 seconds.
  unsigned int t = static_cast<unsigned int>(ep.timeout_s > 0 ? ep.timeout_s : 5);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
  // A socket path wins over host and port.
  unsigned int protocol = ep.socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  my_bool no = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &no);
  const unsigned int port = ep.port.empty() ? 0 : static_cast<unsigned int>(std::atoi(ep.port.c_str()));
  if (mysql_real_connect(m, ep.socket.empty() ? ep.host.c_str() : "localhost", ep.user.c_str(),
                         ep.password.empty() ? nullptr : ep.password.c_str(), nullptr, port,
                         ep.socket.empty() ? nullptr : ep.socket.c_str(), CLIENT_MULTI_RESULTS) == nullptr)
    {
      // The handle is not in _conn yet, so fail() cannot serve here; the error is copied before
      // mysql_close() frees it. _conn is set only on success, so a failed open leaves the object
      // closed.
      _errnum = mysql_errno(m);
      _error = mysql_error(m);
      mysql_close(m);
      return false;
    }
  _conn = m;
  return true;
}

bool Mariadb_Connection::run(const std::string& sql, std::vector<Row>* out)
{
  _error.clear();
  _errnum = 0;
  if (_conn == nullptr)
    {
      _error = "not connected";
      _errnum = CR_SERVER_GONE_ERROR;
      return false;
    }
  if (mysql_real_query(_conn, sql.data(), sql.size()) != 0)
    return fail();
  // Every result is read, so that the connection stays usable.
  bool first = true;
  for (;;)
    {
      MYSQL_RES* res = mysql_store_result(_conn);
      // A null result is normal for a statement without columns, such as SET; a nonzero field
      // count means that a result was due and could not be read.
      if (res == nullptr && mysql_field_count(_conn) != 0)
        return fail();
      if (res != nullptr)
        {
          if (first && out != nullptr)
            {
              const unsigned n = mysql_num_fields(res);
              MYSQL_FIELD* fields = mysql_fetch_fields(res);
              while (MYSQL_ROW r = mysql_fetch_row(res))
                {
                  unsigned long* len = mysql_fetch_lengths(res);
                  Row row;
                  // The lengths are used because a value may hold zero bytes. Of two columns with
                  // the same name the later one stays in the row.
                  for (unsigned i = 0; i < n; ++i)
                    row[fields[i].name] = r[i] != nullptr ? std::string(r[i], len[i]) : std::string();
                  out->push_back(std::move(row));
                }
            }
          first = false;
          mysql_free_result(res);
        }
      // 0 means another result follows, -1 that there is none, and a positive value is an error of
      // a later result.
      int more = mysql_next_result(_conn);
      if (more > 0)
        return fail();
      if (more < 0)
        break;
    }
  return true;
}

bool Mariadb_Connection::exec(const std::string& sql)
{
  return run(sql, nullptr);
}

bool Mariadb_Connection::rows(const std::string& sql, std::vector<Row>& out)
{
  out.clear();
  return run(sql, &out);
}

// A NULL in the first row counts as found: the return is true and `v` is empty, so only `null`
// tells it from an empty text.
bool Mariadb_Connection::value(const std::string& sql, std::string& v, bool* null)
{
  v.clear();
  if (null != nullptr)
    *null = false;
  _error.clear();
  _errnum = 0;
  if (_conn == nullptr)
    {
      _error = "not connected";
      _errnum = CR_SERVER_GONE_ERROR;
      return false;
    }
  if (mysql_real_query(_conn, sql.data(), sql.size()) != 0)
    return fail();
  MYSQL_RES* res = mysql_store_result(_conn);
  if (res == nullptr)
    {
      if (mysql_field_count(_conn) != 0)
        return fail();
      _error = "the statement returned no row";
      return false;
    }
  bool found = false;
  if (MYSQL_ROW r = mysql_fetch_row(res))
    {
      unsigned long* len = mysql_fetch_lengths(res);
      found = true;
      if (r[0] != nullptr)
        v.assign(r[0], len[0]);
      else if (null != nullptr)
        *null = true;
    }
  mysql_free_result(res);
  // Later results are read and dropped to keep the connection usable; the return value rests on
  // the first result alone.
  while (mysql_next_result(_conn) == 0)
    if (MYSQL_RES* more = mysql_store_result(_conn))
      mysql_free_result(more);
  if (!found)
    _error = "the statement returned no row";
  return found;
}

std::string Mariadb_Connection::quote(const std::string& text) const
{
  // Room for the worst case, each byte escaped to two, and the closing zero: a'b has 3 bytes, gets
  // 7 and uses 4 of them. resize() then cuts the rest off.
  std::string out(text.size() * 2 + 1, '\0');
  unsigned long n = 0;
  // With a connection the escaping follows that connection's character set.
  if (_conn != nullptr)
    n = mysql_real_escape_string(_conn, &out[0], text.data(), text.size());
  else
    n = mysql_escape_string(&out[0], text.data(), text.size());
  out.resize(n);
  return "'" + out + "'";
}

unsigned long Mariadb_Connection::id() const
{
  return _conn != nullptr ? mysql_thread_id(_conn) : 0;
}
