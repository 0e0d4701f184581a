#ifndef STANDBY_STANDBY_BUILD_H
#define STANDBY_STANDBY_BUILD_H

#include "standby/standby_export.h"

#include <string>

// Compiler settings that change what the module's public headers mean, one
// bit each. A plug-in must be built with the module's.
//
// NDEBUG: Boost.Statechart, under standby/standby.h and standby_state.h,
// makes `result` (what every reaction returns, Standby_State_Init::react
// among them) a plain enumeration with NDEBUG and, without it, a class
// with a checking destructor, which is returned through memory instead of
// a register; its per-type identity records change size too. Code built
// one way that calls or shares these with code built the other way is
// undefined behaviour: it may work, or crash far from the cause.
enum Standby_Build_Flag : unsigned {
  STANDBY_BUILD_NDEBUG = 1u
};

// The settings of the code that expands it. A macro on purpose: where a
// plug-in's code expands it, it says how the plug-in was compiled.
#ifdef NDEBUG
#define STANDBY_BUILD_FLAGS (0u | STANDBY_BUILD_NDEBUG)
#else
#define STANDBY_BUILD_FLAGS 0u
#endif

// STANDBY_BUILD_FLAGS as the module itself was compiled.
STANDBY_EXPORT unsigned standby_module_build_flags();

// The settings in words: "NDEBUG defined (assertions off)".
STANDBY_EXPORT std::string standby_build_flags_text(unsigned flags);

// Empty when code built with `plugin` may be loaded into this module;
// otherwise why not, naming the plug-in's settings and the module's.
STANDBY_EXPORT std::string standby_build_mismatch(unsigned plugin);

#endif
