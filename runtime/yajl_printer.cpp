/*
 * Takes the text a yajl generator emits and puts it in a string or a file. yajl calls print_s(),
 * which forwards to the virtual print(); that path returns nothing, so the printers keep a failure
 * as state to be asked for later. The file printer gathers text in buf_, write_out() empties it,
 * and errno_ holds the first error until the next open().
 */
#include "runtime/yajl_printer.h"

#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>

namespace {

// Bytes kept before print() writes them out: one definition file fits.
const size_t FILE_PRINTER_BUFSIZE = 64 * 1024;

}  // namespace

YAJL_Printer::~YAJL_Printer() = default;

void YAJL_Printer::print_s(void* ctx, const char* s, size_t len) {
  if (ctx == nullptr) return;
  // Called by yajl through C frames: nothing may escape.
  try {
    static_cast<YAJL_Printer*>(ctx)->print(s, len);
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Exception in yajl printer: %C\n"), e.what()));
  } catch (...) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown exception in yajl printer\n")));
  }
}

std::string& YAJL_String_Printer::str() { return str_; }

bool YAJL_String_Printer::failed() const { return failed_; }

void YAJL_String_Printer::print(const char* s, size_t len) {
  try {
    // A failed append leaves str_ as it was, but a later, smaller one may succeed, so str_ is
    // whole only while failed() is false.
    str_.append(s, len);
  } catch (const std::bad_alloc&) {
    failed_ = true;
    errno = ENOMEM;
  }
}

YAJL_File_Printer::YAJL_File_Printer() : handle_(ACE_INVALID_HANDLE), errno_(0) {}

YAJL_File_Printer::~YAJL_File_Printer() { close(); }

int YAJL_File_Printer::open(const char* path, int flags, mode_t mode) {
  // The result of this close is dropped and errno_ is reset below, so call close() first if the
  // previous file's outcome matters.
  if (handle_ != ACE_INVALID_HANDLE) close();
  buf_.clear();
  errno_ = 0;
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  handle_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | flags, mode);
  return handle_ == ACE_INVALID_HANDLE ? -1 : 0;
}

void YAJL_File_Printer::fail(int err) {
  // 0 in errno_ means no failure, so an error that comes without a code is kept as EIO.
  if (errno_ == 0) errno_ = err != 0 ? err : EIO;
}

bool YAJL_File_Printer::failed() const { return errno_ != 0; }

ACE_HANDLE YAJL_File_Printer::handle() const { return handle_; }

int YAJL_File_Printer::write_out() {
  size_t done = 0;
  while (done < buf_.size()) {
    ssize_t n = ::write(handle_, buf_.data() + done, buf_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
      break;
    }
    // write may take less than asked: if it accepts 40000 of 65536 bytes, the next turn sends the
    // 25536 left.
    done += static_cast<size_t>(n);
  }
  // What could not be written is dropped: the file is already incomplete,
  // and the kept error says so.
  buf_.clear();
  return errno_ == 0 ? 0 : -1;
}

void YAJL_File_Printer::print(const char* s, size_t len) {
  if (handle_ == ACE_INVALID_HANDLE) {
    fail(EBADF);
    return;
  }
  if (errno_ != 0) return;
  try {
    buf_.append(s, len);
  } catch (const std::bad_alloc&) {
    fail(ENOMEM);
    return;
  }
  if (buf_.size() >= FILE_PRINTER_BUFSIZE) write_out();
}

int YAJL_File_Printer::flush() {
  if (handle_ == ACE_INVALID_HANDLE) {
    errno = EBADF;
    return -1;
  }
  if (errno_ == 0) write_out();
  if (errno_ == 0 && ::fsync(handle_) != 0 && errno != EINVAL && errno != ENOTSUP)
    fail(errno);  // EINVAL/ENOTSUP: a pipe or device that has nothing to sync
  if (errno_ != 0) {
    errno = errno_;
    return -1;
  }
  return 0;
}

int YAJL_File_Printer::close() {
  if (handle_ == ACE_INVALID_HANDLE) {
    // A print() with no file open leaves EBADF to report here, and a repeated close() reports the
    // earlier error again.
    if (errno_ != 0) {
      errno = errno_;
      return -1;
    }
    return 0;
  }
  flush();
  // Runs even when flush() failed, so the descriptor is not leaked. handle_ is cleared whatever
  // the result, because on Linux the descriptor is gone even after an error.
  if (::close(handle_) != 0) fail(errno);
  handle_ = ACE_INVALID_HANDLE;
  buf_.clear();
  if (errno_ != 0) {
    errno = errno_;
    return -1;
  }
  return 0;
}
