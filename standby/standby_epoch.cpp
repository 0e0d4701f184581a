#include "standby/standby_epoch.h"

#include "contracts/path_conf.h"
#include "runtime/owned_files.h"
#include "standby/standby_def.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {

const mode_t DIR_MODE = 0750;
const mode_t FILE_MODE = 0640;
// Larger than any epoch text; a bigger file is not one of ours.
const size_t MAX_FILE = 4096;

std::string path_of(const std::string& id, bool create, std::string& why)
{
  if (!Standby_Def::is_storable_id(id))
    {
      why = "standby id " + id + " cannot name a file";
      return std::string();
    }
  Path_Conf path(Standby_Epochs::DIR, create, id.c_str(), DIR_MODE);
  if (!path.ok())
    {
      why = std::string("cannot make ") + path.dir() + ": " + std::strerror(errno);
      return std::string();
    }
  return path.str();
}

bool write_all(int fd, const std::string& text)
{
  size_t done = 0;
  while (done < text.size())
    {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      done += static_cast<size_t>(n);
    }
  return true;
}

}  // namespace

const char* const Standby_Epochs::DIR = "/var/opt/marvane/orvest/$COMPONENT/epoch";

Standby_Epochs* Standby_Epochs::instance()
{
  // Never destroyed: plug-in threads may raise epochs until the process ends.
  static Standby_Epochs* epochs = new Standby_Epochs();
  return epochs;
}

bool Standby_Epochs::get(const std::string& id, uint64_t& epoch, std::string& why)
{
  std::lock_guard<std::mutex> g(_lock);
  return load_i(id, epoch, why);
}

bool Standby_Epochs::raise(const std::string& id, uint64_t& epoch, std::string& why)
{
  std::lock_guard<std::mutex> g(_lock);
  uint64_t now = 0;
  if (!load_i(id, now, why))
    return false;
  if (!store_i(id, now + 1, why))
    return false;
  _known[id] = now + 1;
  epoch = now + 1;
  return true;
}

bool Standby_Epochs::adopt(const std::string& id, uint64_t n, uint64_t& epoch, std::string& why)
{
  std::lock_guard<std::mutex> g(_lock);
  uint64_t now = 0;
  if (!load_i(id, now, why))
    return false;
  if (n > now)
    {
      if (!store_i(id, n, why))
        return false;
      _known[id] = n;
      now = n;
    }
  epoch = now;
  return true;
}

void Standby_Epochs::forget()
{
  std::lock_guard<std::mutex> g(_lock);
  _known.clear();
}

bool Standby_Epochs::load_i(const std::string& id, uint64_t& epoch, std::string& why)
{
  const auto it = _known.find(id);
  if (it != _known.end())
    {
      epoch = it->second;
      return true;
    }
  const std::string path = path_of(id, false, why);
  if (path.empty())
    return false;
  std::string refused;
  const int fd = open_owned_file(path.c_str(), O_RDONLY, 0, &refused);
  if (fd < 0 && errno == ENOENT && refused.empty())
    {
      _known[id] = 0;
      epoch = 0;
      return true;
    }
  if (fd < 0)
    {
      why = "cannot read the epoch file " + path + ": " + (refused.empty() ? std::strerror(errno) : refused);
      return false;
    }
  std::string text;
  char buf[512];
  ssize_t n = 0;
  while (text.size() <= MAX_FILE && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0)
      text.append(buf, static_cast<size_t>(n));
  const int err = errno;
  ::close(fd);
  if (n < 0)
    {
      why = "cannot read the epoch file " + path + ": " + std::strerror(err);
      return false;
    }
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (text.size() > MAX_FILE || !doc.is_object() || !doc.contains("epoch") || !doc["epoch"].is_number_unsigned())
    {
      why = "the epoch file " + path + " does not hold {\"epoch\": N}";
      return false;
    }
  epoch = doc["epoch"].get<uint64_t>();
  _known[id] = epoch;
  return true;
}

bool Standby_Epochs::store_i(const std::string& id, uint64_t epoch, std::string& why)
{
  const std::string path = path_of(id, true, why);
  if (path.empty())
    return false;
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash);
  const std::string tmp = dir + "/" + Standby_Def::TEMPORARY_PREFIX + path.substr(slash + 1);
  std::string refused;
  const int fd = open_owned_file(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, FILE_MODE, &refused);
  if (fd < 0)
    {
      why = "cannot write " + tmp + ": " + (refused.empty() ? std::strerror(errno) : refused);
      return false;
    }
  const std::string text = nlohmann::json{{"epoch", epoch}}.dump() + "\n";
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok)
    {
      ok = false;
      err = errno;
    }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0)
    {
      ok = false;
      err = errno;
    }
  if (!ok)
    {
      ::unlink(tmp.c_str());
      why = "cannot store epoch " + std::to_string(epoch) + " in " + path + ": " + std::strerror(err);
      return false;
    }
  // The rename is durable once the directory entry is on disk.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0)
    {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  return true;
}
