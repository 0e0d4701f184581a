#ifndef STANDBY_STANDBY_ACTIVITY_H
#define STANDBY_STANDBY_ACTIVITY_H

#include "contracts/job.h"
#include "standby/standby_export.h"

#include <ace/Basic_Types.h>

#include <cstddef>
#include <ctime>

// The state a standby restores when it is constructed again.
enum Init_State : ACE_INT32 {
  STATE_IDLE = 0,
  STATE_ACTIVATED = 1,
  STATE_ERROR = 2
};

// The role a database resource plays in its standby pair.
enum Role : ACE_INT32 {
  Role_None = 0,
  Role_Primary = 1,
  Role_Standby = 2,
  Role_Error = 3,
  Role_Offline = 4
};

// Role names indexed by Role; index only with a value known to be in 0..4.
STANDBY_EXPORT extern const char* const ROLE_DESC[5];

// The name of `role`, or "Unknown" for a value outside the enumeration
// (records are files: any value may be found in them).
STANDBY_EXPORT const char* role_desc(ACE_INT32 role);

// Bits of Standby_Activity::flags.
enum Record_Flag : ACE_UINT16 {
  // flags and action are kept: a record written before they existed holds
  // zero in both (the bytes were padding), and its copy is judged from the
  // rest of the record.
  RECORD_FLAGS_KEPT = 0x0001,
  // The standby copy exists: set and flushed when an action that makes or
  // needs it succeeded, cleared only by a successful removal. A create is
  // refused while it is set.
  RECORD_COPY_EXISTS = 0x0002
};

// The activity record: a file format, 96 bytes in native byte order and
// natural alignment (64-bit little-endian hosts). Held in memory by its
// standby (Standby_Activity_Handle); every record_store is written through.
struct Standby_Activity {
  ACE_UINT32 version;        // 0 in a new file, 1 once a standby initialised it
  unsigned char id[16];      // UUID renewed each time a standby opens the record
  unsigned char def_id[16];  // the definition's id in binary form
  unsigned char uid[16];     // the definition's uid in binary form
  // The 4 bytes before start_time were padding, zero and never written:
  // records of before read as "flags not kept".
  ACE_UINT16 flags;          // Record_Flag bits
  ACE_INT16 action;          // Standby::Action_Type of the current or last action thread
  time_t start_time;         // when the current or last action started
  time_t last_run_time;      // when a sync was last requested; 0 = none since opened
  Job_Definition_Type type;  // not used by the module
  Job_State state;           // state of the current or last job
  Init_State init_state;     // state to restore at the next start
  Role source;               // role of the definition's source resource
  Role target;               // role of the definition's target resource
  ACE_INT32 progress;        // percent done of the running action, 0..99
};

// The record is a file format: its layout must not move with the compiler.
static_assert(sizeof(time_t) == 8, "64-bit time_t expected");
static_assert(sizeof(Standby_Activity) == 96, "activity record is 96 bytes");
static_assert(offsetof(Standby_Activity, version) == 0, "version at 0");
static_assert(offsetof(Standby_Activity, id) == 4, "id at 4");
static_assert(offsetof(Standby_Activity, def_id) == 20, "def_id at 20");
static_assert(offsetof(Standby_Activity, uid) == 36, "uid at 36");
static_assert(offsetof(Standby_Activity, flags) == 52, "flags at 52");
static_assert(offsetof(Standby_Activity, action) == 54, "action at 54");
static_assert(offsetof(Standby_Activity, start_time) == 56, "start_time at 56");
static_assert(offsetof(Standby_Activity, last_run_time) == 64, "last_run_time at 64");
static_assert(offsetof(Standby_Activity, type) == 72, "type at 72");
static_assert(offsetof(Standby_Activity, state) == 76, "state at 76");
static_assert(offsetof(Standby_Activity, init_state) == 80, "init_state at 80");
static_assert(offsetof(Standby_Activity, source) == 84, "source at 84");
static_assert(offsetof(Standby_Activity, target) == 88, "target at 88");
static_assert(offsetof(Standby_Activity, progress) == 92, "progress at 92");

// Directory of the activity record files (a Path_Conf template).
struct STANDBY_EXPORT Standby_Activity_Path_Conf {
  static const char* const prefix;
};

// Writes the field just stored at `field` through to its record's file
// when it lies inside an open activity record; nothing otherwise.
STANDBY_EXPORT void record_written(const void* field, size_t size);

// Record fields are read without the standby's lock (the status object, the
// scheduler) while an action writes them: every access is a single relaxed
// atomic one, so a reader sees the old or the new value, never a torn one.
// A store reaches the record's file before it returns.
template <class T>
inline T record_load(const T& field)
{
  T v;
  __atomic_load(&field, &v, __ATOMIC_RELAXED);
  return v;
}

template <class T>
inline void record_store(T& field, T v)
{
  __atomic_store(&field, &v, __ATOMIC_RELAXED);
  record_written(&field, sizeof(T));
}

#endif
