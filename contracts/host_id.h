#ifndef CONTRACTS_HOST_ID_H
#define CONTRACTS_HOST_ID_H

#include "contracts/contracts_export.h"

// This host's identifier, as Host_Settings holds it.
class CONTRACTS_EXPORT Host_ID {
public:
  static Host_ID* instance();
  // Valid until the calling thread next calls c_str() (per-thread copy, so a
  // change of Host_Settings never frees text another thread still reads).
  const char* c_str() const;

private:
  Host_ID() = default;
};

#endif
