#ifndef STANDBY_STANDBY_CREATOR_MAP_H
#define STANDBY_STANDBY_CREATOR_MAP_H

#include "kort/dll_object_manager_t.h"
#include "standby/standby_creator.h"
#include "standby/standby_export.h"

#include <ace/Null_Mutex.h>

#include <string>
#include <vector>

// The creator plug-ins by agent key. Filled while the service initialises,
// read afterwards, so its lock is a null one. Nothing destroys it at process
// exit: only close_instance() does.
//
// Standbys made by a plug-in run the plug-in's code until the manager has
// deleted them, which happens after the registry is closed. So closing the
// registry destroys the creators but keeps their libraries open;
// release_libraries() closes them once the standbys are gone.
class STANDBY_EXPORT Standby_Creator_Map
  : public kort::DLL_Object_Manager_T<Standby_Creator, void (*)(void*), ACE_Null_Mutex,
                                      kort::DLL_Object_Manager_Default_Tag> {
public:
  // The registry, created on first use; null when it cannot be created.
  static Standby_Creator_Map* instance();
  // Destroys the registry and every creator; the library references move to
  // the list that release_libraries() closes.
  static void close_instance();
  // Closes the libraries of registries closed so far.
  static void release_libraries();
  // The agent keys registered, in order.
  std::vector<std::string> agents() const;

  // A creator record (or file) that did not load, and why in one line.
  struct Load_Failure {
    std::string agent;    // empty when the whole file could not be read
    std::string file;     // the creator configuration file
    std::string reason;
  };
  // Kept while the service initialises (as registrations are).
  void load_failed(const Load_Failure& f);
  // In the order they happened.
  std::vector<Load_Failure> failures() const;

  Standby_Creator_Map(const Standby_Creator_Map&) = delete;
  Standby_Creator_Map& operator=(const Standby_Creator_Map&) = delete;

private:
  Standby_Creator_Map();
  ~Standby_Creator_Map() override;

  // Written only on the service-configuration thread (init, fini).
  static Standby_Creator_Map* _instance;
  static std::vector<std::string>* _retired_dlls;  // opened, waiting to be closed

  // Written with the registrations, read afterwards: under lock_ like map_.
  std::vector<Load_Failure> _failures;
};

#endif
