#ifndef EXAMPLE_STANDBY_H
#define EXAMPLE_STANDBY_H

#include "standby/standby.h"

#include <mutex>
#include <string>
#include <vector>

// What the creator's configuration record sets for every standby it makes;
// each standby keeps its own copy (a standby outlives its creator).
struct Example_Settings {
  std::vector<std::string> allowed_dirs;   // absolute, no trailing '/'
};

// The option "chunk_kb": how much a copy step moves, 1 to MAX_CHUNK_KB.
const long long MAX_CHUNK_KB = 65536;

// A standby of agent "standby.example.file": the definition's source is a
// file (source.data_dir + "/" + source.name), the target a copy of it.
//
//   action          source, target before   does                   after
//   create          Primary or None, any    copies source -> target (Primary, Standby)
//   sync            Primary, Standby        copies source -> target unchanged
//   switch          Primary, Standby        copies source -> target (Standby, Primary)
//   activate        Standby, Primary        copies target -> source (Primary, Standby)
//   open read-only  Standby, any            reads the source        unchanged
//   remove          any                     deletes nothing         unchanged
//
// The module checks the source's role before an action starts; the hooks
// check the target's. A create refuses a target file that exists (it is
// not ours to overwrite). A copy goes to a temporary file that is renamed
// over the target only when complete, so a failed or cancelled action
// leaves both files and the roles as they were.
class Example_Standby : public Standby {
public:
  Example_Standby(Standby_Def_var def, const Example_Settings& settings);
  Example_Standby(const Example_Standby&) = delete;
  Example_Standby& operator=(const Example_Standby&) = delete;
  // Calls close() first: the action thread calls our hooks.
  ~Example_Standby() override;

  // data_dir + "/" + name, when data_dir is a clean absolute directory
  // below an allowed one (check_dir) and name a plain file name
  // (check_name); otherwise false with why. Any thread.
  static bool resolve(const Example_Settings& settings, const std::string& data_dir, const std::string& name,
                      std::string& path, std::string& why);
  static bool check_dir(const Example_Settings& settings, const std::string& data_dir, std::string& why);
  static bool check_name(const std::string& name, std::string& why);

protected:
  bool create_i() override;
  bool sync_i() override;
  bool switch_i() override;
  bool activate_i() override;
  bool open_readonly_i() override;
  bool remove_i() override;
  // "example": {"source_file", "target_file", "copied_bytes"?, "last_copy"?}.
  bool info_i(nlohmann::json& info) override;
  bool enable_i() override;
  bool disable_i() override;
  bool clean_up_i() override;

private:
  struct Files {
    std::string source;
    std::string target;
  };
  // Runs one action's step; turns its result into _action_result, and a
  // failure into its reason (fail).
  bool run(const char* action, bool (Example_Standby::*step)(const Files&, std::string&));
  bool files(Files& f, std::string& why) const;
  bool roles_are(Role source, Role target, std::string& why) const;

  bool create_step(const Files& f, std::string& why);
  bool sync_step(const Files& f, std::string& why);
  bool switch_step(const Files& f, std::string& why);
  bool activate_step(const Files& f, std::string& why);
  bool open_readonly_step(const Files& f, std::string& why);

  // Copies from over to through a temporary file, chunk_kb (an option) at
  // a time; reports progress and stops at a cancel request.
  bool copy(const std::string& from, const std::string& to, std::string& why);
  void progress(int percent);

  const Example_Settings _settings;
  int _percent;                // last progress reported; hook thread only

  // A leaf lock: info() reads these without the standby's lock.
  mutable std::mutex _info_lock;
  long long _copied_bytes;     // of the last copy; -1 before any
  time_t _last_copy;
};

#endif
