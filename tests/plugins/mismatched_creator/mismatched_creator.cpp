// A creator compiled with the opposite NDEBUG setting of the build it is
// part of, on purpose (before any header): the loader must refuse it before
// its init runs, and destroy it. The counters let a test see both.
#ifdef NDEBUG
#undef NDEBUG
#else
#define NDEBUG 1
#endif

#include "standby/standby_creator.h"
#include "standby/standby_export.h"

#include <atomic>
#include <cerrno>
#include <new>

namespace {

std::atomic<int> made{0};
std::atomic<int> inits{0};
std::atomic<int> destroyed{0};

class Mismatched_Creator : public Standby_Creator {
public:
  Mismatched_Creator() { ++made; }
  int init(int, char**) override
  {
    ++inits;
    return 0;
  }
  Standby* create(Standby_Def_var) override { return nullptr; }
};

void destroy_creator(void* p)
{
  ++destroyed;
  delete static_cast<Mismatched_Creator*>(p);
}

} // namespace

extern "C" {

STANDBY_EXPORT Standby_Creator* make_mismatched_creator(Standby_Creator_Exterminator* gobbler)
{
  Mismatched_Creator* creator = new (std::nothrow) Mismatched_Creator;
  if (creator == nullptr)
    {
      errno = ENOMEM;
      return nullptr;
    }
  *gobbler = destroy_creator;
  return creator;
}

// 1 when this library was compiled with NDEBUG.
STANDBY_EXPORT int mismatched_creator_ndebug()
{
#ifdef NDEBUG
  return 1;
#else
  return 0;
#endif
}

STANDBY_EXPORT int mismatched_creator_made()
{
  return made;
}

STANDBY_EXPORT int mismatched_creator_inits()
{
  return inits;
}

STANDBY_EXPORT int mismatched_creator_destroyed()
{
  return destroyed;
}

}
