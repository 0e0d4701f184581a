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
// returns them, each with its name and file type: a symbolic link is
// reported as a link, never followed. "." and ".." are reported like any
// other entry; callers filter by file type. The type comes from the listing
// itself where the file system gives it, else from lstat; stat() makes the
// lstat call when first asked for an entry.
//
//   kort::Directory_Iterator it;
//   if (it.open(path) == 0)
//     while (it.next() == 1) use(it.name(), it.type());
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
        name_ = ent->d_name;
        have_stat_ = false;
        type_ = type_of(ent->d_type);
        if (type_ == 0)
          {
            if (!fill_stat())
              {
                if (errno == ENOENT)
                  continue;
                return -1;
              }
            type_ = stat_.st_mode & S_IFMT;
          }
        return 1;
      }
  }

  const char* name() const { return name_; }
  // The listed directory's descriptor, for the *at() calls on its entries;
  // -1 when not open. Owned by the iterator.
  int fd() const { return dir_ != nullptr ? ::dirfd(dir_) : -1; }
  // S_IFREG, S_IFDIR, S_IFLNK...: the entry's own type.
  mode_t type() const { return type_; }
  // The entry's lstat record; zeroed when the entry vanished meanwhile.
  const struct stat& stat()
  {
    if (!have_stat_ && name_ != nullptr && !fill_stat())
      stat_ = {};
    return stat_;
  }

  void close()
  {
    if (dir_ != nullptr)
      ::closedir(dir_);
    dir_ = nullptr;
    name_ = nullptr;
  }

private:
  static mode_t type_of(unsigned char d_type)
  {
    switch (d_type)
      {
      case DT_REG: return S_IFREG;
      case DT_DIR: return S_IFDIR;
      case DT_LNK: return S_IFLNK;
      case DT_FIFO: return S_IFIFO;
      case DT_SOCK: return S_IFSOCK;
      case DT_CHR: return S_IFCHR;
      case DT_BLK: return S_IFBLK;
      default: return 0;   // DT_UNKNOWN: ask lstat
      }
  }

  bool fill_stat()
  {
    have_stat_ = ::fstatat(::dirfd(dir_), name_, &stat_, AT_SYMLINK_NOFOLLOW) == 0;
    return have_stat_;
  }

  DIR* dir_ = nullptr;
  const char* name_ = nullptr;   // points into the DIR's buffer until next()
  mode_t type_ = 0;
  bool have_stat_ = false;
  struct stat stat_ {};
};

}  // namespace kort

#endif
