// The definition reader fed whole documents: any text either is refused or
// gives a definition whose written form reads back to itself.

#include "tests/fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Standby_Def_var def = fuzz_read(reinterpret_cast<const char*>(data), size);
  if (def)
    fuzz_check_round_trip(*def);
  return 0;
}
