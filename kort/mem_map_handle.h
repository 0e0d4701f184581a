#ifndef KORT_MEM_MAP_HANDLE_H
#define KORT_MEM_MAP_HANDLE_H

#include "contracts/path_conf.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kort {

// A record of type T kept in a shared, read-write memory-mapped file of SIZE
// bytes in the directory PATH_TRAITS::prefix (a Path_Conf template).
//
// The descriptor is closed as soon as the mapping is in place: a mapping
// outlives its descriptor, and one descriptor per record would cap the
// number of records at the process's descriptor limit.
//
// The mapping is made with mmap itself rather than ACE_Mem_Map, which keeps
// a 4 KiB path buffer inline: with one handle per standby that buffer was
// more than half of a standby's memory.
//
// Names come from outside (definition ids), so only plain file names are
// used: no '/', not "." or "..", not empty.
template <class T, class PATH_TRAITS, size_t SIZE>
class Mem_Map_Handle
{
public:
  // What an open found before it mapped the file: whether the file was
  // there, and its size then (a record that is there but short is damaged,
  // not new).
  struct Found {
    bool existed = false;
    long long size = 0;
  };

  Mem_Map_Handle() = default;
  ~Mem_Map_Handle() { close(); }
  Mem_Map_Handle(const Mem_Map_Handle&) = delete;
  Mem_Map_Handle& operator=(const Mem_Map_Handle&) = delete;

  // The file `id` in the prefix directory, read-write, created (with its
  // directory, mode `mode`) when `create`. 0 / -1.
  int open(const char* id, bool create, bool cloexec, mode_t mode)
  {
    return open_i(id, false, nullptr, flags_of(create, cloexec), mode, nullptr);
  }

  // The same, telling what was there before in `found`.
  int open(const char* id, bool create, bool cloexec, mode_t mode, Found& found)
  {
    return open_i(id, false, nullptr, flags_of(create, cloexec), mode, &found);
  }

  // The file `basename` in the subdirectory `id` of the prefix directory.
  int open(const char* id, const char* basename, bool create, bool cloexec, mode_t mode)
  {
    return open_i(id, true, basename, flags_of(create, cloexec), mode, nullptr);
  }

  // As above with explicit open flags; O_CREAT also creates the directory.
  int open(const char* id, int flags, mode_t mode) { return open_i(id, false, nullptr, flags, mode, nullptr); }

  int open(const char* id, const char* basename, int flags, mode_t mode)
  {
    return open_i(id, true, basename, flags, mode, nullptr);
  }

  // Unmaps the file (its descriptor is already closed). 0 / -1.
  int close()
  {
    if (addr_ == MAP_FAILED)
      return 0;
    int const rc = ::munmap(addr_, length_);
    addr_ = MAP_FAILED;
    length_ = 0;
    return rc;
  }

  // Writes the whole mapping back to the file and waits for it. 0 / -1.
  int sync()
  {
    if (!*this)
      {
        errno = EBADF;
        return -1;
      }
    return ::msync(addr_, length_, MS_SYNC);
  }

  // Deletes the mapped file: truncated to 0 bytes, unmapped, unlinked.
  // The mapping goes first, so that nothing in this process can touch pages
  // whose backing store has gone (SIGBUS). Only a mapped file is removed:
  // after a failed open the remembered path is not ours to delete.
  int remove()
  {
    if (!*this)
      {
        errno = EBADF;
        return -1;
      }
    close();
    const char* path = path_.c_str();
    if (::truncate(path, 0) == -1)
      {
        int const err = errno;
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to truncate %s, errno=%d, %m\n"), path, err));
      }
    if (::unlink(path) == -1)
      {
        int const err = errno;
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove %s, errno=%d, %m\n"), path, err));
        errno = err;
        return -1;
      }
    return 0;
  }

  // Deletes the mapped file but keeps the mapping: the pages of an unlinked
  // file stay valid until close(), so a user still writing the record never
  // faults. Only a mapped file is unlinked. 0 / -1.
  int unlink()
  {
    if (!*this)
      {
        errno = EBADF;
        return -1;
      }
    if (::unlink(path_.c_str()) == -1)
      {
        int const err = errno;
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove %s, errno=%d, %m\n"), path_.c_str(), err));
        errno = err;
        return -1;
      }
    return 0;
  }

  // The path of the file last opened (empty before the first open).
  const char* filename() const { return path_.c_str(); }

  // The mapped record; MAP_FAILED as a pointer when nothing is mapped.
  T* operator->() const { return static_cast<T*>(addr_); }

  // The mapped record, or null when nothing is mapped.
  T* get() const { return *this ? static_cast<T*>(addr_) : nullptr; }

  explicit operator bool() const { return addr_ != MAP_FAILED && addr_ != nullptr; }

  // True for a name that stays inside its directory.
  static bool plain_name(const char* name)
  {
    return name != nullptr && *name != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0
           && std::strchr(name, '/') == nullptr;
  }

private:
  static int flags_of(bool create, bool cloexec)
  {
    return O_RDWR | (create ? O_CREAT : 0) | (cloexec ? O_CLOEXEC : 0);
  }

  static int refuse(const char* name)
  {
    errno = EINVAL;
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Refused to memory map \"%s\": not a plain file name\n"), name), -1);
  }

  // basename: null for the file `id` of the prefix directory itself.
  static Path_Conf path_of(const char* id, const char* basename, bool create, mode_t mode)
  {
    return basename != nullptr ? Path_Conf(PATH_TRAITS::prefix, id, create, basename, mode)
                               : Path_Conf(PATH_TRAITS::prefix, create, id, mode);
  }

  // sub: the forms with a basename, which must then name a file.
  int open_i(const char* id, bool sub, const char* basename, int flags, mode_t mode, Found* found)
  {
    if (id == nullptr || *id == '\0')
      {
        ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, id is NULL or \"\":\n%?\n")), -1);
      }
    if (sub && (basename == nullptr || *basename == '\0'))
      {
        ACE_ERROR_RETURN((LM_EMERGENCY, ACE_TEXT("Unexpected error in %N:%l, basename is NULL or \"\":\n%?\n")), -1);
      }
    if (!plain_name(id))
      return refuse(id);
    if (sub && !plain_name(basename))
      return refuse(basename);
    Found seen;
    int const rc = map_i(id, basename, flags, mode, seen);
    if (found != nullptr)
      *found = seen;
    return rc;
  }

  // Maps the file: SIZE bytes when creating (a shorter file grows with zero
  // bytes), the whole file otherwise; then drops the descriptor. An
  // existing file, the usual case, costs one open: the directory is made
  // only when the file is missing. Close-on-exec is set by the open itself,
  // so no fork elsewhere inherits the descriptor in between.
  int map_i(const char* id, const char* basename, int flags, mode_t mode, Found& seen)
  {
    close();
    int prot = PROT_READ;
    if ((flags & O_ACCMODE) == O_RDWR)
      prot = PROT_READ | PROT_WRITE;
    else if ((flags & O_ACCMODE) == O_WRONLY)
      prot = PROT_WRITE;
    bool const create = (flags & O_CREAT) != 0;
    int fd = -1;
    try
      {
        path_ = path_of(id, basename, false, mode).str();
        fd = ::open(path_.c_str(), flags & ~O_CREAT, 0640);
        if (fd >= 0)
          seen.existed = true;
        else if (create && errno == ENOENT)
          {
            Path_Conf made = path_of(id, basename, true, mode);
            if (made.ok())
              fd = ::open(made.str(), flags, 0640);
          }
      }
    catch (const std::exception&)
      {
        errno = ENOMEM;
      }
    if (fd >= 0)
      {
        struct stat st;
        if (::fstat(fd, &st) == 0)
          {
            if (seen.existed)
              seen.size = static_cast<long long>(st.st_size);
            size_t const length = create ? SIZE : static_cast<size_t>(st.st_size);
            // A file too short for the record would fault on first access.
            // A shorter file grows to SIZE by a write of its last byte, which
            // allocates the block now: a full disk fails the open, not a later
            // store into the page (SIGBUS).
            if (length < sizeof(T))
              errno = EINVAL;
            else if (!create || st.st_size >= static_cast<off_t>(SIZE) ||
                     ::pwrite(fd, "", 1, static_cast<off_t>(SIZE - 1)) == 1)
              {
                void* const addr = ::mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
                if (addr != MAP_FAILED)
                  {
                    addr_ = addr;
                    length_ = length;
                  }
              }
          }
        int const err = errno;
        ::close(fd);
        errno = err;
      }
    if (addr_ == MAP_FAILED)
      {
        int const err = errno;
        ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to memory map %s, errno=%d, %m\n"), path_.c_str(), err), -1);
      }
    return 0;
  }

  void* addr_ = MAP_FAILED;
  size_t length_ = 0;
  std::string path_;   // of the file last opened
};

}  // namespace kort

#endif
