#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H
#define TESTS_FUZZ_FUZZ_SUPPORT_H

#include "contracts/clock.h"
#include "runtime/yajl_printer.h"
#include "standby/standby_def.h"
#include "standby/standby_def_reader.h"

#include <ace/Log_Msg.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Shared by the fuzz targets: quiet logging (every refused input logs, and
// writing that out would be most of the run) and a fixed clock, so that two
// reads of one document give the same creation time.
inline void fuzz_setup()
{
  ACE_LOG_MSG->clr_flags(ACE_Log_Msg::STDERR | ACE_Log_Msg::OSTREAM | ACE_Log_Msg::MSG_CALLBACK);
  ACE_LOG_MSG->set_flags(ACE_Log_Msg::SILENT);
  ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
  static Manual_Clock clock(1700000000);
  Clock::install(&clock);
}

// The text the writer makes of def.
inline std::string fuzz_written(const Standby_Def& def)
{
  YAJL_String_Printer printer;
  if (!def.write(printer)) {
    std::fprintf(stderr, "definition could not be written\n");
    std::abort();
  }
  return printer.str();
}

// The definition the reader makes of text, fed at once; null when refused.
inline Standby_Def_var fuzz_read(const char* text, size_t len)
{
  Standby_Def_Reader reader;
  if (!reader.open() || !reader.read(text, len) || !reader.read(nullptr, 0))
    return Standby_Def_var();
  return reader.get();
}

// What the writer makes of an accepted definition must read back, and give
// the same text when written again.
inline void fuzz_check_round_trip(const Standby_Def& def)
{
  const std::string first = fuzz_written(def);
  Standby_Def_var again = fuzz_read(first.data(), first.size());
  if (!again) {
    std::fprintf(stderr, "written definition does not read back:\n%s\n", first.c_str());
    std::abort();
  }
  const std::string second = fuzz_written(*again);
  if (second != first) {
    std::fprintf(stderr, "definition changed on its way back:\n%s\n---\n%s\n", first.c_str(), second.c_str());
    std::abort();
  }
}

#endif
