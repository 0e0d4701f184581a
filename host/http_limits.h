#ifndef HOST_HTTP_LIMITS_H
#define HOST_HTTP_LIMITS_H

#include <cstddef>
#include <ostream>
#include <string>

// What one HTTP listener of the daemon grants a client, and what the
// JSON-RPC texts it serves may hold. Every limit has a name for
// "--limit NAME=VALUE" on the command line; host/README.md lists them.
struct HTTP_Limits {
  size_t max_connections = 4096;     // open connections per listener; more are closed at once
  size_t max_header_bytes = 16384;   // request line and header fields together (431)
  size_t max_headers = 64;           // header fields (431)
  size_t max_body = 1024 * 1024;     // body bytes, whatever the framing (413)
  size_t max_batch = 1000;           // calls in one batch (-32600)
  size_t max_depth = 64;             // nesting of a JSON-RPC text (-32600)
  unsigned idle_timeout_ms = 5000;   // a connection without a request in progress
  unsigned header_timeout_ms = 10000;  // first byte of a request to its last header byte (then closed)
  unsigned body_timeout_ms = 30000;  // the whole body (then closed)
  unsigned write_timeout_ms = 30000; // the whole reply
  size_t io_threads = default_io_threads();  // threads serving every connection's reads and writes
  size_t workers = 16;               // threads parsing and dispatching request bodies

  // Half the machine's cores, 2 to 8: each I/O thread has its own context
  // and connections, so more of them serve more clients at once.
  static size_t default_io_threads();

  // Sets the limit named by "NAME=VALUE". false with a message.
  bool set(const std::string& assignment, std::string& error);
  // One line per limit: name, default and meaning.
  static void print_usage(std::ostream& out);
};

#endif
