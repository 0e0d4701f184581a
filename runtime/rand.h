#ifndef RUNTIME_RAND_H
#define RUNTIME_RAND_H

#include "runtime/runtime_export.h"

namespace kort {

// A uniform pseudo-random int in [0, INT_MAX]; safe to call from any thread.
RUNTIME_EXPORT int rand();

}  // namespace kort

#endif
