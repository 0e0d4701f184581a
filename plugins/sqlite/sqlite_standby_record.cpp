/*
 * Takes the identity of a database file and its side files, tells in words how two identities
 * differ, and keeps one standby's record as a JSON file. The constructor settles the record's path
 * once; if it stays empty, load() and save() fail and remove() has nothing to do. load() fills the
 * public members from the file and save() writes them back, so a caller changes the members first
 * and then saves. Failures are reported through why, mostly with the text of errno, which is
 * therefore kept across clean-up calls.
 */
#include "plugins/sqlite/sqlite_standby_record.h"

#include "contracts/path_conf.h"
#include "runtime/owned_files.h"
#include "standby/standby_def.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

const char* const Sqlite_Standby_Record::DIR = "/var/opt/marvane/orvest/$COMPONENT/sqlite";

namespace {

std::int64_t ns_of(const struct timespec& t)
{
  // Widened before multiplying, so that the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::string errno_text(const std::string& what)
{
  // Reads errno at the time of the call, so code that closes or unlinks something first must put
  // the saved value back.
  return what + ": " + std::strerror(errno);
}

// Size and mtime of a side file with content; zeros for none or an empty one.
bool side_file(const std::string& path, std::int64_t& size, std::int64_t* mtime_ns, std::string& why)
{
  size = 0;
  if (mtime_ns != nullptr)
    *mtime_ns = 0;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    {
      // Only ENOENT means that there is no side file. Other errors are failures, since a -wal that
      // cannot be examined may hold data.
      if (errno == ENOENT)
        return true;
      why = errno_text("cannot examine " + path);
      return false;
    }
  if (!S_ISREG(st.st_mode))
    {
      why = path + " is not a regular file";
      return false;
    }
  size = static_cast<std::int64_t>(st.st_size);
  // The time of an empty file stays 0, so a reader that leaves or touches an empty -wal does not
  // make the identity differ.
  if (size > 0 && mtime_ns != nullptr)
    *mtime_ns = ns_of(st.st_mtim);
  return true;
}

const char* role_name(Role r)
{
  return role_desc(r);
}

bool role_of(const std::string& name, Role& r)
{
  // The inverse of role_name(): records store the texts of role_desc(), so changing one of them
  // makes records already written fail to load as "unknown role". The loop relies on the roles
  // being numbered without gaps from Role_None to Role_Offline.
  for (int i = Role_None; i <= Role_Offline; ++i)
    if (name == role_desc(i))
      {
        r = static_cast<Role>(i);
        return true;
      }
  return false;
}

nlohmann::json to_json(const Sqlite_File_Identity& id)
{
  // identity_from() demands each of these keys, so the two must change together. present is not
  // stored: an object stands for a file that was there, null for none.
  return nlohmann::json{{"dev", id.dev},
                        {"ino", id.ino},
                        {"size", id.size},
                        {"mtime_ns", id.mtime_ns},
                        {"change_counter", id.change_counter},
                        {"wal_size", id.wal_size},
                        {"wal_mtime_ns", id.wal_mtime_ns},
                        {"journal_size", id.journal_size}};
}

// Throws on a member of the wrong type.
Sqlite_File_Identity identity_from(const nlohmann::json& j)
{
  Sqlite_File_Identity id;
  if (!j.is_object())
    return id;
  id.present = true;
  id.dev = j.at("dev").get<std::uint64_t>();
  id.ino = j.at("ino").get<std::uint64_t>();
  id.size = j.at("size").get<std::int64_t>();
  id.mtime_ns = j.at("mtime_ns").get<std::int64_t>();
  id.change_counter = j.at("change_counter").get<std::uint32_t>();
  id.wal_size = j.at("wal_size").get<std::int64_t>();
  id.wal_mtime_ns = j.at("wal_mtime_ns").get<std::int64_t>();
  id.journal_size = j.at("journal_size").get<std::int64_t>();
  return id;
}

void sync_dir(const std::string& dir)
{
  // Flushes the directory entry, so that a rename or unlink survives a crash. Best effort: a
  // failure is not reported, as the change itself has already been made.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd != -1)
    {
      ::fsync(fd);
      ::close(fd);
    }
}

} // namespace

bool Sqlite_File_Identity::of(const std::string& path, Sqlite_File_Identity& out, std::string& why)
{
  out = Sqlite_File_Identity();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    {
      // A missing file is a valid answer: present stays false and the side files are still
      // examined below.
      if (errno != ENOENT)
        {
          why = errno_text("cannot examine " + path);
          return false;
        }
    }
  else
    {
      if (!S_ISREG(st.st_mode))
        {
          why = path + " is not a regular file";
          return false;
        }
      out.present = true;
      out.dev = static_cast<std::uint64_t>(st.st_dev);
      out.ino = static_cast<std::uint64_t>(st.st_ino);
      out.size = static_cast<std::int64_t>(st.st_size);
      out.mtime_ns = ns_of(st.st_mtim);
      // The counter is the 4 bytes at offset 24, so a file shorter than 28 bytes has no whole one
      // and keeps 0.
      if (out.size >= 28)
        {
          int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
          unsigned char b[4];
          if (fd == -1 || ::pread(fd, b, sizeof b, 24) != static_cast<ssize_t>(sizeof b))
            {
              why = errno_text("cannot read the header of " + path);
              if (fd != -1)
                ::close(fd);
              return false;
            }
          ::close(fd);
          // Stored with the high byte first, whatever the host's byte order: bytes 0, 0, 1, 2 give
          // 258.
          out.change_counter = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
                               std::uint32_t(b[3]);
        }
    }
  // Side files count also beside a missing file: a -wal with content is
  // data that the next file of that name would take in.
  return side_file(path + "-wal", out.wal_size, &out.wal_mtime_ns, why) &&
         side_file(path + "-journal", out.journal_size, nullptr, why);
}

std::string Sqlite_File_Identity::differs_from(const Sqlite_File_Identity& r) const
{
  auto was = [](const char* what, long long now, long long then) {
    return std::string(what) + " is " + std::to_string(now) + ", recorded " + std::to_string(then);
  };
  // When both are missing the tests go on, so a -wal left without its database is still noticed.
  if (present != r.present)
    return present ? "it exists, recorded as missing" : "it is missing";
  // Tested against zero and not against the record: a journal with content means an unfinished
  // write, even if the same size was recorded.
  if (journal_size != 0)
    return "its -journal has content (a write in progress)";
  // A file replaced by rename has another inode, so it is told apart even when its content is
  // identical.
  if (dev != r.dev || ino != r.ino)
    return "it is another file (device/inode " + std::to_string(dev) + "/" + std::to_string(ino) + ", recorded " +
           std::to_string(r.dev) + "/" + std::to_string(r.ino) + ")";
  if (size != r.size)
    return was("its size", size, r.size);
  if (change_counter != r.change_counter)
    return was("its change counter", change_counter, r.change_counter);
  if (mtime_ns != r.mtime_ns)
    return was("its modification time (ns)", mtime_ns, r.mtime_ns);
  // The sizes can match while the times differ; the text then ends in "(modified since)", as two
  // equal numbers alone would explain nothing.
  if (wal_size != r.wal_size || wal_mtime_ns != r.wal_mtime_ns)
    return was("its -wal size", wal_size, r.wal_size) + (wal_size == r.wal_size ? " (modified since)" : "");
  return std::string();
}

Sqlite_Standby_Record::Sqlite_Standby_Record(const std::string& id) : _id(id)
{
  // The id becomes the last part of the path, so one that is not storable leaves _path empty.
  if (Standby_Def::is_storable_id(id))
    {
      Path_Conf conf(DIR, false, id.c_str(), 0750);
      _path = conf.str();
    }
}

void Sqlite_Standby_Record::clear()
{
  roles.clear();
  copy_file.clear();
  copy = Sqlite_File_Identity();
  pending = Sqlite_File_Identity();
}

Sqlite_Standby_Record::Status Sqlite_Standby_Record::load(std::string& why)
{
  clear();
  if (_path.empty())
    {
      why = "standby id '" + _id + "' cannot name a record file";
      return STATUS_DAMAGED;
    }
  // The record is the daemon's own file: never one a link points to.
  std::string refusal;
  int fd = open_owned_file(_path.c_str(), O_RDONLY, 0, &refusal);
  if (fd == -1)
    {
      if (errno == ENOENT)
        return STATUS_ABSENT;
      why = refusal.empty() ? errno_text("cannot read the record " + _path) : "refused the record " + refusal;
      return STATUS_DAMAGED;
    }
  std::string text;
  char buf[4096];
  ssize_t n;
  // Stops once 1 MiB (1 << 20) has been gathered, which bounds the memory a wrong file can take.
  // JSON cut off inside its object fails to parse below and counts as damaged.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20))
    text.append(buf, static_cast<size_t>(n));
  int const err = errno;
  ::close(fd);
  if (n < 0)
    {
      errno = err;
      why = errno_text("cannot read the record " + _path);
      return STATUS_DAMAGED;
    }
  try
    {
      nlohmann::json j = nlohmann::json::parse(text);
      // The id inside must match too, so a record copied from another standby under this name is
      // refused.
      if (!j.is_object() || j.value("version", 0) != 1 || j.value("id", std::string()) != _id)
        throw std::runtime_error("not a record of this standby");
      for (const auto& r : j.at("roles").items())
        {
          Role role;
          if (!role_of(r.value().get<std::string>(), role))
            throw std::runtime_error("unknown role");
          roles[r.key()] = role;
        }
      const nlohmann::json& c = j.at("copy");
      if (!c.is_null())
        {
          copy_file = c.at("file").get<std::string>();
          copy = identity_from(c.at("identity"));
          // "pending" is written only while a replacement is under way; without it the null
          // default gives an identity that is not present.
          pending = identity_from(c.value("pending", nlohmann::json()));
        }
      return STATUS_LOADED;
    }
  catch (const std::exception& e)
    {
      // Roles may have been filled in before a later member threw, so everything is emptied again.
      clear();
      why = "the record " + _path + " is damaged (" + e.what() + ")";
      return STATUS_DAMAGED;
    }
}

bool Sqlite_Standby_Record::save(std::string& why)
{
  if (_path.empty())
    {
      why = "standby id '" + _id + "' cannot name a record file";
      return false;
    }
  // The whole text is made before the disk is touched, so a failure here leaves the old record as
  // it was.
  std::string text;
  try
    {
      nlohmann::json j{{"version", 1}, {"id", _id}, {"roles", nlohmann::json::object()}, {"copy", nullptr}};
      for (const auto& r : roles)
        j["roles"][r.first] = role_name(r.second);
      if (!copy_file.empty())
        {
          nlohmann::json c{{"file", copy_file}, {"identity", copy.present ? to_json(copy) : nlohmann::json()}};
          if (pending.present)
            c["pending"] = to_json(pending);
          j["copy"] = c;
        }
      // The replace handler puts a substitute for bytes that are not UTF-8, where the default one
      // would throw.
      text = j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
  catch (const std::exception& e)
    {
      why = std::string("cannot make the record: ") + e.what();
      return false;
    }

  Path_Conf dir_conf(DIR, true, nullptr, 0750);
  if (!dir_conf.ok())
    {
      why = errno_text(std::string("cannot make the record directory ") + dir_conf.str());
      return false;
    }
  std::string dir = dir_conf.str();
  // In the record's own directory, because rename() replaces a file atomically only within one
  // file system.
  std::string tmpl = dir + "/.tmp." + _id + ".XXXXXX";
  // mkostemp() writes the chosen name into its argument, so it needs a writable, terminated
  // buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd == -1)
    {
      why = errno_text("cannot write the record " + _path);
      return false;
    }
  size_t done = 0;
  bool ok = true;
  // write() may take only part of the text, so the rest is offered again; an interrupted call is
  // repeated.
  while (ok && done < text.size())
    {
      ssize_t w = ::write(fd, text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR)
        continue;
      ok = w > 0;
      if (ok)
        done += static_cast<size_t>(w);
    }
  // mkostemp() creates the file with mode 0600, widened here for the group. The fsync must come
  // before the rename, or a crash could leave the record's name on content that never reached the
  // disk.
  ok = ok && ::fchmod(fd, 0640) == 0 && ::fsync(fd) == 0;
  int err = errno;
  // close() can report a late write error. After an earlier failure its errno is ignored, so the
  // first cause is the one reported.
  if (::close(fd) != 0 && ok)
    {
      ok = false;
      err = errno;
    }
  if (ok && ::rename(name.data(), _path.c_str()) != 0)
    {
      ok = false;
      err = errno;
    }
  if (!ok)
    {
      ::unlink(name.data());
      errno = err;
      why = errno_text("cannot write the record " + _path);
      return false;
    }
  sync_dir(dir);
  return true;
}

bool Sqlite_Standby_Record::remove(std::string& why)
{
  // Without a path save() cannot have written anything, so there is nothing to delete. The members
  // in memory are not cleared by this method.
  if (_path.empty())
    return true;
  if (::unlink(_path.c_str()) != 0 && errno != ENOENT)
    {
      why = errno_text("cannot delete the record " + _path);
      return false;
    }
  std::string dir = _path.substr(0, _path.rfind('/'));
  sync_dir(dir);
  return true;
}
