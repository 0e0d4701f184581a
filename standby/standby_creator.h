#ifndef STANDBY_STANDBY_CREATOR_H
#define STANDBY_STANDBY_CREATOR_H

#include "kort/dll_object_entry_t.h"
#include "standby/standby_build.h"
#include "standby/standby_def.h"
#include "standby/standby_export.h"

#include <boost/ptr_container/ptr_map.hpp>

#include <cstddef>
#include <string>

class Standby;
class Standby_Creator_Map;
class Standby_Def_Errors;

// Implemented by each creator plug-in: turns a definition into a standby of
// the plug-in's concrete type. Registered in Standby_Creator_Map under the
// agent key that definitions name.
class STANDBY_EXPORT Standby_Creator {
public:
  // build: how the plug-in was compiled. The default argument is expanded
  // where the plug-in's creator is constructed, in the plug-in's own code,
  // so pass nothing: the loader refuses a creator whose settings are not
  // the module's (see standby/standby_build.h) before calling init.
  explicit Standby_Creator(unsigned build = STANDBY_BUILD_FLAGS);
  Standby_Creator(const Standby_Creator&) = delete;
  Standby_Creator& operator=(const Standby_Creator&) = delete;
  virtual ~Standby_Creator();

  // Given the words of the configuration record's params; -1 for failure.
  virtual int init(int argc, char** argv);
  // Never called by the module; a plug-in that needs it calls it from its
  // destroy function.
  virtual int fini();
  // A new standby that the caller owns, or null.
  virtual Standby* create(Standby_Def_var def) = 0;

  // The registered standbys, by definition id (Standby_Manager::standbys_type).
  typedef boost::ptr_map<std::string, Standby> registry_type;

  // Asked by the manager before it saves a submitted definition of this
  // creator's agent: a new one (current null) or one replacing the
  // definition of the registered standby current. registered holds every
  // registered standby, current included; the manager's lock is held, so
  // the hook must not call the manager and should not wait. False refuses
  // the definition: nothing is saved, registered or changed, and why (one
  // line) is logged and told to the caller. The default accepts.
  virtual bool check_submit(const Standby_Def& def, const Standby* current, const registry_type& registered,
                            std::string& why);
  // The same check, naming each refused field by its path in the document
  // ("source.data_dir", "options.slot") in errors; asked before
  // check_submit, at submit and by "standby.validate", under the manager's
  // lock as above. Add nothing to accept. The default adds check_submit's
  // refusal for the definition as a whole (path "").
  virtual void check_submit_fields(const Standby_Def& def, const Standby* current, const registry_type& registered,
                                   Standby_Def_Errors& errors);

  // STANDBY_BUILD_FLAGS of the plug-in's code.
  unsigned build_flags() const { return _build_flags; }

  // Why init refused, in the plug-in's own words (init_failed); empty when
  // it gave none (the loader then names errno).
  std::string init_failure_reason() const;

protected:
  // From init, before it returns -1: the reason ("--allow-dir /srv/x: no
  // such directory"), which the module logs and standby.version shows for
  // the record instead of errno's text. Kept beside the creator, not in it,
  // and not virtual: a creator built before this call existed keeps its
  // layout and works as before.
  void init_failed(const std::string& why);

private:
  const unsigned _build_flags;
};

// Destroys a creator; supplied by the plug-in that made it.
typedef void (*Standby_Creator_Exterminator)(void*);
// The plug-in's exported maker: a new creator (null on failure), its destroy
// function stored through the argument.
typedef Standby_Creator* (*Standby_Creator_Maker)(Standby_Creator_Exterminator*);

// How kort::JSON_Conf_T loads creator configuration records.
struct STANDBY_EXPORT Standby_Creator_Conf_Traits {
  static constexpr const char* key = "agent";
  static constexpr size_t key_len = 5;
  static constexpr const char* name = "standby creator";
  typedef Standby_Creator_Maker maker_type;
  typedef kort::DLL_Object_Entry_Ptr<Standby_Creator, Standby_Creator_Exterminator> entry_ptr_type;
  typedef Standby_Creator_Map map_type;

  // Asked once the maker has returned, before init: false with why when
  // the module must not use the creator (built with other settings).
  static bool accept(const Standby_Creator& creator, std::string& why);
  // Asked when init returned -1: the creator's own reason, empty for none.
  static std::string init_refusal(const Standby_Creator& creator);
};

#endif
