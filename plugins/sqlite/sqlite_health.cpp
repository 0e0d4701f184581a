/*
 * Rates a copy against its primary by file modification times alone: a missing file ends the check
 * early with its own health text, otherwise the gap between the two times becomes the lag.
 */
#include "plugins/sqlite/sqlite_health.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

// The file's modification time; false when it is not a regular file.
bool written_at(const std::string& path, double& when, off_t* size = nullptr)
{
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  when = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  if (size != nullptr)
    *size = st.st_size;
  return true;
}

}  // namespace

double sqlite_last_write(const std::string& path)
{
  double db = 0;
  if (!written_at(path, db))
    return 0;
  double wal = 0;
  off_t size = 0;
  // An empty log holds no pages, so its time, which a truncating checkpoint can renew, must not
  // count as a write.
  if (written_at(path + "-wal", wal, &size) && size > 0)
    db = std::max(db, wal);
  return db;
}

void sqlite_health(const std::string& primary, const std::string& copy, double in_sync_at, nlohmann::json& info)
{
  if (copy.empty())
    {
      info["health"] = "not streaming";
      return;
    }
  const double written = primary.empty() ? 0 : sqlite_last_write(primary);
  if (written == 0)
    {
      info["health"] = "primary unreachable";
      return;
    }
  const double copied = sqlite_last_write(copy);
  if (copied == 0)
    {
      info["health"] = "standby unreachable";
      return;
    }
  const double held = in_sync_at > 0 ? in_sync_at : copied;
  const double lag = written > held ? written - held : 0;
  // Cut to whole milliseconds: 2.3456 becomes 2.345, while a lag of 0.0004 shows as 0 yet still
  // rates as lagging.
  info["lag_seconds"] = static_cast<double>(static_cast<long long>(lag * 1000)) / 1000;
  info["health"] = lag > 0 ? "lagging" : "ok";
}
