#include "contracts/http_options.h"

#include "contracts/host_settings.h"

#include <mutex>

HTTP_Listen_Address::Type HTTP_Listen_Address::get_type() const { return type; }

ACE_UINT16 HTTP_Listen_Address::get_port() const { return port; }

HTTP_Options* HTTP_Options::instance()
{
  static HTTP_Options options;
  return &options;
}

const HTTP_Listen_Address* HTTP_Options::listen_address(size_t index) const
{
  // Host_Settings replaces its list as a whole and keeps the old one alive
  // as long as someone holds it; we keep the last one we handed out, so the
  // pointer stays valid until the addresses change.
  static std::mutex lock;
  static std::shared_ptr<const std::vector<HTTP_Listen_Address>> held;
  std::shared_ptr<const std::vector<HTTP_Listen_Address>> list =
      Host_Settings::instance()->listen_addresses_ptr();
  std::lock_guard<std::mutex> guard(lock);
  held = list;
  if (!held || index >= held->size())
    return nullptr;
  return &(*held)[index];
}
