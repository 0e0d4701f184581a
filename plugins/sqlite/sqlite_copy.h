#ifndef PLUGINS_SQLITE_SQLITE_COPY_H
#define PLUGINS_SQLITE_SQLITE_COPY_H

#include <functional>
#include <string>

// Copies one database file over another so that the target is never seen
// half-written and the source stays writable meanwhile:
//
//   1. refuse when the target has a rollback journal or write-ahead log
//      with content beside it (someone writes it, or it needs a recovery
//      that would be applied to the new file);
//   2. copy the source into a new temporary file in the target's directory
//      with SQLite's online backup API, a few pages per step, so that other
//      connections may write to the source between steps (a write restarts
//      the copy, which then includes it);
//   3. put the copy in rollback-journal mode (a stale -wal must never be
//      applied to it) and check it with quick_check;
//   4. ask the guard, then rename it over the target, drop the old file's
//      empty -wal and -shm, and sync the directory.
//
// Any failure removes the temporary file: source and target stay as they
// were. Paths must already have passed Sqlite_Dir_Policy.
class Sqlite_Copy {
public:
  struct Options {
    int busy_timeout_ms = 5000;   // wait for a lock held by someone else
    int step_pages = 256;         // pages copied per step, the source unlocked between steps
  };
  // Called after every step with the share copied so far, 0..100.
  typedef std::function<void(int percent)> Progress;

  Sqlite_Copy(const Options& options, Progress progress);
  Sqlite_Copy(const Sqlite_Copy&) = delete;
  Sqlite_Copy& operator=(const Sqlite_Copy&) = delete;

  // Asked twice: once before anything is written (tmp empty), and once the
  // copy is made and checked, just before it replaces the target (tmp names
  // it). False, with the reason, ends the copy and leaves the target alone.
  typedef std::function<bool(const std::string& tmp, std::string& why)> Guard;

  // Asked between backup steps and before the target is replaced: true
  // stops the copy, leaving the target as it was.
  void stop_when(std::function<bool()> stop) { _stop = std::move(stop); }

  // False with the reason in error().
  bool run(const std::string& from, const std::string& to, const Guard& guard = Guard());

  const std::string& error() const { return _error; }
  int pages() const { return _pages; }   // pages of the last copy

  // Temporary files of a copy onto a file are named ".<name>.copy-XXXXXX"
  // in its directory (with SQLite's -journal beside them while they are
  // written); true for such a name.
  static bool is_temporary_of(const std::string& name, const std::string& file_name);
  // Deletes what copies onto file that a crash interrupted left behind.
  static void sweep_temporaries(const std::string& file);

private:
  bool target_free(const std::string& to);
  bool make_temporary(const std::string& from, const std::string& to, std::string& tmp);
  bool backup(const std::string& from, const std::string& tmp, const std::string& to);
  bool replace(const std::string& tmp, const std::string& to);
  bool stopped(const std::string& to);
  static int busy_wait(void* arg, int count);
  static void discard(const std::string& tmp);

  // A source rewritten faster than it can be copied would restart the copy
  // for ever, with the standby locked meanwhile: give up after this many.
  static const int MAX_RESTARTS = 100;

  Options _options;
  Progress _progress;
  std::function<bool()> _stop;
  std::string _error;
  int _pages;
};

#endif
