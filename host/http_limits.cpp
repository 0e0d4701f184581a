#include "host/http_limits.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <thread>

namespace {

// Exactly one of size and ms is set in a row. Both users test size and otherwise go through ms, so
// a row with neither would dereference a null member pointer. min and max are both allowed values.
struct Limit_Row {
  const char* name;
  size_t HTTP_Limits::*size;
  unsigned HTTP_Limits::*ms;
  size_t min;
  size_t max;
  const char* meaning;
};

const Limit_Row ROWS[] = {
  {"max-connections", &HTTP_Limits::max_connections, nullptr, 1, 1000000,
   "open connections per listener; further ones are closed at once"},
  {"max-header-bytes", &HTTP_Limits::max_header_bytes, nullptr, 1024, 1024 * 1024,
   "bytes of the request line and header fields (431)"},
  {"max-headers", &HTTP_Limits::max_headers, nullptr, 8, 10000, "header fields of a request (431)"},
  {"max-body", &HTTP_Limits::max_body, nullptr, 1024, size_t(1) << 30,
   "bytes of a request body, chunked or not (413)"},
  {"max-batch", &HTTP_Limits::max_batch, nullptr, 1, 1000000, "calls in one JSON-RPC batch (-32600)"},
  {"max-depth", &HTTP_Limits::max_depth, nullptr, 2, 1000,
   "nesting of arrays and objects in a JSON-RPC text (-32600)"},
  {"idle-timeout-ms", nullptr, &HTTP_Limits::idle_timeout_ms, 1, 3600000,
   "an open connection waiting for its next request; then closed"},
  {"header-timeout-ms", nullptr, &HTTP_Limits::header_timeout_ms, 1, 3600000,
   "from a request's first byte to the end of its header; then closed"},
  {"body-timeout-ms", nullptr, &HTTP_Limits::body_timeout_ms, 1, 3600000, "reading a request body; then closed"},
  {"write-timeout-ms", nullptr, &HTTP_Limits::write_timeout_ms, 1, 3600000, "writing a reply; then closed"},
  {"io-threads", &HTTP_Limits::io_threads, nullptr, 1, 64, "threads doing every connection's I/O"},
  {"workers", &HTTP_Limits::workers, nullptr, 1, 1024, "threads parsing and dispatching request bodies"},
};

}  // namespace

size_t HTTP_Limits::default_io_threads()
{
  const size_t cores = std::thread::hardware_concurrency();
  const size_t half = (cores + 1) / 2;
  return half < 2 ? 2 : half > 8 ? 8 : half;
}

bool HTTP_Limits::set(const std::string& assignment, std::string& error)
{
  const size_t eq = assignment.find('=');
  // Without '=' this is the whole text, so a bare "workers" finds its row and is refused for its
  // empty value, not as an unknown name.
  const std::string name = assignment.substr(0, eq);
  for (const Limit_Row& row : ROWS)
    {
      if (name != row.name)
        continue;
      const std::string value = eq == std::string::npos ? std::string() : assignment.substr(eq + 1);
      // strtoull would accept a sign and wrap "-1" to a huge number, hence digits only. Twelve
      // digits cannot overflow it.
      if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos)
        {
          error = "--limit " + name + " wants a whole number, got '" + value + "'";
          return false;
        }
      const unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
      if (n < row.min || n > row.max)
        {
          error = "--limit " + name + " must be between " + std::to_string(row.min) + " and " +
                  std::to_string(row.max) + ", got " + value;
          return false;
        }
      // The cast to unsigned loses nothing: no ms row allows more than 3600000.
      if (row.size != nullptr)
        this->*row.size = static_cast<size_t>(n);
      else
        this->*row.ms = static_cast<unsigned>(n);
      return true;
    }
  error = "--limit: unknown limit '" + name + "' (see --help)";
  return false;
}

void HTTP_Limits::print_usage(std::ostream& out)
{
  const HTTP_Limits defaults;
  for (const Limit_Row& row : ROWS)
    {
      const unsigned long long v = row.size != nullptr ? defaults.*row.size : defaults.*row.ms;
      std::string head = std::string("    ") + row.name + "=" + std::to_string(v);
      // Pads to a column, but would also cut a longer head; the longest now,
      // header-timeout-ms=10000, takes 27 with its indent.
      head.resize(29, ' ');
      out << head << row.meaning << "\n";
    }
}
