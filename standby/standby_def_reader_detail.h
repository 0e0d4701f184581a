#ifndef STANDBY_STANDBY_DEF_READER_DETAIL_H
#define STANDBY_STANDBY_DEF_READER_DETAIL_H

#include "standby/standby_def_reader.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <string>

// What the definition reader's files share: the document's keys as it
// matches them (which object a value is in, which field of the record its
// key names), and the guard its hooks run in. Inline: they run for every key
// and value of every definition read at start-up.
namespace standby_def_reader_detail {

// Objects whose members the record takes, by the path that leads to them.
enum Context { CTX_OTHER, CTX_TOP, CTX_SOURCE, CTX_TARGET, CTX_SCHEDULE, CTX_OPTIONS };

// The record's fields, by the context and key of the value.
enum Field {
  F_NONE,
  F_ID, F_AGENT, F_UID, F_USERNAME, F_NAME, F_CREATION_TIME, F_ENTRIES, F_REVISION, F_ENABLED,
  F_R_HOST_ID, F_R_ADDRESS, F_R_ID, F_R_NAME, F_R_INSTANCE_UUID, F_R_DATA_DIR,
  F_S_TYPE, F_S_START, F_S_END, F_S_INTERVAL,
};

// Equality with a literal of known length: compilers turn this memcmp into a
// few loads, where a table of names costs a library call per row.
#define KEY_IS(key, lit) (std::memcmp((key), lit, sizeof lit - 1) == 0)

// Keys by length first: one or two comparisons per key.
inline Field top_field(const char* k, size_t len)
{
  switch (len) {
  case 2: return KEY_IS(k, "id") ? F_ID : F_NONE;
  case 3: return KEY_IS(k, "uid") ? F_UID : F_NONE;
  case 4: return KEY_IS(k, "name") ? F_NAME : F_NONE;
  case 5: return KEY_IS(k, "agent") ? F_AGENT : F_NONE;
  case 7: return KEY_IS(k, "entries") ? F_ENTRIES : KEY_IS(k, "enabled") ? F_ENABLED : F_NONE;
  case 8: return KEY_IS(k, "username") ? F_USERNAME : KEY_IS(k, "revision") ? F_REVISION : F_NONE;
  case 13: return KEY_IS(k, "creation_time") ? F_CREATION_TIME : F_NONE;
  default: return F_NONE;
  }
}

inline Field resource_field(const char* k, size_t len)
{
  switch (len) {
  case 2: return KEY_IS(k, "id") ? F_R_ID : F_NONE;
  case 4: return KEY_IS(k, "name") ? F_R_NAME : F_NONE;
  case 7: return KEY_IS(k, "host_id") ? F_R_HOST_ID : KEY_IS(k, "address") ? F_R_ADDRESS : F_NONE;
  case 8: return KEY_IS(k, "data_dir") ? F_R_DATA_DIR : F_NONE;
  case 13: return KEY_IS(k, "instance_uuid") ? F_R_INSTANCE_UUID : F_NONE;
  default: return F_NONE;
  }
}

inline Field schedule_field(const char* k, size_t len)
{
  switch (len) {
  case 3: return KEY_IS(k, "end") ? F_S_END : F_NONE;
  case 4: return KEY_IS(k, "type") ? F_S_TYPE : F_NONE;
  case 5: return KEY_IS(k, "start") ? F_S_START : F_NONE;
  case 8: return KEY_IS(k, "interval") ? F_S_INTERVAL : F_NONE;
  default: return F_NONE;
  }
}

#undef KEY_IS

// Runs a hook body; an allocation failure cancels the parse with ENOMEM
// instead of unwinding into yajl.
template <typename F>
bool guarded(F&& body)
{
  try {
    return body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (const std::exception&) {
    errno = EINVAL;
  }
  return false;
}

// For log lines only: a key or value as a C string.
inline std::string printable(const char* text, size_t len)
{
  try {
    return std::string(text, len);
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

}  // namespace standby_def_reader_detail

// Options mode at the top level means the "options" key was just read: a
// value other than an object is ignored like any key holding the wrong kind,
// rather than capturing the top-level values and schedule members after it.
inline void Standby_Def_Reader::leave_options_without_object()
{
  if (_is_options && _level == 1)
    _is_options = false;
}


#endif
