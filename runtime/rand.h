#ifndef CONTRACTS_RAND_H
#define CONTRACTS_RAND_H

#include "contracts/contracts_export.h"

namespace kort {

// A uniform pseudo-random int in [0, INT_MAX]; safe to call from any thread.
CONTRACTS_EXPORT int rand();

}  // namespace kort

#endif
