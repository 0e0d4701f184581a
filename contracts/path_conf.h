#ifndef CONTRACTS_PATH_CONF_H
#define CONTRACTS_PATH_CONF_H

#include "contracts/contracts_export.h"

#include <sys/types.h>

#include <string>

// A directory of this host from a template such as
// "/var/opt/marvane/orvest/$COMPONENT/act": the settings' root is put before
// it and $COMPONENT replaced by the component name.
class CONTRACTS_EXPORT Path_Conf {
public:
  // create: make the directory and its parents (mkdir -p) with mode.
  // file: null for the directory itself, else a file name in it.
  Path_Conf(const char* tmpl, bool create, const char* file, mode_t mode);
  Path_Conf(const char* tmpl, const char* subdir, bool create, const char* file, mode_t mode);

  // The directory (no trailing slash) or the named file in it.
  const char* str() const;
  // False when create was asked and the directory could not be made (errno kept).
  bool ok() const;

  const std::string& dir() const;

private:
  void init(const char* tmpl, const char* subdir, bool create, const char* file, mode_t mode);

  std::string _dir;
  std::string _path;
  bool _ok;
};

// Whether path lies under the host's own state: the settings' root (unless
// that is "/") or the component's directory below it. Files there are the
// daemon's own and are opened as such (runtime/owned_files.h).
CONTRACTS_EXPORT bool in_host_state(const std::string& path);

#endif
