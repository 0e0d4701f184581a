#ifndef HOST_HOST_OPTIONS_H
#define HOST_HOST_OPTIONS_H

#include "host/http_limits.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// One address to listen on, as given on the command line ("ADDR:PORT",
// "[v6]:PORT"). Port 0 asks the kernel for a free one.
struct Host_Endpoint {
  std::string address;
  uint16_t port = 0;

  bool loopback() const;
  std::string text() const;   // "127.0.0.1:50309", "[::1]:50309"
};

// Command line of standby-host.
struct Host_Options {
  static const uint16_t DEFAULT_HTTP_PORT = 50309;
  static const uint16_t DEFAULT_HTTPS_PORT = 60309;

  std::string root = "/";
  bool create_root = false;           // else a missing root is refused
  std::string component;              // empty: the platform's default
  std::string host_id;                // empty: the machine id
  Host_Endpoint listen{"127.0.0.1", DEFAULT_HTTP_PORT};
  bool tls = false;                   // certificate and key given
  Host_Endpoint listen_tls{"127.0.0.1", DEFAULT_HTTPS_PORT};
  std::string tls_cert;
  std::string tls_key;
  // Peer calls between daemons (host/README.md, "Peer calls"): all four
  // files with --listen-peer, the peers file alone for calls out only
  // with the three TLS files.
  bool listen_peer_given = false;
  Host_Endpoint listen_peer;
  std::string peer_ca;
  std::string peer_cert;
  std::string peer_key;
  std::string peers;                  // --peers FILE
  std::vector<std::string> creators;
  std::string resources;
  bool authorize_all = false;
  std::string journal;
  std::string alerts;
  std::string log;                    // empty: standard error
  std::string log_level = "info";     // trace, debug, info, warning or error
  std::string token_file;
  std::string routes;                 // empty: ../etc/standby-routes.json next to the binary
  std::string port_file;
  HTTP_Limits limits;                 // --limit NAME=VALUE
  bool help = false;

  // Whether path lies under the root (or, with the root "/", under the
  // component's state directory): such a file is the daemon's own and is
  // opened as one (never through a link, owned, one link).
  bool in_state(const std::string& path) const;
};

// Parses argv into options and checks how they fit together. 0 on success
// (opts.help set when --help was asked); -1 with a one-line message in error.
int parse_host_options(int argc, char** argv, Host_Options& opts, std::string& error);

// Parses "ADDR:PORT"; false when it is not one.
bool parse_endpoint(const std::string& text, Host_Endpoint& ep);

void print_host_usage(std::ostream& out);

#endif
