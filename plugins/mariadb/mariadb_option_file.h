#ifndef PLUGINS_MARIADB_MARIADB_OPTION_FILE_H
#define PLUGINS_MARIADB_MARIADB_OPTION_FILE_H

#include "plugins/mariadb/mariadb_export.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

// A server's option file, as far as the plug-in reads and writes it: the
// settings of the server's groups ([mysqld], [mariadbd], [server] and
// their -10.11 forms, in file order), names with '_' read as '-'. A file
// that includes others (!include, !includedir) is refused: the plug-in
// would not see what the server reads.
class MARIADB_EXPORT Mariadb_Option_File {
public:
  typedef std::vector<std::pair<std::string, std::string>> Settings;

  // False with the reason when the file cannot be read or is refused.
  bool load(const std::string& path, std::string& why);
  // The last value of `name` in the server's groups; `fallback` when none.
  std::string get(const std::string& name, const std::string& fallback = "") const;
  bool has(const std::string& name) const;
  const Settings& settings() const { return _settings; }

  // A replica's option file: the server settings of `base` (the primary's),
  // with every setting named in `own` replaced by its value there, in one
  // [mariadbd] group. Values are checked by the caller (no line ends).
  static std::string replica_text(const Mariadb_Option_File& base, const Settings& own);
  // Writes `text` to `path` atomically (a temporary file beside it, flushed,
  // renamed, the directory flushed), mode 0640, owned by uid/gid. Refuses to
  // replace a file unless `replace`.
  static bool write(const std::string& path, const std::string& text, unsigned uid, unsigned gid, bool replace,
                    std::string& why);

  static std::string normal(const std::string& name);

private:
  Settings _settings;
};

#endif
