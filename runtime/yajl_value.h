#ifndef RUNTIME_YAJL_VALUE_H
#define RUNTIME_YAJL_VALUE_H

#include "runtime/runtime_export.h"

#include <nlohmann/json_fwd.hpp>
#include <yajl/yajl_gen.h>

// Emits the whole value v through g. Signed and unsigned integers keep their
// exact digits; doubles are written as the shortest text that reads back to
// the same double, always with a '.' or an exponent so a reader sees a real
// again; non-finite doubles (which JSON cannot carry) as null; object members
// in the value's own order; binary values as an array of byte values.
// Returns the first failing generator status, yajl_gen_status_ok otherwise.
RUNTIME_EXPORT yajl_gen_status yajl_gen_value(yajl_gen g, const nlohmann::json& v);

#endif
