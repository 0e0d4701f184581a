/*
 * Parses the plug-in's options into one settings object, builds standbys from it, and vets a
 * definition before it is saved. init() fills _settings, so it has to run before create(), which
 * passes them to the new standby, and before the two checks, which resolve files through the same
 * directory list. check_submit() stops at its first refusal and explains it in one string.
 * check_submit_fields() gathers refusals under field names and turns to check_submit() only when
 * it has added none itself.
 */
#include "plugins/sqlite/sqlite_standby_creator.h"

#include "contracts/host_id.h"
#include "standby/standby_def_errors.h"

#include <ace/Log_Msg.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace {

// Matches "--name VALUE" (advancing i) or "--name=VALUE". False when argv[i]
// is another option; a missing value is reported through missing.
bool option(const char* name, int argc, char** argv, int& i, std::string& value, bool& missing)
{
  const char* arg = argv[i];
  size_t len = std::strlen(name);
  // Only a prefix match so far; the character after the prefix decides. For "--busy-timeout=250"
  // the name is 14 long, arg[14] is '=' and the value is "250". A longer word that merely starts
  // with the name is turned down by the '\0' test below.
  if (std::strncmp(arg, name, len) != 0)
    return false;
  if (arg[len] == '=')
    {
      value = arg + len + 1;
      return true;
    }
  if (arg[len] != '\0')
    return false;
  if (i + 1 >= argc)
    {
      missing = true;
      return true;
    }
  // Steps i onto the value, and the caller's loop then steps past it: with "--step-pages" at 0 and
  // "64" at 1, parsing goes on at 2. The next word is taken whatever it looks like, even if it
  // starts with dashes.
  value = argv[++i];
  return true;
}

// Takes the whole text as a decimal number from low to high and leaves out alone when it refuses.
// "250ms" fails because end stops at the 'm'. errno is cleared first because strtol sets it on
// overflow but does not reset it on success. The bounds passed in must fit an int, as the result
// is cast to one.
bool number(const std::string& text, long low, long high, int& out)
{
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
    return false;
  out = static_cast<int>(v);
  return true;
}

int refuse(const std::string& why)
{
  // Logged before errno is set, so that logging cannot change the value the caller reads.
  ACE_ERROR((LM_ERROR, ACE_TEXT("SQLite standby creator: %C\n"), why.c_str()));
  errno = EINVAL;   // for the registry's "%m"
  return -1;
}

bool ends_with(const std::string& text, const std::string& end)
{
  // The size test has to come first: with a text shorter than the ending, the unsigned subtraction
  // would wrap around.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Both checks refuse names with these endings: "app.db-wal" is refused, "app.db-wal2" is not.
const char* const SIDE_SUFFIXES[] = {"-wal", "-journal", "-shm"};

// A file of one side of a pair, as the claim check compares them.
struct Claimed_File {
  std::string path;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;

  explicit Claimed_File(const std::string& p) : path(p)
  {
    // stat() follows symbolic links, so a link and the file it leads to get the same device and
    // inode. If it fails for whatever reason, exists stays false and only the path is compared.
    struct stat st;
    if (::stat(p.c_str(), &st) == 0)
      {
        exists = true;
        dev = st.st_dev;
        ino = st.st_ino;
      }
  }
  bool same(const Claimed_File& o) const
  {
    // Both files must exist before the inodes count; otherwise two missing files, each with device
    // and inode 0, would pass for the same one.
    return path == o.path || (exists && o.exists && dev == o.dev && ino == o.ino);
  }
};

void destroy_creator(void* creator)
{
  delete static_cast<Sqlite_Standby_Creator*>(creator);
}

} // namespace

Sqlite_Standby_Creator::Sqlite_Standby_Creator() = default;

Sqlite_Standby_Creator::~Sqlite_Standby_Creator() = default;

int Sqlite_Standby_Creator::init(int argc, char** argv)
{
  // The reason goes to the module too: standby.version shows it.
  auto refused = [this](const std::string& why) {
    init_failed(why);
    return refuse(why);
  };
  try
    {
      for (int i = 0; i < argc; ++i)
        {
          // Fresh for each argument, since option() sets missing but does not reset it.
          std::string value;
          bool missing = false;
          if (option("--allow-dir", argc, argv, i, value, missing))
            {
              std::string why;
              if (missing)
                return refused("--allow-dir needs a directory");
              if (!_settings.dirs.allow(value, why))
                return refused(why);
            }
          else if (option("--busy-timeout", argc, argv, i, value, missing))
            {
              // number() writes into the settings only when it accepts the value, so a refusal
              // keeps what was there before.
              if (missing || !number(value, 0, 3600000, _settings.copy.busy_timeout_ms))
                return refused("--busy-timeout needs milliseconds, 0 to 3600000");
            }
          else if (option("--step-pages", argc, argv, i, value, missing))
            {
              if (missing || !number(value, 1, 1000000, _settings.copy.step_pages))
                return refused("--step-pages needs a number of pages, 1 to 1000000");
            }
          else
            return refused(std::string("unknown option '") + argv[i] + "'");
        }
    }
  catch (const std::exception& e)
    {
      return refused(e.what());
    }

  if (_settings.dirs.empty())
    ACE_ERROR((LM_WARNING, ACE_TEXT("SQLite standby creator: no directory is allowed, every action will fail; "
                                    "name one with --allow-dir DIR\n")));
  for (const std::string& dir : _settings.dirs.dirs())
    ACE_DEBUG((LM_INFO, ACE_TEXT("SQLite standby creator: files under %C are allowed\n"), dir.c_str()));
  return 0;
}

Standby* Sqlite_Standby_Creator::create(Standby_Def_var def)
{
  try
    {
      // nothrow turns only a failed allocation of the object into null. An exception from its
      // constructor still comes through, and the catch below gives the caller the same null and
      // ENOMEM.
      Standby* s = new (std::nothrow) Sqlite_Standby(def, _settings);
      if (s == nullptr)
        errno = ENOMEM;
      return s;
    }
  catch (const std::exception&)
    {
      // Copying the settings may run out of memory.
      errno = ENOMEM;
      return nullptr;
    }
}

// A file with a second name, which may lie outside the allowed directories
// (the check at submit; a link made later is the file owner's doing).
static bool single_name(const Standby_Def::Resource& r, std::string& why)
{
  struct stat st;
  const std::string file = r.data_dir + "/" + r.name;
  // lstat() looks at the name itself, so a symbolic link is not a regular file here and passes, as
  // does a file that cannot be examined. Only a regular file with a link count of 2 or more is
  // refused.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1)
    return true;
  why = "file " + file + " of resource " + r.id + " has " + std::to_string(st.st_nlink) +
        " hard links; a file with more than one name may lie outside the allowed directories";
  return false;
}

bool Sqlite_Standby_Creator::check_submit(const Standby_Def& def, const Standby* current,
                                          const registry_type& registered, std::string& why)
{
  const std::string self = Host_ID::instance()->c_str();
  const Standby_Def::Resource* sides[] = {&def.source(), &def.target()};
  for (const Standby_Def::Resource* r : sides)
    {
      if (r->host_id != self)
        {
          why = "resource " + r->id + " names host '" + r->host_id + "', but the SQLite plug-in acts only on files of " +
                "this host ('" + self + "')";
          return false;
        }
      // The -wal or -journal of a database holds its committed data; a copy
      // over it (or a removal of it) would lose that database's rows.
      for (const char* suffix : SIDE_SUFFIXES)
        if (ends_with(r->name, suffix))
          {
            why = "file " + r->data_dir + "/" + r->name + " of resource " + r->id +
                  " is named as SQLite names the side files of a database (" + suffix +
                  "); name the database file itself";
            return false;
          }
      // Both marks are needed: ".app.db.copy-1" is refused, while "app.db.copy-1" passes for want
      // of the leading dot.
      if (r->name.size() > 1 && r->name[0] == '.' && r->name.find(".copy-") != std::string::npos)
        {
          why = "file " + r->data_dir + "/" + r->name + " of resource " + r->id +
                " is named as the plug-in names its temporary copies";
          return false;
        }
    }

  // Claims follow what the files are, not the resource ids.
  std::string source_path, target_path, ignored;
  // A pair that does not resolve has no paths to compare, so it passes here without the claim and
  // hard link tests. check_submit_fields() reports the same failure as an error.
  if (!_settings.dirs.resolve(def.source(), source_path, ignored) ||
      !_settings.dirs.resolve(def.target(), target_path, ignored))
    return true;
  // In the order of sides, so that mine[i] is the file of sides[i] in the message below.
  const Claimed_File mine[] = {Claimed_File(source_path), Claimed_File(target_path)};
  for (const auto& entry : registered)
    {
      // The registry may hold standbys of other kinds, which the cast turns into null. current is
      // skipped so that a changed definition does not collide with its own files.
      const Sqlite_Standby* other = dynamic_cast<const Sqlite_Standby*>(entry.second);
      if (other == nullptr || other == current)
        continue;
      Sqlite_Standby::Files theirs;
      if (!other->files(theirs, ignored))
        continue;
      const Claimed_File claimed[] = {Claimed_File(theirs.source), Claimed_File(theirs.target)};
      // Compares crosswise too: a target that is another standby's source is refused just as a
      // shared source is. The message gives both paths, as they can differ when the inode is the
      // same.
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
          if (mine[i].same(claimed[j]))
            {
              why = "file " + mine[i].path + " of resource " + sides[i]->id + " is already used by standby " +
                    other->def_id() + " (its " + (j == 0 ? "source" : "target") + " " + claimed[j].path + ")";
              return false;
            }
    }
  // Last, so that a second name of a file another standby uses says so.
  for (const Standby_Def::Resource* r : sides)
    if (!single_name(*r, why))
      return false;
  return true;
}

void Sqlite_Standby_Creator::check_submit_fields(const Standby_Def& def, const Standby* current,
                                                 const registry_type& registered, Standby_Def_Errors& errors)
{
  const std::string self = Host_ID::instance()->c_str();
  // The caller may pass in errors found earlier; only growth beyond this count means that the
  // tests below refused something.
  const size_t before = errors.size();
  const std::pair<const char*, const Standby_Def::Resource*> sides[] = {{"source", &def.source()},
                                                                          {"target", &def.target()}};
  for (const auto& side : sides)
    {
      const std::string at = side.first;
      const Standby_Def::Resource& r = *side.second;
      if (r.host_id != self)
        errors.add(at + ".host_id", "resource " + r.id + " names host '" + r.host_id +
                                      "', but the SQLite plug-in acts only on files of this host ('" + self + "')");
      for (const char* suffix : SIDE_SUFFIXES)
        if (ends_with(r.name, suffix))
          errors.add(at + ".name", "file " + r.data_dir + "/" + r.name + " of resource " + r.id +
                                     " is named as SQLite names the side files of a database (" + suffix +
                                     "); name the database file itself");
      std::string path, why;
      // An empty name is blamed on the name field, any other failure to resolve on the directory.
      if (!_settings.dirs.resolve(r, path, why))
        errors.add(r.name.empty() ? at + ".name" : at + ".data_dir", why);
    }
  const nlohmann::json* options = def.find_options();
  if (options == nullptr)
    errors.add("options", "cannot be read");
  else
    for (const auto& option : options->items())
      errors.add("options." + option.key(), "unknown option: the SQLite plug-in takes no options");
  if (errors.size() != before)
    return;
  // What is left: temporary names and files another standby uses.
  std::string why;
  // Runs the host and suffix tests again, but those have passed by now, so a refusal comes from
  // the tests that are not repeated above.
  if (!check_submit(def, current, registered, why))
    {
      // A second name of a file is the fault of its member.
      std::string path, again;
      // check_submit() returns only text, so the field is found by repeating the hard link test
      // and comparing messages. For a temporary name or a claimed file nothing matches, and the
      // error is added with an empty path.
      for (const auto& side : sides)
        if (path.empty() && !single_name(*side.second, again) && again == why)
          path = std::string(side.first) + ".name";
      errors.add(path, why);
    }
}

Standby_Creator* make_sqlite_standby_creator(Standby_Creator_Exterminator* destroy)
{
  // Without a place for the deleting function the caller could not be told how to free the object,
  // so none is made. *destroy is written only once the object exists.
  if (destroy == nullptr)
    return nullptr;
  Sqlite_Standby_Creator* creator = new (std::nothrow) Sqlite_Standby_Creator;
  if (creator == nullptr)
    {
      errno = ENOMEM;
      return nullptr;
    }
  *destroy = &destroy_creator;
  return creator;
}
