#ifndef EXAMPLE_CREATOR_H
#define EXAMPLE_CREATOR_H

#include "example_standby.h"
#include "standby/standby_creator.h"

// Makes Example_Standby objects. Its configuration record's "params":
//
//   --allow-dir DIR   a directory whose files (and subdirectories' files)
//                     the standbys may use; repeatable. None: every
//                     definition is refused.
class Example_Creator : public Standby_Creator {
public:
  Example_Creator() = default;

  // -1, logged, for an unknown word or a directory that is not an
  // existing absolute directory.
  int init(int argc, char** argv) override;
  Standby* create(Standby_Def_var def) override;

  // At submit and by standby.validate, with the manager's lock held: names
  // each refused field. Reads only the definition and its own settings.
  void check_submit_fields(const Standby_Def& def, const Standby* current, const registry_type& registered,
                           Standby_Def_Errors& errors) override;

private:
  Example_Settings _settings;
};

// The maker that the configuration record's "init" names.
extern "C" __attribute__((visibility("default"))) Standby_Creator*
make_example_standby_creator(Standby_Creator_Exterminator* destroy);

#endif
