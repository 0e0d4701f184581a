#ifndef CONTRACTS_HTTP_OPTIONS_H
#define CONTRACTS_HTTP_OPTIONS_H

#include "contracts/contracts_export.h"

#include <ace/Basic_Types.h>

#include <cstddef>
#include <string>
#include <vector>

// One address the host's web server listens on.
struct CONTRACTS_EXPORT HTTP_Listen_Address {
  enum Type { TYPE_HTTP = 0, TYPE_HTTPS = 1 };
  Type type;
  ACE_UINT16 port;
  std::string address;

  Type get_type() const;
  ACE_UINT16 get_port() const;
};

// The web server's options, read from Host_Settings.
class CONTRACTS_EXPORT HTTP_Options {
public:
  static HTTP_Options* instance();
  // Null past the last address. The pointer stays valid until the listen
  // addresses are next changed in Host_Settings.
  const HTTP_Listen_Address* listen_address(size_t index) const;

private:
  HTTP_Options() = default;
};

#endif
