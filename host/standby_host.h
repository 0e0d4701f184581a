#ifndef HOST_STANDBY_HOST_H
#define HOST_STANDBY_HOST_H

#include "host/host_options.h"

#include <memory>
#include <string>

// The daemon's life: platform settings, reactor, job journal, the module
// (through ACE's service configurator), its JSON-RPC routes and the HTTP
// listeners; then, on stop(), all of it undone in reverse order.
class Standby_Host {
public:
  explicit Standby_Host(const Host_Options& opts);
  Standby_Host(const Standby_Host&) = delete;
  Standby_Host& operator=(const Standby_Host&) = delete;
  ~Standby_Host();   // stop()

  // Everything up to serving requests. false with a message (the parts
  // already started are stopped again by stop()).
  bool start(std::string& error);
  // Stops taking requests, lets the running ones finish, finishes the
  // service (running actions end and are recorded), stops the reactor and
  // writes the last job events. Idempotent.
  void stop();

  class Parts;

private:
  // The root exists (or was created with --create-root) and no other
  // daemon serves it; false with a message.
  bool claim_root(std::string& error);
  bool load_module(std::string& error);
  // Every creator record's library and maker load; false naming each one
  // that does not.
  bool check_creators(std::string& error) const;
  bool write_port_file(std::string& error) const;

  const Host_Options& _opts;
  std::unique_ptr<Parts> _parts;   // what start() built, in start order
};

// Directory of the running program (for the module and routes beside it).
std::string program_dir();

#endif
