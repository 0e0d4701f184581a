#ifndef CONTRACTS_HOST_SETTINGS_H
#define CONTRACTS_HOST_SETTINGS_H

#include "contracts/contracts_export.h"
#include "contracts/http_options.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Process-wide settings of the host: identity, component name, file-system
// root, web listen addresses, resource authorisations and the alert spool.
// The host (or a test) sets them before the module starts; every accessor is
// thread-safe.
//
// Resource-state file: one JSON object whose members map a resource id to
// "authorized", "unauthorized" or an integer state, e.g.
//   {"db-1": "authorized", "db-2": "unauthorized", "db-3": 7}
class CONTRACTS_EXPORT Host_Settings {
public:
  static Host_Settings* instance();
  Host_Settings(const Host_Settings&) = delete;
  Host_Settings& operator=(const Host_Settings&) = delete;

  void host_id(const std::string&);
  std::string host_id() const;          // default: gethostname()
  void component(const std::string&);
  std::string component() const;        // replaces $COMPONENT; default "standby"
  void root(const std::string&);
  std::string root() const;             // prefix of every absolute template path; default "/"

  void listen_addresses(const std::vector<HTTP_Listen_Address>&);
  std::vector<HTTP_Listen_Address> listen_addresses() const;
  // Stable snapshot for HTTP_Options (kept alive until the next change).
  std::shared_ptr<const std::vector<HTTP_Listen_Address>> listen_addresses_ptr() const;

  void resource_state(const std::string& resource_id, int state);
  void authorize_all(bool);
  // Declares the states of a resource-state file (format above); returns the
  // number of states declared, -1 when the file cannot be read or parsed.
  int load_resource_states(const char* path);
  // RSRC_ST_UNAUTHORIZED unless declared or authorize_all.
  int resource_state_of(const std::string& resource_id) const;

  void alert_spool(const std::string& path);
  // Default <root>/var/opt/marvane/orvest/$COMPONENT/alerts/upstream.jsonl
  std::string alert_spool() const;

  void reset();                         // back to defaults (tests)

private:
  Host_Settings();

  // Guards every member below; a leaf lock.
  mutable std::mutex _lock;
  std::string _host_id;
  std::string _component;
  std::string _root;
  std::shared_ptr<const std::vector<HTTP_Listen_Address>> _listen;
  std::map<std::string, int> _states;
  bool _authorize_all;
  std::string _alert_spool;             // empty: the default under root
};

#endif
