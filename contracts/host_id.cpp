/*
 * Serves the host identifier kept in Host_Settings as a C string.
 */
#include "contracts/host_id.h"

#include "contracts/host_settings.h"

#include <string>

Host_ID* Host_ID::instance()
{
  static Host_ID id;
  return &id;
}

const char* Host_ID::c_str() const
{
  thread_local std::string copy;
  copy = Host_Settings::instance()->host_id();
  return copy.c_str();
}
