#ifndef STANDBY_STANDBY_DEF_ERRORS_H
#define STANDBY_STANDBY_DEF_ERRORS_H

#include "standby/standby_export.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// What is wrong with a submitted definition, field by field: each entry
// names the field by its path in the document ("schedule.interval",
// "source.data_dir", "entries[1]"; "" for the definition as a whole) and
// says what is expected there.
class STANDBY_EXPORT Standby_Def_Errors {
public:
  struct Entry {
    std::string path;
    std::string message;
  };

  void add(const std::string& path, const std::string& message);
  bool empty() const { return _entries.empty(); }
  size_t size() const { return _entries.size(); }
  const std::vector<Entry>& entries() const { return _entries; }
  // True when an entry names path.
  bool names(const std::string& path) const;

  // One line for the log and for a caller that reads only "reason":
  // "path: message; path: message".
  std::string reason() const;
  // {"errors": [{"path": ..., "message": ...}, ...], "reason": reason()}
  nlohmann::json to_json() const;

private:
  // A hostile document cannot make the reply grow without end.
  static const size_t MAX_ENTRIES = 100;
  std::vector<Entry> _entries;
  bool _truncated = false;
};

#endif
