/*
 * Packs six alert fields into one 64-bit code and turns names into the numbers that fill its type
 * and module fields. Lookups compare length and bytes exactly, so case matters, and an unmatched
 * name gives 0 rather than an error.
 */
#include "contracts/error_id.h"

#include <cstring>

namespace {

const ACE_UINT64 CODE_MASK = 0xFFFFFULL;
const ACE_UINT64 MSG_TYPE_MASK = 0xFF00000ULL;
const ACE_UINT64 MODULE_MASK = 0xFF0000000ULL;
const ACE_UINT64 FACILITY_MASK = 0xFF000000000ULL;
const ACE_UINT64 FLAGS_MASK = 0x100000000000ULL;
const ACE_UINT64 LEVEL_MASK = 0xF000000000000000ULL;

bool name_is(const char* name, size_t len, const char* want)
{
  const size_t n = std::strlen(want);
  return len == n && std::memcmp(name, want, n) == 0;
}

size_t length_of(const char* name, size_t len) { return len != 0 ? len : std::strlen(name); }

}  // namespace

// The in-class initialiser is only a declaration; this definition gives the constant storage,
// which binding it to a reference needs.
const ACE_UINT64 Error_ID::FLAG_COMMON;

Error_ID::Error_ID(ACE_UINT64 level, ACE_UINT64 facility, ACE_UINT64 module, ACE_UINT64 msg_type,
                   ACE_UINT64 code, ACE_UINT64 flags)
    : level_(level), facility_(facility), module_(module), msg_type_(msg_type), code_(code),
      flags_(flags)
{
}

ACE_UINT64 Error_ID::error() const
{
  // Each shifted field is masked afterwards, so an oversized value loses its high bits instead of
  // spilling into its neighbour. Level 7, facility 6, module 1, type 3, code 5 with FLAG_COMMON
  // gives 0x7000106010300005.
  return ((code_ << 0) & CODE_MASK) | ((msg_type_ << 20) & MSG_TYPE_MASK) |
         ((module_ << 28) & MODULE_MASK) | ((facility_ << 36) & FACILITY_MASK) |
         (flags_ & FLAGS_MASK) | ((level_ << 60) & LEVEL_MASK);
}

ACE_UINT64 Error_ID::name_to_msg_type(const char* name, size_t len)
{
  if (name == nullptr)
    return 0;
  len = length_of(name, len);
  if (name_is(name, len, "standby"))
    return MT_STANDBY;
  return 0;
}

ACE_UINT64 Module::name_to_module(ACE_UINT64 facility, const char* name, size_t len)
{
  // The name is a slice of a longer text: never look past len.
  if (name == nullptr || len == 0 || facility != Error_ID::FL_STANDBY)
    return ST_UNKNOWN;
  if (name_is(name, len, "oracle"))
    return ST_ORACLE;
  if (name_is(name, len, "mssql"))
    return ST_MSSQL;
  if (name_is(name, len, "mysql"))
    return ST_MYSQL;
  if (name_is(name, len, "pgsql"))
    return ST_PGSQL;
  return ST_UNKNOWN;
}
