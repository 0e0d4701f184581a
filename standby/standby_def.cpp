#include "standby/standby_def.h"

#include "contracts/path_conf.h"
#include "runtime/rand.h"
#include "runtime/relative_time.h"
#include "runtime/time_utils.h"
#include "runtime/yajl_gen.h"
#include "runtime/yajl_printer.h"
#include "runtime/yajl_value.h"
#include "standby/standby_options_builder.h"
#include "standby/standby_status_parts.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>
#include <yajl/yajl_gen.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

const char* const Standby_Def::DEFS_DIR = "/var/opt/marvane/orvest/$COMPONENT/standby";
const char* const Standby_Def::TEMPORARY_PREFIX = ".tmp.";

namespace {

const size_t TIME_BUFSIZE = 32;
const mode_t DEFS_DIR_MODE = 0750;
const mode_t DEF_FILE_MODE = 0640;
const int TEMP_NAME_ATTEMPTS = 16;

struct Yajl_Gen_Free {
  void operator()(yajl_gen g) const { yajl_gen_free(g); }
};
using auto_yajl_gen = std::unique_ptr<yajl_gen_t, Yajl_Gen_Free>;

// The caller must have a map open in gen, as this adds a key and a nested map to it. Empty members
// are written too, so a resource has the same six keys in each document.
void write_resource(YAJL_Gen& gen, const char* key, const Standby_Def::Resource& r)
{
  gen << key;
  YAJL_Map_Guard map(gen);
  gen << "id" << r.id;
  gen << "address" << r.address;
  gen << "host_id" << r.host_id;
  gen << "name" << r.name;
  gen << "instance_uuid" << r.instance_uuid;
  gen << "data_dir" << r.data_dir;
}

// A name no other writer in this process or another one picks at the same
// moment; O_EXCL settles the remaining chance.
std::string temporary_path(const std::string& dir)
{
  // The process id separates processes and the counter separates calls within one: in process 4211
  // the first name begins ".tmp.4211.1." and ends in eight hex digits. Even with 20-character
  // numbers the name takes 55 characters, so it fits the buffer.
  static std::atomic<unsigned long> counter(0);
  char name[64];
  std::snprintf(name, sizeof name, "%s%ld.%lu.%08x", Standby_Def::TEMPORARY_PREFIX,
                static_cast<long>(::getpid()), counter.fetch_add(1) + 1,
                static_cast<unsigned>(kort::rand()));
  std::string path = dir;
  if (path != "/")
    path += '/';
  path += name;
  return path;
}

// Builds of every definition's options tree: rare, short, and a lock per
// definition would cost memory in every idle standby.
std::mutex& options_build_lock()
{
  static std::mutex lock;
  return lock;
}

const nlohmann::json& no_options()
{
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

// The rename is durable only once the directory entry is on disk.
bool sync_directory(const std::string& dir)
{
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  // fsync() has to come first in this expression, as errno means something only after it has
  // failed.
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // EINVAL: cannot be synced at all
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

}  // namespace

Standby_Def::Standby_Def()
    : _creation_time(0),
      _enabled(true),
      _options_tree(nullptr),
      _status_parts(nullptr),
      _job_revision(1)
{
}

Standby_Def::~Standby_Def()
{
  delete _options_tree.load(std::memory_order_acquire);
  delete _status_parts.load(std::memory_order_acquire);
}

const Standby_Status_Parts* Standby_Def::status_parts() const
{
  Standby_Status_Parts* parts = _status_parts.load(std::memory_order_acquire);
  if (parts != nullptr)
    return parts;
  // Readers that race make one each; the first one kept is everyone's.
  Standby_Status_Parts* made = standby_status_parts_made(*this);
  if (made == nullptr)
    return nullptr;
  if (_status_parts.compare_exchange_strong(parts, made, std::memory_order_acq_rel, std::memory_order_acquire))
    return made;
  delete made;
  return parts;
}

const nlohmann::json* Standby_Def::find_options() const
{
  // Double-checked: this acquire load pairs with the release store below, so a thread that sees
  // the pointer also sees the finished tree and needs no lock.
  const nlohmann::json* tree = _options_tree.load(std::memory_order_acquire);
  if (tree != nullptr)
    return tree;
  std::lock_guard<std::mutex> guard(options_build_lock());
  // Another thread may have built the tree while this one waited for the lock; its text is then
  // gone, and without this second look the definition would pass for one with no options.
  tree = _options_tree.load(std::memory_order_acquire);
  if (tree != nullptr)
    return tree;
  // The shared empty object is returned but not stored in _options_tree, because the destructor
  // deletes whatever is stored there.
  if (_options_text.empty())
    return &no_options();
  // Owns the tree until it is complete, so a build that fails or throws halfway frees it and
  // publishes nothing. The text is left in place for the next attempt.
  std::unique_ptr<nlohmann::json> built;
  bool ok = false;
  try {
    built.reset(new nlohmann::json(nlohmann::json::object()));
    ok = Standby_Options_Builder::build(_options_text, *built);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
  if (!ok) {
    const int err = errno;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to build the options of standby %s: errno=%d, %m\n"), _id.c_str(), err));
    errno = err;
    return nullptr;
  }
  _options_tree.store(built.release(), std::memory_order_release);
  // The swap gives the text's memory back, which clear() need not do. It follows the store, so the
  // options exist in at least one form throughout.
  std::string().swap(_options_text);
  return _options_tree.load(std::memory_order_relaxed);
}

const nlohmann::json& Standby_Def::options() const
{
  const nlohmann::json* tree = find_options();
  return tree != nullptr ? *tree : no_options();
}

bool Standby_Def::write(YAJL_Printer& printer) const
{
  auto_yajl_gen g(yajl_gen_alloc(nullptr));
  if (!g)
    return false;
  write_i(printer, g.get());
  return true;
}

// Needs a fresh generator, as the settings below must be in place before the first output. The
// text goes to the printer through the callback as it is generated, so a failure can leave part of
// the document already written; write(const char*) discards its temporary file for that reason.
bool Standby_Def::write_i(YAJL_Printer& printer, yajl_gen_t* g) const
{
  const Standby_Def& def = *this;
  yajl_gen_config(g, yajl_gen_beautify, 1);
  yajl_gen_config(g, yajl_gen_indent_string, "\t");
  yajl_gen_config(g, yajl_gen_print_callback, &YAJL_Printer::print_s, static_cast<void*>(&printer));

  YAJL_Gen gen(g, false);
  // yajl_gen_value() works on g directly and returns its own status, so that is kept apart from
  // the one in gen and both must be ok at the end.
  yajl_gen_status options_status = yajl_gen_status_ok;
  {
    YAJL_Map_Guard top(gen);
    char time_buf[TIME_BUFSIZE] = "";
    POSIX_Time_To_ISO8601(def.creation_time(), time_buf, sizeof time_buf, "%Y-%m-%d %H:%M:%S");
    gen << "id" << def.id();
    gen << "agent" << def.agent();
    gen << "uid" << def.uid();
    gen << "username" << def.username();
    gen << "name" << def.name();
    gen << "creation_time" << static_cast<const char*>(time_buf);
    gen << "enabled" << def.enabled();
    gen << "revision" << static_cast<long long>(def.job_revision());

    gen << "entries";
    {
      YAJL_Array_Guard entries(gen);
      for (const std::string& e : def.entries())
        gen << e;
    }
    write_resource(gen, "source", def.source());
    write_resource(gen, "target", def.target());

    gen << "schedule";
    {
      YAJL_Map_Guard sched(gen);
      gen << "type";
      // Only an hourly schedule carries times. The other types write the type word alone, and a
      // value outside the enum is written as "on_demand".
      switch (def.schedule().type) {
      case Standby_Def::Schedule::TYPE_HOURLY: {
        handle_schedule("hourly", gen);
        char end_buf[RELATIVE_TIME_BUFSIZE];
        gen << "end" << static_cast<const char*>(seconds_to_relative_time(def.schedule().end, end_buf, false));
        break;
      }
      case Standby_Def::Schedule::TYPE_CONTINUOUS:
        gen << "continuous";
        break;
      case Standby_Def::Schedule::TYPE_ON_DEMAND:
      default:
        gen << "on_demand";
        break;
      }
    }

    gen << "options";
    // After an earlier error the options are neither built nor written; the result is false anyway
    // through gen.status().
    if (gen.status() == yajl_gen_status_ok) {
      // Options that cannot be built are not written as none.
      const nlohmann::json* options = def.find_options();
      options_status = options != nullptr ? yajl_gen_value(g, *options) : yajl_gen_in_error_state;
    }
  }
  return gen.status() == yajl_gen_status_ok && options_status == yajl_gen_status_ok;
}

// Called right after the key "type" has been written: the first output is that key's value, then
// come two further members of the same map. The caller adds "end".
void Standby_Def::handle_schedule(const char* type, YAJL_Gen& gen) const
{
  char start_buf[RELATIVE_TIME_BUFSIZE];
  gen << type;
  gen << "interval" << static_cast<unsigned int>(_schedule.interval);
  gen << "start" << static_cast<const char*>(seconds_to_relative_time(_schedule.start, start_buf, false));
}

bool Standby_Def::write(const char* path) const
{
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return false;
  }
  const std::string target(path);
  const size_t slash = target.rfind('/');
  // The temporary file must share the target's directory, since rename() cannot cross file
  // systems. "a.json" gives ".", "/a.json" gives "/", and "/x/a.json" gives "/x".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);

  YAJL_File_Printer printer;
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = temporary_path(dir);
    if (printer.open(tmp.c_str(), O_EXCL, DEF_FILE_MODE) == 0)
      break;
    // Only a name already taken is worth another try, up to 16 names in all; other errors would
    // come back with a new name too.
    if (errno != EEXIST || attempt + 1 >= TEMP_NAME_ATTEMPTS)
      return false;
  }

  bool ok = true;
  {
    auto_yajl_gen g(yajl_gen_alloc(nullptr));
    if (!g) {
      errno = ENOMEM;
      ok = false;
    } else if (!write_i(printer, g.get())) {
      errno = EINVAL;   // the document could not be generated whole
      ok = false;
    }
  }
  // close() syncs the file before it reports success.
  if (printer.close() != 0)
    ok = false;
  if (ok && ::rename(tmp.c_str(), path) != 0)
    ok = false;
  if (!ok) {
    // unlink() may change errno, and the caller needs the reason of the failure itself.
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  // The rename is the commit point: the new document is what a restart
  // reads, so the caller must not undo it in memory. A failed directory sync
  // only leaves the rename exposed to a power loss.
  if (!sync_directory(dir)) {
    const int err = errno;
    ACE_ERROR((LM_WARNING, ACE_TEXT("Saved %s, but the sync of its directory failed, errno=%d, %m\n"), path, err));
  }
  return true;
}

bool Standby_Def::save() const
{
  if (!is_storable_id(_id))
    return false;
  Path_Conf path(DEFS_DIR, true, _id.c_str(), DEFS_DIR_MODE);
  if (!path.ok())
    return false;
  return write(path.str());
}

bool Standby_Def::remove() const
{
  if (!is_storable_id(_id))
    return false;
  Path_Conf path(DEFS_DIR, false, _id.c_str(), DEFS_DIR_MODE);
  bool ok = true;
  int failed_errno = 0;
  // Two candidates: the name the id gives and the name the definition was loaded from. An empty
  // name is skipped, and so is the second when it equals the first, since unlinking it again would
  // report a missing file.
  const char* const paths[] = {path.str(), _loaded_from.c_str()};
  for (int i = 0; i < 2; ++i) {
    if (paths[i][0] == '\0' || (i == 1 && _loaded_from == path.str()))
      continue;
    if (::unlink(paths[i]) == 0)
      continue;
    const int err = errno;
    // A definition loaded from another name may never have been saved
    // under its id.
    if (err == ENOENT && i == 0 && !_loaded_from.empty())
      continue;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to remove %s: errno=%d, %m\n"), paths[i], err));
    ok = false;
    // ENOENT only when nothing else failed: the caller tells "already
    // gone" from "still there" by it.
    if (failed_errno == 0 || failed_errno == ENOENT)
      failed_errno = err;
  }
  if (!ok)
    errno = failed_errno;
  return ok;
}

// The id becomes a single path component. A "/" would lead into another directory, and a NUL would
// cut the name short where c_str() is used: "a", NUL, "b" would name the file "a". Length is not
// limited here; Standby_Def_Check::check_def() does that.
bool Standby_Def::is_storable_id(const std::string& id)
{
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos && !is_temporary_file_name(id.c_str());
}

// Compares the prefix with its final dot: ".tmp.4211" matches, ".tmp" and ".tmpfile" do not. A
// null name gives false.
bool Standby_Def::is_temporary_file_name(const char* name)
{
  return name != nullptr && std::strncmp(name, TEMPORARY_PREFIX, std::strlen(TEMPORARY_PREFIX)) == 0;
}
