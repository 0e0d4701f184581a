#include "standby/standby_creator.h"

#include "standby/standby_def_errors.h"

#include <map>
#include <mutex>

namespace {

// The reasons creators gave for a refused init, by creator: beside the
// objects, so that the class keeps the layout plug-ins were built with.
// A leaf lock.
std::mutex reasons_lock;
std::map<const Standby_Creator*, std::string>& reasons()
{
  static std::map<const Standby_Creator*, std::string>* const map = new std::map<const Standby_Creator*, std::string>;
  return *map;
}

}  // namespace

Standby_Creator::Standby_Creator(unsigned build) : _build_flags(build) {}

Standby_Creator::~Standby_Creator()
{
  std::lock_guard<std::mutex> guard(reasons_lock);
  reasons().erase(this);
}

void Standby_Creator::init_failed(const std::string& why)
{
  try
    {
      std::lock_guard<std::mutex> guard(reasons_lock);
      reasons()[this] = why;
    }
  catch (...)
    {
      // Out of memory: the loader names errno instead.
    }
}

std::string Standby_Creator::init_failure_reason() const
{
  try
    {
      std::lock_guard<std::mutex> guard(reasons_lock);
      auto it = reasons().find(this);
      return it != reasons().end() ? it->second : std::string();
    }
  catch (...)
    {
      return std::string();
    }
}

int Standby_Creator::init(int, char**)
{
  return 0;
}

int Standby_Creator::fini()
{
  return 0;
}

bool Standby_Creator::check_submit(const Standby_Def&, const Standby*, const registry_type&, std::string&)
{
  return true;
}

void Standby_Creator::check_submit_fields(const Standby_Def& def, const Standby* current,
                                          const registry_type& registered, Standby_Def_Errors& errors)
{
  std::string why;
  // A refusal that leaves why empty still adds an error, with a text naming the agent.
  if (!check_submit(def, current, registered, why))
    errors.add("", why.empty() ? std::string("refused by the standby creator for agent '") + def.agent() + "'" : why);
}

bool Standby_Creator_Conf_Traits::accept(const Standby_Creator& creator, std::string& why)
{
  // Overwrites why in both cases; an empty text is what signals acceptance.
  why = standby_build_mismatch(creator.build_flags());
  return why.empty();
}

std::string Standby_Creator_Conf_Traits::init_refusal(const Standby_Creator& creator)
{
  return creator.init_failure_reason();
}
