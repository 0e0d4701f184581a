#ifndef KORT_DLL_OBJECT_ENTRY_T_H
#define KORT_DLL_OBJECT_ENTRY_T_H

#include <ace/DLL.h>
#include <ace/DLL_Manager.h>

#include <string>
#include <utility>

namespace kort {

// A registry entry: sole owner of one object made by a plug-in and of one
// reference to the plug-in's library. Moves, never copies.
template <typename OBJ, typename GOBBLER>
class DLL_Object_Entry_T
{
public:
  typedef OBJ object_type;
  typedef GOBBLER gobbler_type;

  DLL_Object_Entry_T() noexcept : obj_(nullptr), gobbler_(nullptr) {}
  DLL_Object_Entry_T(std::string&& dll, OBJ* obj, GOBBLER gobbler) noexcept
    : dll_(std::move(dll)), obj_(obj), gobbler_(gobbler) {}
  DLL_Object_Entry_T(DLL_Object_Entry_T&& other) noexcept
    : dll_(std::move(other.dll_)), obj_(other.obj_), gobbler_(other.gobbler_)
  {
    other.dll_.clear();
    other.obj_ = nullptr;
    other.gobbler_ = nullptr;
  }
  DLL_Object_Entry_T& operator=(DLL_Object_Entry_T&& other) noexcept
  {
    if (this != &other)
    {
      destroy();
      dll_ = std::move(other.dll_);
      obj_ = other.obj_;
      gobbler_ = other.gobbler_;
      other.dll_.clear();
      other.obj_ = nullptr;
      other.gobbler_ = nullptr;
    }
    return *this;
  }
  DLL_Object_Entry_T(const DLL_Object_Entry_T&) = delete;
  DLL_Object_Entry_T& operator=(const DLL_Object_Entry_T&) = delete;
  ~DLL_Object_Entry_T() { destroy(); }

  OBJ* object() const noexcept { return obj_; }
  const std::string& dll() const noexcept { return dll_; }

  // Destroys the object with the plug-in's own function (it was allocated in
  // the plug-in), or through its virtual destructor when there is none.
  void destroy_object() noexcept
  {
    if (obj_ != nullptr)
    {
      if (gobbler_ != nullptr)
        gobbler_(obj_);
      else
        delete obj_;
    }
    obj_ = nullptr;
    gobbler_ = nullptr;
  }

  // Gives up the library reference without closing it: the caller closes it
  // later (see close_dll), when nothing made by the plug-in is left.
  std::string release_dll() noexcept
  {
    std::string dll(std::move(dll_));
    dll_.clear();
    return dll;
  }

  // Closes one reference to a library opened through ACE_DLL.
  static void close_dll(const std::string& dll) noexcept
  {
    if (!dll.empty())
      ACE_DLL_Manager::instance(1024)->close_dll(dll.c_str());
  }

  void destroy() noexcept
  {
    destroy_object();
    close_dll(dll_);
    dll_.clear();
  }

private:
  std::string dll_;   // library path as configured; empty in an empty entry
  OBJ* obj_;
  GOBBLER gobbler_;
};

// Holds what one configuration record has loaded until the registry takes
// the object over (detach_). Without the detach its destructor undoes the
// load: the object is destroyed and the library handle closed.
template <typename OBJ, typename GOBBLER>
class DLL_Object_Entry_Ptr
{
public:
  typedef OBJ object_type;
  typedef GOBBLER gobbler_type;

  DLL_Object_Entry_Ptr() : detach_(false), dll_(false), obj_(nullptr), gobbler_(nullptr) {}
  DLL_Object_Entry_Ptr(const DLL_Object_Entry_Ptr&) = delete;
  DLL_Object_Entry_Ptr& operator=(const DLL_Object_Entry_Ptr&) = delete;
  ~DLL_Object_Entry_Ptr()
  {
    if (detach_)
      return;
    if (obj_ != nullptr && gobbler_ != nullptr)
      gobbler_(obj_);
    // ACE_DLL::close() gives the reference back only when the handle is
    // closed on destruction; this one was opened without, for the detach.
    dll_.close_handle_on_destruction_ = true;
    dll_.close();
  }

  bool detach_;
  ACE_DLL dll_;       // does not close its handle on destruction
  OBJ* obj_;
  GOBBLER gobbler_;
};

} // namespace kort

#endif
