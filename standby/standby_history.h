#ifndef STANDBY_STANDBY_HISTORY_H
#define STANDBY_STANDBY_HISTORY_H

#include "standby/standby_export.h"

#include <ace/Basic_Types.h>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

// The outcomes of one standby's actions (JSON objects), oldest first, at
// most `capacity` of them: appending beyond drops the oldest. Each entry
// gets a sequence number "seq", counting up from 1 over the standby's life,
// which readers use as a cursor.
//
// The file is the store: "/var/opt/marvane/orvest/$COMPONENT/history/<id>",
// beside the activity records, a header line {"format": "standby-history",
// "version": 1, "next_seq": N} and then one entry a line, oldest first.
// An append adds one line at the end and is not flushed: outcomes are
// recorded on the reactor thread, which must not wait for the disk, and
// the activity record, not the history, is what the standby resumes from.
// Once the file holds twice `capacity` entries it is replaced whole and
// atomically by the newest `capacity` (a temporary ".tmp.<id>" in the same
// directory, synced, renamed, directory synced). A crash therefore leaves
// whole lines and at most one cut-off last line, which load() removes;
// unreadable lines are skipped. Nothing is held in memory but two numbers:
// thousands of standbys keep thousands of lists.
//
// Thread-safe: one leaf lock per store, held for each whole operation.
class STANDBY_EXPORT Standby_History {
public:
  static const size_t DEFAULT_CAPACITY = 200;
  static const char* const DIR;

  // id: the standby's definition id, which must be storable as a file name
  // (Standby_Def::is_storable_id); for any other id every operation fails.
  explicit Standby_History(const std::string& id, size_t capacity = DEFAULT_CAPACITY);
  Standby_History(const Standby_History&) = delete;
  Standby_History& operator=(const Standby_History&) = delete;

  // Start-up: removes a temporary a crash left, cuts off a last line a
  // crash left half written, and calls visit (when given) with the entries
  // newest first, at most capacity() of them, until it returns false; only
  // the lines visited are parsed. A missing file is an empty history. false
  // (logged) when the file cannot be read; the history then goes on from
  // the entries that can be.
  bool load(const std::function<bool(const nlohmann::json&)>& visit = nullptr);
  // The same without looking for a temporary: for a standby's start, after
  // the start-up removed them all (remove_temporaries), and an append
  // overwrites its own.
  bool load_swept(const std::function<bool(const nlohmann::json&)>& visit);

  // Start-up: removes the temporaries crashes left in the history directory,
  // in one listing of it rather than a removal per standby.
  static void remove_temporaries();

  // Adds outcome (an object; "seq" is set on it: the one it carries when
  // that is above the last, else the next) and saves. false when it cannot
  // be saved, the file keeping the list it had (logged, errno kept).
  bool append(const nlohmann::json& outcome);

  // The "seq" the next entry gets when it carries none (1 for an empty
  // history; read from the file when it was not yet).
  ACE_UINT64 next_seq();

  // Up to limit entries, newest first, whose "seq" is below before (0: from
  // the newest), as a JSON array in out. false when the file cannot be read.
  bool read(size_t limit, ACE_UINT64 before, nlohmann::json& out) const;

  // Deletes the file (a missing one is fine) and starts the numbering again.
  bool remove();

  const std::string& id() const { return _id; }
  size_t capacity() const { return _capacity; }

private:
  static const size_t UNKNOWN = static_cast<size_t>(-1);

  // The file's text (empty when there is none); false on a read error.
  bool read_text_i(const std::string& path, std::string& text) const;
  // The entries of the file, oldest first, as an array; false on a read
  // error other than a missing file. Unreadable lines are skipped.
  bool read_file_i(nlohmann::json& entries, ACE_UINT64& next_seq) const;
  bool write_file_i(const nlohmann::json& entries, ACE_UINT64 next_seq) const;
  // What load() does, for a store used before (or without) it.
  bool scan_i(const std::function<bool(const nlohmann::json&)>& visit, bool swept = false);
  bool compact_i(nlohmann::json entry);
  std::string path_i(bool create) const;

  const std::string _id;
  const size_t _capacity;

  // Guards the file and what follows; a leaf lock.
  mutable std::mutex _lock;
  ACE_UINT64 _next_seq;   // 0 until load() or the first append or read
  size_t _in_file;        // entry lines in the file; UNKNOWN until scanned
};

#endif
