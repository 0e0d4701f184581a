#ifndef STANDBY_STANDBY_MANAGER_SERVICE_H
#define STANDBY_STANDBY_MANAGER_SERVICE_H

#include "standby/standby_export.h"

#include <ace/Service_Object.h>

// The module's entry point in the host: made by _make_Standby_Manager_Service,
// init loads the creator plug-ins named by its -f options and opens the
// manager; fini closes scheduler, creator registry and manager. A host that
// waits for its own callers before fini suspends the service first: no
// standby starts another action and calls that wait for a busy standby
// return once its action ends (Standby_Manager::shut_down). Final: resume
// is refused.
//
// info() tells the host what init loaded, as one JSON object:
//   {"agents": ["standby.x", ...],
//    "failed": [{"agent", "file", "reason"}, ...]}
// the agents registered, and each creator record that was not loaded, with
// its creator file and why (a library that does not open, a creator built
// with other settings than the module, an init that failed, an agent
// loaded twice; agent "" for a file that could not be read).
class STANDBY_EXPORT Standby_Manager_Service : public ACE_Service_Object {
public:
  Standby_Manager_Service();
  Standby_Manager_Service(const Standby_Manager_Service&) = delete;
  Standby_Manager_Service& operator=(const Standby_Manager_Service&) = delete;
  ~Standby_Manager_Service() override;

  int init(int argc, ACE_TCHAR* argv[]) override;  // always 0
  int fini() override;                              // always 0
  int suspend() override;                           // always 0
  int resume() override;                            // -1
  // ACE's convention: into *info_string, which is allocated (free() it)
  // when null, else filled up to length; the length of the text, -1 when
  // it cannot be made.
  int info(ACE_TCHAR** info_string, size_t length = 0) const override;

private:
  int parse_args(int argc, ACE_TCHAR* argv[]);
};

// ACE's service-object factory pair, exported unmangled.
extern "C" STANDBY_EXPORT ACE_Service_Object*
_make_Standby_Manager_Service(ACE_Service_Object_Exterminator* gobbler);
extern "C" STANDBY_EXPORT void _gobble_Standby_Manager_Service(void* p);

#endif
