#ifndef KORT_JSON_CONF_T_H
#define KORT_JSON_CONF_T_H

#include "runtime/json_conf.h"

#include <ace/ARGV.h>
#include <ace/Log_Msg.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kort {

// Record handler for load_json_config that loads one plug-in object per
// configuration record and registers it under the record's key value. A
// record that does not load is logged and leaves why in failure().
// TRAITS supplies:
//   key, key_len     name of the record member holding the registry key
//   name             what the objects are called in log messages
//   maker_type       OBJ* (*)(GOBBLER*), the plug-in's exported maker
//   entry_ptr_type   DLL_Object_Entry_Ptr<OBJ, GOBBLER>
//   map_type         registry with static instance() and insert()
//   accept(obj, why) false with why when the object made must not be used
//                    (asked before its init)
template <typename TRAITS>
class JSON_Conf_T : public JSON_Base_Conf
{
public:
  JSON_Conf_T() : JSON_Base_Conf(TRAITS::key, TRAITS::key_len) {}
  JSON_Conf_T(const JSON_Conf_T&) = delete;
  JSON_Conf_T& operator=(const JSON_Conf_T&) = delete;

  // Why the last record handled did not load, in one line; empty when it
  // loaded.
  const std::string& failure() const { return failure_; }

  bool handle_record() override
  {
    failure_.clear();
    // Whatever fails below, the holder's destructor releases what was
    // loaded so far (object and library handle).
    typename TRAITS::entry_ptr_type holder;

    if (holder.dll_.open(dll_.c_str(), RTLD_NOW, false) != 0)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to open dll '%s': %s\n"),
                 dll_.c_str(), loader_error(holder)));
      return failed("cannot load " + dll_ + ": " + loader_error(holder));
    }

    void* symbol = holder.dll_.symbol(init_.c_str());
    if (symbol == nullptr)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to get symbol '%s' from dll '%s': %s\n"),
                 init_.c_str(), dll_.c_str(), loader_error(holder)));
      return failed(dll_ + " has no maker " + init_);
    }

    typename TRAITS::maker_type maker = reinterpret_cast<typename TRAITS::maker_type>(symbol);
    errno = 0;
    holder.obj_ = maker(&holder.gobbler_);
    if (holder.obj_ == nullptr)
    {
      const int error = errno;
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create %s handler for method '%s': %m\n"),
                 TRAITS::name, uri_.c_str()));
      return failed(init_ + " of " + dll_ + " made nothing" + errno_text(error));
    }

    // Before init: a creator the module must not use goes no further than
    // its construction.
    std::string why;
    if (!TRAITS::accept(*holder.obj_, why))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Refused %s '%s' from dll '%s': %s\n"),
                 TRAITS::name, uri_.c_str(), dll_.c_str(), why.c_str()));
      return failed(dll_ + " refused: " + why);
    }

    // ACE_ARGV leaves argv null for an empty string; creators get the usual
    // null-terminated vector in every case.
    ACE_ARGV args(params_.c_str(), true);
    ACE_TCHAR* no_args[] = { nullptr };
    ACE_TCHAR** argv = args.argv() != nullptr ? args.argv() : no_args;
    errno = 0;
    if (holder.obj_->init(args.argc(), argv) == -1)
    {
      const int error = errno;
      // The creator's own reason, when it gave one, says more than errno.
      const std::string own = TRAITS::init_refusal(*holder.obj_);
      if (own.empty())
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init %s handler for method '%s': %m\n"),
                   TRAITS::name, uri_.c_str()));
      else
        ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to init %s handler for method '%s': %s\n"),
                   TRAITS::name, uri_.c_str(), own.c_str()));
      return failed(std::string(TRAITS::name) + " refused its params \"" + params_ + "\"" +
                    (own.empty() ? errno_text(error) : ": " + own));
    }

    typename TRAITS::map_type* map = TRAITS::map_type::instance();
    const bool taken = map != nullptr && map->find(uri_) != nullptr;
    if (map == nullptr || map->insert(uri_, dll_, holder.obj_, holder.gobbler_) == -1)
    {
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("Failed to load %s handelr(uri='%s', dll='%s', init='%s', params='%s')\n"),
                 TRAITS::name, uri_.c_str(), dll_.c_str(), init_.c_str(), params_.c_str()));
      return failed(taken ? std::string("an earlier record has the same key") : std::string("out of memory"));
    }

    holder.detach_ = true;
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("Loaded %s handler(uri='%s', dll='%s', init='%s', params='%s')\n"),
               TRAITS::name, uri_.c_str(), dll_.c_str(), init_.c_str(), params_.c_str()));
    return true;
  }

private:
  // Keeps why; false. Short of memory the reason is left empty.
  bool failed(const std::string& why) noexcept
  {
    try
    {
      failure_ = why;
    }
    catch (...)
    {
      failure_.clear();
    }
    return false;
  }

  // ": <text of error>", or nothing when the plug-in left errno unset.
  static std::string errno_text(int error)
  {
    return error != 0 ? std::string(": ") + std::strerror(error) : std::string();
  }

  static const ACE_TCHAR* loader_error(typename TRAITS::entry_ptr_type& holder)
  {
    const ACE_TCHAR* text = holder.dll_.error();
    return text != nullptr ? text : ACE_TEXT("unknown error");
  }

  std::string failure_;
};

} // namespace kort

#endif
