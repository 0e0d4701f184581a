#ifndef KORT_DIRECTORY_ITERATOR_H
#define KORT_DIRECTORY_ITERATOR_H

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kort {

// The entries of one directory, one at a time, in the order the listing
// returns them, each with its name and its lstat record: a symbolic link is
// reported as a link, never followed. "." and ".." are reported like any
// other entry; callers filter by file type.
//
//   kort::Directory_Iterator it;
//   if (it.open(path) == 0)
//     while (it.next() == 1) use(it.name(), it.stat());
class Directory_Iterator
{
public:
  Directory_Iterator() = default;
  ~Directory_Iterator() { close(); }
  Directory_Iterator(const Directory_Iterator&) = delete;
  Directory_Iterator& operator=(const Directory_Iterator&) = delete;

  // 0, or -1 with errno when the directory cannot be opened.
  int open(const char* path)
  {
    close();
    dir_ = ::opendir(path);
    return dir_ == nullptr ? -1 : 0;
  }

  // 1 with the next entry in name()/stat(); 0 at the end; -1 with errno when
  // the listing fails. An entry that vanished between listing and lstat is
  // skipped.
  int next()
  {
    if (dir_ == nullptr)
      {
        errno = EBADF;
        return -1;
      }
    for (;;)
      {
        errno = 0;
        struct dirent* ent = ::readdir(dir_);
        if (ent == nullptr)
          return errno == 0 ? 0 : -1;
        if (::fstatat(::dirfd(dir_), ent->d_name, &stat_, AT_SYMLINK_NOFOLLOW) != 0)
          {
            if (errno == ENOENT)
              continue;
            return -1;
          }
        name_ = ent->d_name;
        return 1;
      }
  }

  const char* name() const { return name_; }
  const struct stat& stat() const { return stat_; }

  void close()
  {
    if (dir_ != nullptr)
      ::closedir(dir_);
    dir_ = nullptr;
    name_ = nullptr;
  }

private:
  DIR* dir_ = nullptr;
  const char* name_ = nullptr;   // points into the DIR's buffer until next()
  struct stat stat_ {};
};

}  // namespace kort

#endif
