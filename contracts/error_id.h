#ifndef CONTRACTS_ERROR_ID_H
#define CONTRACTS_ERROR_ID_H

#include "contracts/contracts_export.h"

#include <ace/Basic_Types.h>

#include <cstddef>

// 64-bit alert code: code bits 0-19, message type 20-27, module 28-35,
// facility 36-43, flags in place (FLAG_COMMON = bit 44), 45-59 reserved
// (zero), level 60-63.
class CONTRACTS_EXPORT Error_ID {
public:
  enum Level {
    LV_UNKNOWN = 0, LV_TRACE = 1, LV_DEBUG = 2, LV_INFO = 3, LV_NOTICE = 4, LV_WARNING = 5,
    LV_ERROR = 7, LV_CRITICAL = 8, LV_ALERT = 9, LV_EMERGENCY = 10, LV_TOP = 11
  };
  enum Facility { FL_STANDBY = 6 };
  enum Msg_Type { MT_STANDBY = 3 };
  static const ACE_UINT64 FLAG_COMMON = 0x100000000000ULL;

  Error_ID(ACE_UINT64 level, ACE_UINT64 facility, ACE_UINT64 module, ACE_UINT64 msg_type,
           ACE_UINT64 code, ACE_UINT64 flags);

  ACE_UINT64 error() const;
  // Message type by name; len 0 means NUL-terminated. 0 for unknown names.
  static ACE_UINT64 name_to_msg_type(const char* name, size_t len);

  ACE_UINT64 level_, facility_, module_, msg_type_, code_, flags_;
};

struct CONTRACTS_EXPORT Module {
  enum Standby { ST_UNKNOWN = 0, ST_ORACLE = 1, ST_MSSQL = 2, ST_MYSQL = 3, ST_PGSQL = 4 };
  // Module number of a name (pointer and length, not terminated) within a
  // facility; 0 (unknown) for unknown or empty names.
  static ACE_UINT64 name_to_module(ACE_UINT64 facility, const char* name, size_t len);
};

#endif
