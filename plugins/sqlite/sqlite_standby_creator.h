#ifndef PLUGINS_SQLITE_SQLITE_STANDBY_CREATOR_H
#define PLUGINS_SQLITE_SQLITE_STANDBY_CREATOR_H

#include "plugins/sqlite/sqlite_standby.h"
#include "standby/standby_creator.h"

// Makes Sqlite_Standby objects. Its configuration record's "params":
//
//   --allow-dir DIR       a directory whose files (and subdirectories) the
//                         standbys may use; repeatable. None: every action
//                         fails.
//   --busy-timeout MS     how long to wait for a database locked by someone
//                         else before the action fails (default 5000)
//   --step-pages N        pages copied per backup step (default 256); the
//                         primary is unlocked between steps
//
// Each option also takes the form --name=VALUE.
class Sqlite_Standby_Creator : public Standby_Creator {
public:
  Sqlite_Standby_Creator();
  Sqlite_Standby_Creator(const Sqlite_Standby_Creator&) = delete;
  Sqlite_Standby_Creator& operator=(const Sqlite_Standby_Creator&) = delete;
  ~Sqlite_Standby_Creator() override;

  // -1, logged, for an unknown option, a missing or bad value, or an allowed
  // directory that is not an existing absolute directory.
  int init(int argc, char** argv) override;
  Standby* create(Standby_Def_var def) override;

  // Refuses, before the definition is saved: a resource on another host
  // (this plug-in acts on local files only); a file name that is a side
  // file SQLite keeps beside a database (-wal, -journal, -shm) or one of
  // the plug-in's temporary copies; and a file that another registered
  // standby of this plug-in uses already (the same path or, for files that
  // exist, the same device and inode). Files the directory policy refuses
  // pass here: their actions fail and say why.
  bool check_submit(const Standby_Def& def, const Standby* current, const registry_type& registered,
                    std::string& why) override;
  // The same refusals by field, and the ones it can name before an action
  // would: an option (this plug-in takes none), a file outside the
  // allowed directories or not a plain name (source.data_dir, source.name).
  void check_submit_fields(const Standby_Def& def, const Standby* current, const registry_type& registered,
                           Standby_Def_Errors& errors) override;

private:
  Sqlite_Standby_Settings _settings;
};

// The maker named by the configuration record's "init".
extern "C" __attribute__((visibility("default"))) Standby_Creator*
make_sqlite_standby_creator(Standby_Creator_Exterminator* destroy);

#endif
