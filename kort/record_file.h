#ifndef KORT_RECORD_FILE_H
#define KORT_RECORD_FILE_H

#include "contracts/path_conf.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kort {

// A record of type T at the start of a file of SIZE bytes in the directory
// PATH_TRAITS::prefix (a Path_Conf template), kept in memory and written
// through to the file.
//
// No mapping and no descriptor is kept between writes: a mapping per record
// capped the records at vm.max_map_count (65,530 by default), a descriptor
// per record would cap them at the descriptor limit. open() reads the
// record and keeps its descriptor for the first write (the opener's own
// stores), which lets it go; a later write opens the file again, checks it
// is still the file that was read, writes and closes.
//
// The file is the daemon's own: opened without following a symbolic link
// (made exclusively when new), and refused, with a line naming it, unless
// it is a regular file of the daemon's user with one link (without blocking on
// anything else that stands there).
//
// Names come from outside (definition ids), so only plain file names are
// used: no '/', not "." or "..", not empty.
template <class T, class PATH_TRAITS, size_t SIZE>
class Record_File
{
public:
  // What an open found: whether the file was there, and its size then (a
  // record that is there but short is damaged, not new).
  struct Found {
    bool existed = false;
    long long size = 0;
  };

  Record_File() { std::memset(static_cast<void*>(&rec_), 0, sizeof rec_); }
  ~Record_File() { release(); }
  Record_File(const Record_File&) = delete;
  Record_File& operator=(const Record_File&) = delete;

  // Reads the file `id` of the prefix directory, made (with its directory,
  // mode `mode`) when `create`; a file shorter than SIZE grows to SIZE with
  // zero bytes. The record is then get(). 0 / -1.
  int open(const char* id, bool create, mode_t mode, Found& found)
  {
    release();
    found = Found();
    if (id == nullptr || *id == '\0')
      {
        ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, id is NULL or \"\":\n%?\n")), -1);
      }
    if (!plain_name(id))
      {
        errno = EINVAL;
        ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Refused the record \"%s\": not a plain file name\n"), id), -1);
      }
    std::memset(static_cast<void*>(&rec_), 0, sizeof rec_);
    gone_ = false;
    int fd = -1;
    try
      {
        path_ = Path_Conf(PATH_TRAITS::prefix, false, id, mode).str();
        fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0)
          found.existed = true;
        else if (create && errno == ENOENT)
          {
            Path_Conf made(PATH_TRAITS::prefix, true, id, mode);
            if (made.ok())
              fd = ::open(made.str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
          }
      }
    catch (const std::exception&)
      {
        errno = ENOMEM;
      }
    if (fd < 0)
      {
        int const err = errno;
        if (err == ELOOP)
          ACE_ERROR((LM_ERROR, ACE_TEXT("Refused the record %s: it is a symbolic link\n"), path_.c_str()));
        else
          ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open %s, errno=%d, %m\n"), path_.c_str(), err));
        errno = err;
        return -1;
      }
    struct stat st;
    if (!owned(fd, st))
      return fail(fd);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (found.existed)
      found.size = static_cast<long long>(st.st_size);
    // A short file is read as far as it goes, the rest of the record zero.
    size_t const have = st.st_size < static_cast<off_t>(sizeof(T)) ? static_cast<size_t>(st.st_size) : sizeof(T);
    if (have > 0 && ::pread(fd, &rec_, have, 0) != static_cast<ssize_t>(have))
      {
        int const err = errno;
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read %s, errno=%d, %m\n"), path_.c_str(), err));
        return fail(fd);
      }
    if (!create && have < sizeof(T))
      {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read %s: %d bytes, the record needs %d\n"), path_.c_str(),
                   static_cast<int>(st.st_size), static_cast<int>(sizeof(T))));
        errno = EINVAL;
        return fail(fd);
      }
    // The block is allocated now, by a write of the last byte: a full disk
    // fails the open, not a later write of the record.
    if (create && st.st_size < static_cast<off_t>(SIZE) && ::pwrite(fd, "", 1, static_cast<off_t>(SIZE - 1)) != 1)
      {
        int const err = errno;
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to extend %s, errno=%d, %m\n"), path_.c_str(), err));
        return fail(fd);
      }
    std::memcpy(static_cast<void*>(&file_), &rec_, sizeof rec_);
    fd_ = fd;
    open_ = true;
    return 0;
  }

  // Lets the record go; what the owner changed in get() without writing it
  // is written now. 0 / -1.
  int release()
  {
    int rc = 0;
    if (open_ && std::memcmp(&rec_, &file_, sizeof rec_) != 0)
      rc = store(false);
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
    open_ = false;
    gone_ = false;
    return rc;
  }

  // The whole record as the owner holds it now, written (and with
  // `durable` flushed to the disk). Only while no other thread stores into
  // get(): the opener, before it publishes the record. 0 / -1.
  int store(bool durable)
  {
    if (!open_)
      {
        errno = EBADF;
        return -1;
      }
    std::lock_guard<std::mutex> guard(lock_);
    std::memcpy(static_cast<void*>(&file_), &rec_, sizeof rec_);
    return write_i(0, sizeof file_, durable);
  }

  // The field at `field` (inside get(), `size` bytes), which its writer has
  // just stored with a relaxed atomic store of that size, written through.
  // Its current value is read under the write lock, so that of two racing
  // writers the file ends with the later value. 0 / -1.
  int written(const void* field, size_t size)
  {
    const char* const base = reinterpret_cast<const char*>(&rec_);
    const char* const at = static_cast<const char*>(field);
    if (!open_ || at < base || at + size > base + sizeof rec_)
      {
        errno = EINVAL;
        return -1;
      }
    size_t const offset = static_cast<size_t>(at - base);
    std::lock_guard<std::mutex> guard(lock_);
    char* const to = reinterpret_cast<char*>(&file_) + offset;
    if (size == 1)
      *to = static_cast<char>(__atomic_load_n(reinterpret_cast<const uint8_t*>(at), __ATOMIC_RELAXED));
    else if (size == 2)
      {
        uint16_t v = __atomic_load_n(reinterpret_cast<const uint16_t*>(at), __ATOMIC_RELAXED);
        std::memcpy(to, &v, size);
      }
    else if (size == 4)
      {
        uint32_t v = __atomic_load_n(reinterpret_cast<const uint32_t*>(at), __ATOMIC_RELAXED);
        std::memcpy(to, &v, size);
      }
    else if (size == 8)
      {
        uint64_t v = __atomic_load_n(reinterpret_cast<const uint64_t*>(at), __ATOMIC_RELAXED);
        std::memcpy(to, &v, size);
      }
    else
      std::memcpy(to, at, size);
    return write_i(offset, size, false);
  }

  // The record as last written, flushed to the disk (fdatasync). 0 / -1.
  int sync()
  {
    if (!open_)
      {
        errno = EBADF;
        return -1;
      }
    std::lock_guard<std::mutex> guard(lock_);
    return write_i(0, sizeof file_, true);
  }

  // Deletes the file; the record stays readable in memory, and no later
  // write reaches that path again (not even a file made there since); a
  // file already gone counts as deleted (-1, ENOENT). 0 / -1.
  int unlink()
  {
    if (!open_)
      {
        errno = EBADF;
        return -1;
      }
    std::lock_guard<std::mutex> guard(lock_);
    int const rc = ::unlink(path_.c_str());
    int const err = errno;
    if (rc == 0 || err == ENOENT)
      {
        gone_ = true;
        if (fd_ >= 0)
          ::close(fd_);
        fd_ = -1;
      }
    errno = err;
    return rc;
  }

  // The path of the file last opened (empty before the first open).
  const char* filename() const { return path_.c_str(); }

  // The record in memory; null when none is open.
  T* get() const { return open_ ? const_cast<T*>(&rec_) : nullptr; }
  T* operator->() const { return get(); }
  explicit operator bool() const { return open_; }

  // True for a name that stays inside its directory.
  static bool plain_name(const char* name)
  {
    return name != nullptr && *name != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0
           && std::strchr(name, '/') == nullptr;
  }

private:
  int fail(int fd)
  {
    int const err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }

  // The descriptor's file is a regular file of this process's user with one
  // link; otherwise a line says why it is refused.
  bool owned(int fd, struct stat& st) const
  {
    if (::fstat(fd, &st) != 0)
      {
        int const err = errno;
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to stat %s, errno=%d, %m\n"), path_.c_str(), err));
        errno = err;
        return false;
      }
    if (!S_ISREG(st.st_mode))
      ACE_ERROR((LM_ERROR, ACE_TEXT("Refused the record %s: not a regular file\n"), path_.c_str()));
    else if (st.st_uid != ::geteuid())
      ACE_ERROR((LM_ERROR, ACE_TEXT("Refused the record %s: owned by user %u, not the daemon's user %u\n"),
                 path_.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid())));
    else if (st.st_nlink != 1)
      ACE_ERROR((LM_ERROR, ACE_TEXT("Refused the record %s: it has %u links, not one\n"), path_.c_str(),
                 static_cast<unsigned>(st.st_nlink)));
    else
      return true;
    errno = EPERM;
    return false;
  }

  // Writes file_ from `offset`, through the descriptor of the open or a new
  // one on the same file. A file deleted since (the standby is being
  // removed) is no error for a plain write: the record has gone with it.
  // Under lock_.
  int write_i(size_t offset, size_t size, bool durable)
  {
    if (gone_)
      {
        if (!durable)
          return 0;
        errno = ENOENT;
        return -1;
      }
    int fd = fd_;
    fd_ = -1;
    if (fd < 0)
      {
        fd = ::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
          {
            int const err = errno;
            if (err == ENOENT && !durable)
              return 0;
            ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open %s, errno=%d, %m\n"), path_.c_str(), err));
            errno = err;
            return -1;
          }
        struct stat st;
        if (::fstat(fd, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_)
          {
            ACE_ERROR((LM_ERROR, ACE_TEXT("Refused the record %s: it is no longer the file that was read\n"),
                       path_.c_str()));
            ::close(fd);
            errno = EPERM;
            return -1;
          }
      }
    int rc = 0;
    if (::pwrite(fd, reinterpret_cast<const char*>(&file_) + offset, size, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(size))
      {
        int const err = errno;
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write %s, errno=%d, %m\n"), path_.c_str(), err));
        errno = err != 0 ? err : EIO;
        rc = -1;
      }
    else if (durable && ::fdatasync(fd) != 0)
      rc = -1;
    int const err = errno;
    ::close(fd);
    errno = err;
    return rc;
  }

  T rec_;                // the live record, as its users read and store it
  T file_;               // what the file holds, under lock_
  std::mutex lock_;      // one write at a time; a leaf
  std::string path_;     // of the file last opened
  dev_t dev_ = 0;        // the file that was read: later writes go to it only
  ino_t ino_ = 0;
  int fd_ = -1;          // the open's descriptor, until the first write
  bool open_ = false;
  bool gone_ = false;    // unlink()ed: nothing more is written
};

}  // namespace kort

#endif
