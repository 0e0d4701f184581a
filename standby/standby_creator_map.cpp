#include "standby/standby_creator_map.h"

#include <ace/Guard_T.h>

#include <new>

Standby_Creator_Map* Standby_Creator_Map::_instance = nullptr;
std::vector<std::string>* Standby_Creator_Map::_retired_dlls = nullptr;

Standby_Creator_Map::Standby_Creator_Map() = default;

Standby_Creator_Map::~Standby_Creator_Map() = default;

Standby_Creator_Map* Standby_Creator_Map::instance()
{
  if (_instance == nullptr)
    _instance = new (std::nothrow) Standby_Creator_Map;
  return _instance;
}

void Standby_Creator_Map::close_instance()
{
  Standby_Creator_Map* map = _instance;
  if (map == nullptr)
    return;
  _instance = nullptr;

  std::vector<std::string> dlls = map->release_dlls();
  delete map;  // creators destroyed by their plug-ins, which stay mapped

  // Should the list not grow, the references stay open: the libraries then
  // remain mapped until the process ends, never too early.
  try
  {
    if (_retired_dlls == nullptr)
      _retired_dlls = new std::vector<std::string>;
    _retired_dlls->insert(_retired_dlls->end(), dlls.begin(), dlls.end());
  }
  catch (const std::bad_alloc&)
  {
  }
}

void Standby_Creator_Map::release_libraries()
{
  std::vector<std::string>* dlls = _retired_dlls;
  _retired_dlls = nullptr;
  if (dlls == nullptr)
    return;
  for (const std::string& dll : *dlls)
    entry_type::close_dll(dll);
  delete dlls;
}

std::vector<std::string> Standby_Creator_Map::agents() const
{
  std::vector<std::string> keys;
  for (const auto& slot : map_)
    keys.push_back(slot.first);
  return keys;
}

void Standby_Creator_Map::load_failed(const Load_Failure& f)
{
  ACE_Write_Guard<ACE_Null_Mutex> guard(lock_);
  try
  {
    _failures.push_back(f);
  }
  catch (const std::bad_alloc&)
  {
    // Still in the log; only this list misses it.
  }
}

std::vector<Standby_Creator_Map::Load_Failure> Standby_Creator_Map::failures() const
{
  ACE_Read_Guard<ACE_Null_Mutex> guard(lock_);
  return _failures;
}
