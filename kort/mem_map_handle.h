#ifndef KORT_MEM_MAP_HANDLE_H
#define KORT_MEM_MAP_HANDLE_H

#include "contracts/path_conf.h"

#include <ace/Log_Msg.h>
#include <ace/Mem_Map.h>
#include <ace/OS_NS_fcntl.h>
#include <ace/OS_NS_string.h>
#include <ace/OS_NS_unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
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
  int close() { return map_.close(); }

  // Writes the whole mapping back to the file and waits for it. 0 / -1.
  int sync()
  {
    if (!*this)
      {
        errno = EBADF;
        return -1;
      }
    return map_.sync(MS_SYNC);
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
    char path[MAXPATHLEN + 1];
    ACE_OS::strsncpy(path, map_.filename(), sizeof path);
    map_.close();
    if (::truncate(path, 0) == -1)
      {
        int const err = errno;
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to truncate %s, errno=%d, %m\n"), path, err));
      }
    if (ACE_OS::unlink(path) == -1)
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
    if (ACE_OS::unlink(map_.filename()) == -1)
      {
        int const err = errno;
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove %s, errno=%d, %m\n"), map_.filename(), err));
        errno = err;
        return -1;
      }
    return 0;
  }

  // The path of the file last opened (empty before the first open).
  const char* filename() const { return map_.filename(); }

  // The mapped record; MAP_FAILED as a pointer when nothing is mapped.
  T* operator->() const { return static_cast<T*>(map_.addr()); }

  // The mapped record, or null when nothing is mapped.
  T* get() const { return *this ? static_cast<T*>(map_.addr()) : nullptr; }

  explicit operator bool() const { return map_.addr() != MAP_FAILED && map_.addr() != nullptr; }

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
    map_.close();
    int prot = PROT_READ;
    if ((flags & O_ACCMODE) == O_RDWR)
      prot = PROT_READ | PROT_WRITE;
    else if ((flags & O_ACCMODE) == O_WRONLY)
      prot = PROT_WRITE;
    bool const create = (flags & O_CREAT) != 0;
    size_t const whole = static_cast<size_t>(-1);

    Path_Conf path = path_of(id, basename, false, mode);
    int rc = map_.open(path.str(), flags & ~O_CREAT, 0640);
    if (rc == 0)
      seen.existed = true;
    else if (create && errno == ENOENT)
      {
        path = path_of(id, basename, true, mode);
        rc = path.ok() ? map_.open(path.str(), flags, 0640) : -1;
      }
    if (rc == 0 && create && seen.existed)
      {
        // Mapped whole first, which tells its size without another call;
        // one of another size is mapped again at SIZE.
        rc = map_.map(whole, prot, ACE_MAP_SHARED);
        if (rc == 0 && map_.size() == SIZE)
          seen.size = static_cast<long long>(SIZE);
        else
          {
            map_.unmap();
            struct stat st;
            seen.size = ::fstat(map_.handle(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
            rc = map_.map(SIZE, prot, ACE_MAP_SHARED);
          }
      }
    else if (rc == 0)
      {
        rc = map_.map(create ? SIZE : whole, prot, ACE_MAP_SHARED);
        if (rc == 0 && seen.existed)
          seen.size = static_cast<long long>(map_.size());
      }
    if (rc == 0 && map_.size() < sizeof(T))
      {
        // A file too short for the record would fault on first access.
        map_.close();
        errno = EINVAL;
        rc = -1;
      }
    if (rc != 0)
      {
        int const err = errno;
        map_.close();
        errno = err;
        ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to memory map %s, errno=%d, %m\n"), path.str(), err), -1);
      }
    map_.close_handle();
    return 0;
  }

  ACE_Mem_Map map_;
};

}  // namespace kort

#endif
