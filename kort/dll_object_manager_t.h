#ifndef KORT_DLL_OBJECT_MANAGER_T_H
#define KORT_DLL_OBJECT_MANAGER_T_H

#include "kort/dll_object_entry_t.h"

#include <ace/Guard_T.h>

#include <map>
#include <new>
#include <string>
#include <vector>

namespace kort {

// Distinguishes registries that would otherwise be the same type.
struct DLL_Object_Manager_Default_Tag {};

// Objects made by plug-ins, by key, each with the destroy function and the
// library reference of its plug-in. Filled once, then only read; nothing
// removes a single entry.
template <typename OBJ, typename GOBBLER, typename LOCK, typename TAG = DLL_Object_Manager_Default_Tag>
class DLL_Object_Manager_T
{
public:
  typedef DLL_Object_Entry_T<OBJ, GOBBLER> entry_type;
  typedef TAG tag_type;

  DLL_Object_Manager_T() = default;
  DLL_Object_Manager_T(const DLL_Object_Manager_T&) = delete;
  DLL_Object_Manager_T& operator=(const DLL_Object_Manager_T&) = delete;
  virtual ~DLL_Object_Manager_T() = default;

  // Takes over obj, gobbler and one reference to dll: 0. When the key is
  // already present (or memory runs out) nothing is taken over: -1.
  int insert(const std::string& key, const std::string& dll, OBJ* obj, GOBBLER gobbler)
  {
    ACE_Write_Guard<LOCK> guard(lock_);
    try
    {
      std::string path(dll);
      auto slot = map_.emplace(key, entry_type());
      if (!slot.second)
        return -1;
      slot.first->second = entry_type(std::move(path), obj, gobbler);
      return 0;
    }
    catch (const std::bad_alloc&)
    {
      return -1;
    }
  }

  OBJ* find(const std::string& key) const
  {
    ACE_Read_Guard<LOCK> guard(lock_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second.object();
  }

  // Hands the library references of every entry to the caller, unclosed, so
  // that destroying the registry destroys the objects but leaves the plug-in
  // code mapped; the caller closes them with entry_type::close_dll. Short of
  // memory the references are dropped unclosed: the libraries then stay
  // mapped for good, which is the safe side.
  std::vector<std::string> release_dlls() noexcept
  {
    ACE_Write_Guard<LOCK> guard(lock_);
    std::vector<std::string> dlls;
    try
    {
      dlls.reserve(map_.size());
    }
    catch (const std::bad_alloc&)
    {
    }
    for (auto& slot : map_)
    {
      std::string dll = slot.second.release_dll();
      if (!dll.empty() && dlls.size() < dlls.capacity())
        dlls.push_back(std::move(dll));
    }
    return dlls;
  }

protected:
  mutable LOCK lock_;                    // guards map_
  std::map<std::string, entry_type> map_;
};

} // namespace kort

#endif
