#ifndef RUNTIME_YAJL_PRINTER_H
#define RUNTIME_YAJL_PRINTER_H

#include "runtime/runtime_export.h"

#include <ace/os_include/sys/os_types.h>

#include <cstddef>
#include <string>

// Destination of a yajl generator's output (yajl_gen_print_callback).
class RUNTIME_EXPORT YAJL_Printer {
public:
  YAJL_Printer() = default;
  YAJL_Printer(const YAJL_Printer&) = delete;
  YAJL_Printer& operator=(const YAJL_Printer&) = delete;
  virtual ~YAJL_Printer();

  virtual void print(const char* s, size_t len) = 0;

  // The print callback to give yajl, with the printer as its context. It
  // keeps exceptions out of yajl's C frames.
  static void print_s(void* ctx, const char* s, size_t len);
};

// Collects the output in a string.
class RUNTIME_EXPORT YAJL_String_Printer : public YAJL_Printer {
public:
  YAJL_String_Printer() = default;

  std::string& str();
  bool failed() const;  // true once an append ran out of memory
  void print(const char* s, size_t len) override;

private:
  std::string str_;
  bool failed_ = false;
};

// Writes the output to a file through a buffer. A write error is kept and
// reported by flush() and close(), so a writer learns that its file is
// incomplete even though print() cannot fail.
class RUNTIME_EXPORT YAJL_File_Printer : public YAJL_Printer {
public:
  YAJL_File_Printer();
  ~YAJL_File_Printer() override;  // closes; the result is lost, call close() to see it

  // Opens path with O_WRONLY|O_CREAT|O_TRUNC|flags and mode (for a new file).
  // 0, or -1 with errno set. An open printer is closed first.
  int open(const char* path, int flags, mode_t mode);
  // Writes the buffered bytes and syncs the file to disk. 0, or -1 with
  // errno set (also when an earlier write failed). Files that cannot be
  // synced (pipes, character devices) are not counted as failures.
  int flush();
  // flush(), then closes. 0 only when every write, the sync and the close
  // succeeded; -1 otherwise with errno of the first failure.
  int close();

  bool failed() const;
  ACE_HANDLE handle() const;
  void print(const char* s, size_t len) override;

private:
  int write_out();
  void fail(int err);

  ACE_HANDLE handle_;
  std::string buf_;
  int errno_;  // first failure; 0 while none
};

#endif
