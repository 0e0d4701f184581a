/*
 * Compares a plug-in's compiler settings with the module's and puts a difference into words, where
 * an empty string means they match.
 */
#include "standby/standby_build.h"

#include <cstdio>

unsigned standby_module_build_flags()
{
  // The macro expands here, so the value reflects how this source was compiled, not its caller.
  return STANDBY_BUILD_FLAGS;
}

std::string standby_build_flags_text(unsigned flags)
{
  std::string text = (flags & STANDBY_BUILD_NDEBUG) != 0 ? "NDEBUG defined (assertions off)"
                                                         : "NDEBUG undefined (assertions on)";
  // Bits a later module knows and this one does not.
  const unsigned unknown = flags & ~static_cast<unsigned>(STANDBY_BUILD_NDEBUG);
  // Flags of 3 leave 2 after masking, so the text ends in "unknown settings 0x2".
  if (unknown != 0)
    {
      char buf[32];
      std::snprintf(buf, sizeof buf, ", unknown settings %#x", unknown);
      text += buf;
    }
  return text;
}

std::string standby_build_mismatch(unsigned plugin)
{
  const unsigned module = standby_module_build_flags();
  if (plugin == module)
    return std::string();
  std::string why = "it was built with " + standby_build_flags_text(plugin) + ", the module with " +
                    standby_build_flags_text(module);
  // XOR keeps the differing bits: a mismatch in unknown bits alone gets no rebuild advice.
  if (((plugin ^ module) & STANDBY_BUILD_NDEBUG) != 0)
    why += (module & STANDBY_BUILD_NDEBUG) != 0
             ? "; build the plug-in with NDEBUG defined, as the module is (CMAKE_BUILD_TYPE Release or RelWithDebInfo)"
             : "; build the plug-in without NDEBUG, as the module is (CMAKE_BUILD_TYPE Debug)";
  return why;
}
