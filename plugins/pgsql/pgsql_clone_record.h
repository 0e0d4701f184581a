#ifndef PLUGINS_PGSQL_PGSQL_CLONE_RECORD_H
#define PLUGINS_PGSQL_PGSQL_CLONE_RECORD_H

#include "plugins/pgsql/pgsql_export.h"

#include <string>

// What the plug-in keeps about a standby's copy, beside the activity record:
// <root>/var/opt/marvane/orvest/$COMPONENT/pgsql/<definition id>.json. A
// create marks the copy started before it writes anything into the target
// and complete only once the copy streams and answers as a standby, so a
// create that a crash or kill cut short is known as such at the next start.
// Replaced atomically and flushed (file and directory).
class PGSQL_EXPORT Pgsql_Clone_Record {
public:
  enum Status { NONE, STARTED, COMPLETE };

  explicit Pgsql_Clone_Record(const std::string& def_id);

  // NONE when there is no record; false (with the reason) when it cannot be
  // read or makes no sense.
  bool load(Status& status, std::string& data_dir, std::string& why) const;
  bool store(Status status, const std::string& data_dir, const std::string& primary, std::string& why) const;
  bool erase(std::string& why) const;

  const std::string& path() const { return _path; }
  // The plug-in's state directory (made on first use), and the one where
  // running tools are recorded.
  static std::string state_dir();
  static std::string tools_dir();

private:
  std::string _path;
};

#endif
