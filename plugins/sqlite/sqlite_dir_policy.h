#ifndef PLUGINS_SQLITE_SQLITE_DIR_POLICY_H
#define PLUGINS_SQLITE_SQLITE_DIR_POLICY_H

#include "standby/standby_def.h"

#include <string>
#include <vector>

// Where the plug-in may touch files. A definition arrives from outside, so
// its file names are not trusted: a resource's file (data_dir + "/" + name)
// is used only when it lies under one of the directories the creator's
// configuration allows, after every symbolic link of data_dir is resolved.
//
// Refused, whatever they would resolve to: a relative data_dir, any ".."
// in it, a name that is not a plain file name, and a file that is itself a
// symbolic link or not a regular file. With no allowed directory every file
// is refused.
//
// The check guards against what a definition says, not against local users
// who can rename things inside the allowed directories while an action runs:
// those directories must be writable only by the host's own account.
class Sqlite_Dir_Policy {
public:
  Sqlite_Dir_Policy() = default;

  // Adds a directory (absolute and existing; kept in its resolved form).
  // False, with the reason in why, otherwise.
  bool allow(const std::string& dir, std::string& why);
  bool empty() const { return _dirs.empty(); }
  const std::vector<std::string>& dirs() const { return _dirs; }

  // The resolved path of a resource's file into path; false, with the reason
  // in why, when the file may not be used. The file need not exist.
  bool resolve(const Standby_Def::Resource& resource, std::string& path, std::string& why) const;

private:
  bool inside(const std::string& dir) const;

  std::vector<std::string> _dirs;   // resolved, without a trailing slash ("/" alone for the root)
};

#endif
