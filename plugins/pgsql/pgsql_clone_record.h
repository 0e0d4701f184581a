#ifndef PLUGINS_PGSQL_PGSQL_CLONE_RECORD_H
#define PLUGINS_PGSQL_PGSQL_CLONE_RECORD_H

#include "plugins/pgsql/pgsql_export.h"

#include <string>

// A state file replaced whole and flushed: a temporary file beside it,
// fsync, rename, fsync of the directory. False with the reason.
PGSQL_EXPORT bool pgsql_replace_file(const std::string& path, const std::string& text, std::string& why);
// Removes a state file and flushes its directory; an absent one is fine.
PGSQL_EXPORT bool pgsql_remove_file(const std::string& path, std::string& why);

// What the plug-in keeps about a standby's copy, beside the activity record:
// <root>/var/opt/marvane/orvest/$COMPONENT/pgsql/<definition id>.json. A
// create marks the copy started before it writes anything into the target
// and complete only once the copy streams and answers as a standby, so a
// create that a crash or kill cut short is known as such at the next start.
//
// It also says which cluster of the pair is this standby's to overwrite or
// delete, and how to know it again: the data directory, the system
// identifier its pg_control carries, the marker file the plug-in wrote into
// it and the newest timeline the plug-in saw it follow. After an activation
// the old primary is recorded "fenced" with the checkpoint it was stopped
// at: it may be rewound only while it is still as it was then.
// Replaced atomically and flushed (file and directory).
class PGSQL_EXPORT Pgsql_Clone_Record {
public:
  enum Status { NONE, STARTED, COMPLETE };

  struct Copy {
    Status status = NONE;
    std::string data_dir;           // the standby's (or the fenced old primary's) data directory
    std::string primary;            // address it was cloned from or follows
    std::string primary_data_dir;
    std::string system_id;          // pg_control's system identifier; empty: not known yet
    std::string marker;             // what data_dir/standby_copy.id holds; empty: none written yet
    long timeline = 0;              // newest timeline the copy followed
    bool fenced = false;            // data_dir is an old primary stopped at an activation
    std::string checkpoint;         // its latest checkpoint then (fenced only)
  };

  explicit Pgsql_Clone_Record(const std::string& def_id);

  // NONE when there is no record; false (with the reason) when it cannot be
  // read or makes no sense.
  bool load(Copy& copy, std::string& why) const;
  bool store(const Copy& copy, std::string& why) const;
  bool load(Status& status, std::string& data_dir, std::string& why) const;
  bool store(Status status, const std::string& data_dir, const std::string& primary, std::string& why) const;
  bool erase(std::string& why) const;

  const std::string& path() const { return _path; }
  // The plug-in's state directory (made on first use), and the one where
  // running tools are recorded.
  static std::string state_dir();
  static std::string tools_dir();
  // A new marker text for a copy of def_id.
  static std::string new_marker(const std::string& def_id);

private:
  std::string _path;
};

#endif
