#ifndef PLUGINS_SQLITE_SQLITE_STANDBY_RECORD_H
#define PLUGINS_SQLITE_SQLITE_STANDBY_RECORD_H

#include "standby/standby_activity.h"

#include <cstdint>
#include <map>
#include <string>

// What tells one database file as the plug-in last left it from the same
// file written since: the inode, its size and modification time, the file
// change counter of the database header (bytes 24..27), and whatever SQLite
// keeps beside it with content (a -wal holds committed transactions of a
// database in write-ahead-log mode; a -journal with content is a write in
// progress). Empty side files are what readers leave and count as none.
struct Sqlite_File_Identity {
  bool present = false;            // false: no such file
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint32_t change_counter = 0;
  std::int64_t wal_size = 0;       // 0: no -wal, or an empty one
  std::int64_t wal_mtime_ns = 0;   // 0 when wal_size is 0
  std::int64_t journal_size = 0;

  // The identity of path now; false, with the reason, when it cannot be
  // examined (present is false when there is no file at all).
  static bool of(const std::string& path, Sqlite_File_Identity& out, std::string& why);
  // No data to lose: no file, or an empty one with nothing beside it.
  bool empty() const { return !present || (size == 0 && wal_size == 0 && journal_size == 0); }
  // Empty when this is the recorded identity; else what differs, in words.
  std::string differs_from(const Sqlite_File_Identity& recorded) const;
};

// The plug-in's own record of one standby, kept under the host root in
// /var/opt/marvane/orvest/$COMPONENT/sqlite/<definition id> (JSON):
//
//   roles    the role of each file of the pair, by resolved path, as the
//            plug-in last set them: the roles follow the files, whatever
//            the definition calls source and target;
//   copy     the file that is this standby's copy (the one a copy may
//            replace and a removal may delete) and its identity as the
//            plug-in left it;
//   pending  the identity of a copy about to replace that file: written
//            before the rename, so a crash between the two leaves a record
//            that knows the file either way.
//
// save() replaces the file atomically and durably (temporary file, fsync,
// rename, fsync of the directory). Not thread-safe: its standby uses it
// under its own lock.
class Sqlite_Standby_Record {
public:
  enum Status { STATUS_ABSENT, STATUS_LOADED, STATUS_DAMAGED };

  static const char* const DIR;    // "/var/opt/marvane/orvest/$COMPONENT/sqlite"

  explicit Sqlite_Standby_Record(const std::string& id);

  // Reads the file into this record. ABSENT leaves it empty; DAMAGED (the
  // file exists but cannot be read or is no record of this id) leaves it
  // empty with the reason in why.
  Status load(std::string& why);
  bool save(std::string& why);
  // Deletes the file (none is fine).
  bool remove(std::string& why);
  void clear();

  const std::string& path() const { return _path; }

  std::map<std::string, Role> roles;
  std::string copy_file;
  Sqlite_File_Identity copy;
  Sqlite_File_Identity pending;

private:
  std::string _id;
  std::string _path;   // empty when the id cannot name a file
};

#endif
