#ifndef PLUGINS_MARIADB_MARIADB_COPY_RECORD_H
#define PLUGINS_MARIADB_MARIADB_COPY_RECORD_H

#include "plugins/mariadb/mariadb_export.h"

#include <string>

// What the plug-in keeps about a standby's copy, beside the activity record:
// <root>/var/opt/marvane/orvest/$COMPONENT/mariadb/<definition id>.json. A
// create marks the copy started before it writes anything into the target
// and complete only once the replica runs and replicates, so a create that a
// crash or kill cut short is known as such at the next start.
//
// It also says which server of the pair is this standby's to overwrite or
// delete, and how to know it again: its data directory, its option file,
// its server_id and the marker the plug-in wrote into the data directory.
// After an activation the old primary is recorded "fenced", with its binlog
// state and its binlog files as they were then: it is rejoined only while
// they are unchanged. Replaced atomically and flushed (file and directory).
class MARIADB_EXPORT Mariadb_Copy_Record {
public:
  enum Status { NONE, STARTED, COMPLETE };

  struct Copy {
    Status status = NONE;
    std::string data_dir;           // the replica's (or the fenced old primary's) data directory
    std::string option_file;        // its option file
    std::string written_option_file;  // the option file the plug-in wrote (either side's); "": none
    std::string primary;            // address of the server it was copied from or follows
    std::string primary_data_dir;
    unsigned long server_id = 0;    // the copy's server_id; 0: not known yet
    std::string marker;             // what data_dir/standby_copy.id holds; empty: none written yet
    std::string copy_gtid;          // the GTID position the copy was made at (shared history)
    std::string own_state;          // the copy's gtid_binlog_state when it became the copy: written
                                    // as a primary before (a switch), never since
    bool fenced = false;            // data_dir is an old primary fenced at an activation
    std::string fence_how;          // "stopped", "read_only" or "unreachable"
    std::string fence_gtid_state;   // its gtid_binlog_state when fenced ("" when it did not answer)
    std::string fence_files;        // its binlog files and sizes when fenced
  };

  explicit Mariadb_Copy_Record(const std::string& def_id);

  // NONE when there is no record; false (with the reason) when it cannot be
  // read or makes no sense.
  bool load(Copy& copy, std::string& why) const;
  bool store(const Copy& copy, std::string& why) const;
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
