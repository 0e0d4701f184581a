#ifndef PLUGINS_SQLITE_SQLITE_DATABASE_H
#define PLUGINS_SQLITE_SQLITE_DATABASE_H

#include <string>

struct sqlite3;

// One connection to an SQLite database file, closed on destruction. Every
// failure keeps "<path>: <reason>" in error(), ready for a log line.
//
// Files are always opened without following a symbolic link in their last
// component and never created: the plug-in makes new files itself.
class Sqlite_Database {
public:
  Sqlite_Database();
  Sqlite_Database(const Sqlite_Database&) = delete;
  Sqlite_Database& operator=(const Sqlite_Database&) = delete;
  ~Sqlite_Database();

  // Read-only or read-write. A lock held by another connection is waited
  // for up to busy_timeout_ms before the call fails as "database is locked".
  bool open_readonly(const std::string& path, int busy_timeout_ms);
  bool open_readwrite(const std::string& path, int busy_timeout_ms);
  // Reads the schema: a file that is not a database fails here, not later.
  bool check_header();
  // PRAGMA quick_check: true only when the database answers "ok".
  bool quick_check();
  bool exec(const char* sql);
  // Number of tables, -1 on failure.
  long table_count();
  bool close();

  sqlite3* handle() const { return _db; }
  const std::string& path() const { return _path; }
  const std::string& error() const { return _error; }
  // Sets error() to "<path>: <what>: <the connection's last message>".
  void fail(const char* what);

private:
  bool open(const std::string& path, int flags, int busy_timeout_ms);

  sqlite3* _db;
  std::string _path;
  std::string _error;
};

#endif
