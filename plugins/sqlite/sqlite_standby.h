#ifndef PLUGINS_SQLITE_SQLITE_STANDBY_H
#define PLUGINS_SQLITE_SQLITE_STANDBY_H

#include "plugins/sqlite/sqlite_copy.h"
#include "plugins/sqlite/sqlite_dir_policy.h"
#include "plugins/sqlite/sqlite_standby_record.h"
#include "standby/standby.h"

#include <mutex>
#include <string>

// What the creator's configuration record sets for every standby it makes.
struct Sqlite_Standby_Settings {
  Sqlite_Dir_Policy dirs;
  Sqlite_Copy::Options copy;
};

// A standby of agent "standby.sqlite.local": two SQLite database files on
// this host, the definition's source resource file and its target resource
// file (each data_dir + "/" + name).
//
// Roles (kept in the activity record through set_role). The primary is the
// file applications write; the standby is a checked copy of it.
//
//   action         needs (source, target)   copies              then
//   create         (Primary or None, any)   primary -> other    other is the standby
//   sync           (Primary, Standby)       source -> target    unchanged
//   switch         (Primary, Standby)       source -> target    (Standby, Primary)
//   activate       (Standby, Primary)       target -> source    (Primary, Standby)
//   open read-only (Standby, any)           nothing             unchanged (the source is opened)
//   remove         any                      nothing             the standby file is deleted, its role None
//
// The source role is checked by the module before an action starts; the
// target role here. Switch and activate copy the current primary over the
// standby first, so at the hand-over both files hold the same data and
// nothing written to the old primary is lost. Every copy goes through
// Sqlite_Copy: a failed action leaves both files and the roles as they were.
//
// Safety. A copy replaces, and a removal deletes, only the file that this
// standby recorded as its copy (Sqlite_Standby_Record), and only while that
// file is as the standby left it: a file it never made, or one written
// since, is left alone and the action fails naming the file and what did
// not match. A copy may also make a file that does not exist or is empty.
// The roles follow the record (by file, not by position in the definition),
// or, when no record knows the pair's files, which of the two files exists;
// the activity record's roles are corrected from them before every action.
//
class Sqlite_Standby : public Standby {
public:
  // The settings are copied: a standby outlives the creator that made it
  // (the registry is closed before the manager deletes the standbys).
  Sqlite_Standby(Standby_Def_var def, const Sqlite_Standby_Settings& settings);
  Sqlite_Standby(const Sqlite_Standby&) = delete;
  Sqlite_Standby& operator=(const Sqlite_Standby&) = delete;
  ~Sqlite_Standby() override;

  // INFO_ADDS_OWN: info_i reads the roles from the activity record, not
  // from info.
  Info_Use info_use() const override;

  struct Files {
    std::string source;   // resolved paths, both under an allowed directory
    std::string target;
  };
  // The definition's two files, resolved; false with the reason when the
  // definition may not use them. Any thread.
  bool files(Files& files, std::string& why) const { return resolve(files, why); }

protected:
  void set_role(Role source, Role target) override;

  bool create_i() override;
  bool sync_i() override;
  bool switch_i() override;
  bool activate_i() override;
  bool open_readonly_i() override;
  bool remove_i() override;
  // "file" in "source" and "target" (when info has them); "copy", the
  // health, "primary_status", "standby_status".
  bool info_i(nlohmann::json& info) override;
  bool enable_i() override;
  bool disable_i() override;
  // The manager's removal of the standby: deletes the standby file, as the
  // remove action does.
  bool clean_up_i() override;
  // After a damaged activity record: the roles this plug-in's own record
  // keeps for the pair's two files.
  bool confirm_roles_i(Role& source, Role& target, std::string& why) override;
  // What clean_up_i would delete now (sqlite_standby_removal.cpp).
  bool removal_plan_i(std::vector<Standby_Removal_Step>& steps) override;

private:
  typedef bool (Sqlite_Standby::*Step)(const Files& files, std::string& why);

  // Resolves the files, lets the roles follow the data and runs step; logs
  // the reason of a failure (also into reason, when given). The hooks turn
  // the result into _action_result.
  bool run(const char* action, Step step, std::string* reason = nullptr);
  bool resolve(Files& files, std::string& why) const;
  // Copies from over to; watch (when given) must not change while it runs,
  // its identity at the hand-over goes to watched. made: the new copy's.
  bool copy(const std::string& from, const std::string& to, const std::string* watch,
            Sqlite_File_Identity& made, Sqlite_File_Identity* watched, std::string& why);
  // Reads the record, then corrects the activity's roles from it or, when
  // it knows neither file of the pair, from which of the files exists.
  void follow_data(const Files& files);
  // True when file is this standby's copy as it left it, or (allow_empty)
  // holds no data at all.
  bool is_own_copy(const std::string& file, bool allow_empty, std::string& why) const;
  // Saves the roles (with the copy) in the record, then in the activity
  // record: the plug-in's record is the one a restart believes.
  bool assign_roles(const Files& files, Role source, Role target, std::string& why);
  bool expect_roles(Role source, Role target, std::string& why) const;

  bool create_step(const Files& files, std::string& why);
  bool sync_step(const Files& files, std::string& why);
  bool switch_step(const Files& files, std::string& why);
  bool activate_step(const Files& files, std::string& why);
  bool open_readonly_step(const Files& files, std::string& why);
  bool remove_step(const Files& files, std::string& why);

  Role source_role() const;
  Role target_role() const;
  // Progress of the running copy into the record and to the job service.
  void report(int percent);
  void status(const std::string* primary, const std::string& standby);

  const Sqlite_Standby_Settings _settings;
  int _percent;                   // last progress reported; hook thread only

  // Under _lock (the hooks, clean_up_i), and in the constructor.
  Sqlite_Standby_Record _record;
  Sqlite_Standby_Record::Status _record_status;
  std::string _record_why;        // why a damaged record cannot be read

  // Guards the texts below and _in_sync_at; a leaf lock (taken under
  // _lock or none).
  mutable std::mutex _status_lock;
  std::string _primary_status;
  std::string _standby_status;
  // The primary's last write the copy holds (seconds; 0: unknown since the
  // start): a later write makes the status "lagging".
  double _in_sync_at = 0;

  // Sets "health" and "lag_seconds" of info (the status being built), for
  // the files in these roles.
  void add_health(const Standby_Def& d, Role source, Role target, nlohmann::json& info);
  // The last write of the file in the primary role (or the source), 0
  // when there is none. Under _lock.
  double primary_written() const;
  // After an action that left both files equal: what the copy now holds.
  void note_in_sync(double at);
  // Runs a copying action; the copy then holds what the primary had when
  // it started (create, sync), or both files are equal (switch, activate).
  bool run_copying(const char* action, Step step, bool both_written);
};

#endif
