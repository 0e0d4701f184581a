/*
 * Gathers a copy's status from one descriptor: fstat gives the size and time, a single read gives
 * the header fields. Keys are added stage by stage, so a file too short or without the SQLite
 * magic still reports its size. A path that cannot be opened, or is not a regular file, yields
 * only the file name and present=false.
 */
#include "plugins/sqlite/sqlite_copy_info.h"

#include "runtime/time_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

// Most significant byte first: 0x10 0x00 gives 4096. The result holds at most four bytes.
std::uint32_t big_endian(const unsigned char* p, int bytes)
{
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = (v << 8) | p[i];
  return v;
}

}  // namespace

nlohmann::json sqlite_copy_info(const std::string& path)
{
  nlohmann::json info = {{"file", path}};
  // O_NONBLOCK keeps a FIFO from stalling the open; S_ISREG then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
      if (fd >= 0)
        ::close(fd);
      info["present"] = false;
      return info;
    }
  info["size_bytes"] = static_cast<std::int64_t>(st.st_size);
  char when[32];
  if (POSIX_Time_To_ISO8601(st.st_mtime, when, sizeof when, "%Y-%m-%dT%H:%M:%SZ") > 0)
    info["last_copy_time"] = when;
  unsigned char header[100];
  const ssize_t got = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  static const char MAGIC[] = "SQLite format 3";
  // sizeof MAGIC includes the terminating NUL, which is part of the 16-byte signature.
  if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, MAGIC, sizeof MAGIC) != 0)
    return info;
  std::uint32_t page_size = big_endian(header + 16, 2);
  // 65536 does not fit the two-byte field, so the format stores it as 1.
  if (page_size == 1)
    page_size = 65536;
  info["page_size"] = page_size;
  // The header's page count holds only when written by a SQLite that keeps
  // it (its "version valid for" equals the change counter); else the size
  // says it.
  std::uint32_t pages = big_endian(header + 28, 4);
  if (pages == 0 || big_endian(header + 92, 4) != big_endian(header + 24, 4))
    pages = page_size != 0 ? static_cast<std::uint32_t>(st.st_size / page_size) : 0;
  info["pages"] = pages;
  return info;
}
