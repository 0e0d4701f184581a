#include "plugins/sqlite/sqlite_database.h"

#include <sqlite3.h>

Sqlite_Database::Sqlite_Database() : _db(nullptr) {}

Sqlite_Database::~Sqlite_Database()
{
  close();
}

bool Sqlite_Database::open_readonly(const std::string& path, int busy_timeout_ms)
{
  return open(path, SQLITE_OPEN_READONLY, busy_timeout_ms);
}

bool Sqlite_Database::open_readwrite(const std::string& path, int busy_timeout_ms)
{
  return open(path, SQLITE_OPEN_READWRITE, busy_timeout_ms);
}

bool Sqlite_Database::open(const std::string& path, int flags, int busy_timeout_ms)
{
  close();
  _path = path;
  // NOFOLLOW: the path was checked against the allowed directories; a link
  // put in its place since then must not lead elsewhere. No CREATE: a
  // missing primary is an error, never an empty new database.
  int rc = sqlite3_open_v2(path.c_str(), &_db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK)
    {
      _error = path + ": " + (_db != nullptr ? sqlite3_errmsg(_db) : sqlite3_errstr(rc));
      close();
      return false;
    }
  sqlite3_extended_result_codes(_db, 1);
  sqlite3_busy_timeout(_db, busy_timeout_ms);
  return true;
}

bool Sqlite_Database::check_header()
{
  // Opening is lazy in SQLite; reading the schema makes it look at the file.
  return exec("SELECT count(*) FROM sqlite_schema");
}

bool Sqlite_Database::quick_check()
{
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(_db, "PRAGMA quick_check", -1, &stmt, nullptr) != SQLITE_OK)
    {
      fail("quick_check");
      return false;
    }
  // One row "ok" for a sound database, else a row per problem (after a
  // "*** in database main ***" heading): the first few make the reason.
  std::string problems;
  int found = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW && found < 3)
    {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      std::string row = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      if (row.compare(0, 4, "*** ") == 0)
        continue;
      problems += (found++ == 0 ? "" : "; ") + row;
    }
  bool ok = problems == "ok";
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    {
      fail("quick_check");
      ok = false;
    }
  else if (!ok)
    _error = _path + ": quick_check found " + (problems.empty() ? std::string("no answer") : problems);
  sqlite3_finalize(stmt);
  return ok;
}

bool Sqlite_Database::exec(const char* sql)
{
  char* message = nullptr;
  int rc = sqlite3_exec(_db, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK)
    {
      _error = _path + ": " + (message != nullptr ? message : sqlite3_errstr(rc));
      sqlite3_free(message);
      return false;
    }
  return true;
}

long Sqlite_Database::table_count()
{
  sqlite3_stmt* stmt = nullptr;
  long n = -1;
  if (sqlite3_prepare_v2(_db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'", -1, &stmt, nullptr) ==
        SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    n = static_cast<long>(sqlite3_column_int64(stmt, 0));
  else
    fail("reading its tables");
  sqlite3_finalize(stmt);
  return n;
}

bool Sqlite_Database::close()
{
  if (_db == nullptr)
    return true;
  // sqlite3_close_v2 never fails for a connection without open statements
  // (every statement here is finalised before its function returns).
  int rc = sqlite3_close_v2(_db);
  _db = nullptr;
  if (rc != SQLITE_OK)
    {
      _error = "closing " + _path + ": " + sqlite3_errstr(rc);
      return false;
    }
  return true;
}

void Sqlite_Database::fail(const char* what)
{
  _error = _path + ": " + what + ": " + (_db != nullptr ? sqlite3_errmsg(_db) : "no connection");
}
