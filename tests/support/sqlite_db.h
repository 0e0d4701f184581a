#ifndef TESTS_SUPPORT_SQLITE_DB_H
#define TESTS_SUPPORT_SQLITE_DB_H

// Database files the SQLite plug-in's tests make and check, read with
// SQLite itself rather than through the plug-in.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

// Runs statements on the database at path; a failure fails the test.
inline void sqlite_exec(const std::string& path, const std::string& statements)
{
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Rows of table, read-only; -1 when the file cannot be read as a database
// with that table.
inline long sqlite_count(const std::string& path, const std::string& table)
{
  const std::string query = "SELECT count(*) FROM " + table;
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  long n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
    n = static_cast<long>(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

#endif
