// Creators for the registry and service tests. Every maker is a separate
// symbol so one library serves every kind of configuration record; the
// counters let a test see that a refused creator was really destroyed.

#include "standby/standby_creator.h"
#include "standby/standby_export.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <string>

namespace {

std::atomic<int> made{0};
std::atomic<int> destroyed{0};

class Test_Creator : public Standby_Creator {
public:
  explicit Test_Creator(int init_result, const char* reason = nullptr) : _init_result(init_result), _reason(reason)
  {
    ++made;
  }
  ~Test_Creator() override = default;

  int init(int argc, char** argv) override
  {
    // "<argc>:<word>|<word>|" so a test sees count, words and their split.
    _args = std::to_string(argc) + ":";
    for (int i = 0; i < argc; ++i)
      _args += std::string(argv[i]) + "|";
    if (argv[argc] != nullptr)
      _args += "UNTERMINATED";
    if (_init_result == -1)
      errno = EINVAL;
    // A refusal in the creator's own words, beside errno.
    if (_init_result == -1 && _reason != nullptr)
      init_failed(std::string(argc > 0 ? argv[0] : "") + ": " + _reason);
    return _init_result;
  }

  Standby* create(Standby_Def_var) override { return nullptr; }

  const std::string& args() const { return _args; }

private:
  int _init_result;
  const char* _reason;
  std::string _args;
};

void destroy_creator(void* p)
{
  ++destroyed;
  delete static_cast<Test_Creator*>(p);
}

Standby_Creator* make(Standby_Creator_Exterminator* gobbler, int init_result, const char* reason = nullptr)
{
  Test_Creator* creator = new (std::nothrow) Test_Creator(init_result, reason);
  if (creator == nullptr)
  {
    errno = ENOMEM;
    return nullptr;
  }
  *gobbler = destroy_creator;
  return creator;
}

} // namespace

extern "C" {

STANDBY_EXPORT Standby_Creator* make_test_creator(Standby_Creator_Exterminator* gobbler)
{
  return make(gobbler, 0);
}

// init fails with -1.
STANDBY_EXPORT Standby_Creator* make_failing_init_creator(Standby_Creator_Exterminator* gobbler)
{
  return make(gobbler, -1);
}

// init fails with -1 and says why in its own words.
STANDBY_EXPORT Standby_Creator* make_reasoned_init_creator(Standby_Creator_Exterminator* gobbler)
{
  return make(gobbler, -1, "not an option of this creator");
}

// Makes nothing, as a maker short of memory would.
STANDBY_EXPORT Standby_Creator* make_null_creator(Standby_Creator_Exterminator* gobbler)
{
  *gobbler = destroy_creator;
  errno = ENOMEM;
  return nullptr;
}

STANDBY_EXPORT int test_creators_made()
{
  return made;
}

STANDBY_EXPORT int test_creators_destroyed()
{
  return destroyed;
}

// What init was given, for a creator this library made.
STANDBY_EXPORT const char* test_creators_args(const Standby_Creator* creator)
{
  return static_cast<const Test_Creator*>(creator)->args().c_str();
}

}
