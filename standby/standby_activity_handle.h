#ifndef STANDBY_STANDBY_ACTIVITY_HANDLE_H
#define STANDBY_STANDBY_ACTIVITY_HANDLE_H

#include "kort/record_file.h"
#include "standby/standby_activity.h"
#include "standby/standby_export.h"

#include <sys/types.h>

// A standby's activity record: the record in the first 96 bytes of its
// 4096-byte file (the rest zero), held in memory and written through.
//
// While open, the record is known by its address, so that every
// record_store into it (the module's and the plug-ins') writes that field
// to the file before it returns: a reader of the file sees each value as
// soon as it is stored, as it did when the record was a shared mapping.
// sync() makes the record durable where it must be (a new record, a role
// change, a completion before it is reported).
class STANDBY_EXPORT Standby_Activity_Handle {
public:
  typedef kort::Record_File<Standby_Activity, Standby_Activity_Path_Conf, 4096> File;
  typedef File::Found Found;

  Standby_Activity_Handle() = default;
  ~Standby_Activity_Handle();   // close()
  Standby_Activity_Handle(const Standby_Activity_Handle&) = delete;
  Standby_Activity_Handle& operator=(const Standby_Activity_Handle&) = delete;

  // Reads the record of `id`, made (its directory with `mode`) when
  // `create`; found tells what was there. 0 / -1.
  int open(const char* id, bool create, mode_t mode, Found& found);
  int open(const char* id, bool create, mode_t mode);

  // The whole record as the opener left it, written; with `durable`
  // flushed. Before the record is published to other threads. 0 / -1.
  int store(bool durable);

  // The record as written, flushed to the disk. 0 / -1.
  int sync();

  // Deletes the file; nothing is written to its path after. 0 / -1.
  int unlink() { return _file.unlink(); }

  // Lets the record go (no store reaches the file after it). 0 / -1.
  int close();

  const char* filename() const { return _file.filename(); }
  Standby_Activity* get() const { return _file.get(); }
  Standby_Activity* operator->() const { return _file.get(); }
  explicit operator bool() const { return static_cast<bool>(_file); }

private:
  File _file;
};

#endif
