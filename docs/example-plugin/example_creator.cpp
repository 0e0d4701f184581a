/*
 * Supplies the plug-in's standby creator: make_example_standby_creator builds it and hands back
 * the function that destroys it. init must come first, since it collects the allowed directories
 * that create copies into each standby and check_submit_fields tests definitions against. Failures
 * are reported through return values and errno or, for a submitted definition, gathered in errors.
 */
#include "example_creator.h"

#include "contracts/host_id.h"
#include "standby/standby_def_errors.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace {

int refuse(const std::string& why)
{
  ACE_ERROR((LM_ERROR, ACE_TEXT("Example standby creator: %C\n"), why.c_str()));
  errno = EINVAL;   // for the loader's message
  return -1;
}

// Pairs with the new in make_example_standby_creator, so the object is freed by the module that
// allocated it and through its real type.
void destroy_creator(void* creator)
{
  delete static_cast<Example_Creator*>(creator);
}

} // namespace

int Example_Creator::init(int argc, char** argv)
{
  try
    {
      for (int i = 0; i < argc; ++i)
        {
          const std::string word = argv[i];
          if (word != "--allow-dir")
            return refuse("unknown word '" + word + "' (expected --allow-dir DIR)");
          if (i + 1 >= argc)
            return refuse("--allow-dir needs a directory");
          const std::string dir = argv[++i];
          // Kept as the directory really is, so paths can be compared
          // after their own links are resolved.
          char real[PATH_MAX];
          struct stat st;
          // The root is ruled out on the resolved path, so "/tmp/.." is refused as well; allowing
          // it would allow every directory.
          if (dir.empty() || dir[0] != '/' || ::realpath(dir.c_str(), real) == nullptr ||
              ::stat(real, &st) != 0 || !S_ISDIR(st.st_mode) || std::strcmp(real, "/") == 0)
            return refuse("--allow-dir " + dir + ": not an existing absolute directory (other than /)");
          _settings.allowed_dirs.push_back(real);
        }
    }
  catch (const std::exception& e)
    {
      return refuse(e.what());
    }
  return 0;
}

Standby* Example_Creator::create(Standby_Def_var def)
{
  try
    {
      // nothrow covers only the memory of the object itself; an exception from the constructor
      // goes to the catch below.
      Standby* s = new (std::nothrow) Example_Standby(def, _settings);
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

void Example_Creator::check_submit_fields(const Standby_Def& def, const Standby*, const registry_type&,
                                          Standby_Def_Errors& errors)
{
  const std::string self = Host_ID::instance()->c_str();
  const struct {
    const char* side;
    const Standby_Def::Resource& r;
  } sides[] = {{"source", def.source()}, {"target", def.target()}};
  // Checking goes on after a bad field, so one submit reports the problems of both sides together,
  // under names such as "source.data_dir".
  for (const auto& s : sides)
    {
      const std::string at = s.side;
      if (s.r.host_id != self)
        errors.add(at + ".host_id", "expected this host ('" + self + "'): the plug-in copies local files only");
      std::string why;
      if (!Example_Standby::check_dir(_settings, s.r.data_dir, why))
        errors.add(at + ".data_dir", "expected a directory below one the plug-in allows: " + why);
      if (!Example_Standby::check_name(s.r.name, why))
        errors.add(at + ".name", "expected a file name: " + why);
    }

  // Null only when memory ran out building them: refused, not passed.
  const nlohmann::json* options = def.find_options();
  if (options == nullptr)
    {
      errors.add("options", "cannot be read (out of memory)");
      return;
    }
  // Only options that are present are checked, so leaving out chunk_kb is accepted.
  for (auto it = options->begin(); it != options->end(); ++it)
    {
      // The type is tested before the value is read: a string would make get throw, and 1.5 would
      // be cut to 1 and pass.
      if (it.key() != "chunk_kb")
        errors.add("options." + it.key(), "unknown option (the plug-in knows chunk_kb)");
      else if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > MAX_CHUNK_KB)
        errors.add("options.chunk_kb", "expected an integer from 1 to " + std::to_string(MAX_CHUNK_KB));
    }
}

extern "C" __attribute__((visibility("default"))) Standby_Creator*
make_example_standby_creator(Standby_Creator_Exterminator* destroy)
{
  Standby_Creator* c = new (std::nothrow) Example_Creator;
  if (c == nullptr)
    {
      errno = ENOMEM;
      return nullptr;
    }
  if (destroy != nullptr)
    *destroy = &destroy_creator;
  return c;
}
