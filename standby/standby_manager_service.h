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

private:
  int parse_args(int argc, ACE_TCHAR* argv[]);
};

// ACE's service-object factory pair, exported unmangled.
extern "C" STANDBY_EXPORT ACE_Service_Object*
_make_Standby_Manager_Service(ACE_Service_Object_Exterminator* gobbler);
extern "C" STANDBY_EXPORT void _gobble_Standby_Manager_Service(void* p);

#endif
