// The raw loopback HTTP client of tests/support/raw_client.h.

#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

Raw_Client::Raw_Client(int port)
{
  _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (_fd >= 0 && ::connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
      ::close(_fd);
      _fd = -1;
    }
}

Raw_Client::~Raw_Client()
{
  if (_fd >= 0)
    ::close(_fd);
}

bool Raw_Client::send(const std::string& data)
{
  size_t at = 0;
  while (at < data.size())
    {
      // The kernel may take only part of the data, so the loop goes on from what was accepted.
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would by default end the test process.
      ssize_t n = ::send(_fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      at += static_cast<size_t>(n);
    }
  return true;
}

Raw_Client::Response Raw_Client::read_response(bool to_head)
{
  Response r;
  size_t end;
  while ((end = _in.find("\r\n\r\n")) == std::string::npos)
    if (!fill())
      return r;
  // The head keeps the CRLF of its last line, and the erase also drops the blank line. For
  // "HTTP/1.1 200 OK" with no headers, end is 15: 17 bytes are kept, 19 removed, and the status is
  // read at offset 9.
  r.head = _in.substr(0, end + 2);
  _in.erase(0, end + 4);
  if (r.head.compare(0, 5, "HTTP/") != 0 || r.head.size() < 12)
    return r;
  r.status = std::atoi(r.head.c_str() + 9);
  size_t length = 0;
  // Lowering works byte for byte, so an offset found in the lowered copy also fits r.head. The 17
  // skips the CRLF and the 15 characters of the header name with its colon.
  const size_t cl = lower(r.head).find("\r\ncontent-length:");
  if (cl != std::string::npos && !to_head)
    length = std::strtoul(r.head.c_str() + cl + 17, nullptr, 10);
  while (_in.size() < length)
    if (!fill())
      {
        // A body cut short resets the status to 0, though the head stays filled in.
        r.status = 0;
        return r;
      }
  r.body = _in.substr(0, length);
  _in.erase(0, length);
  return r;
}

bool Raw_Client::closed_by_peer()
{
  for (;;)
    {
      if (!fill())
        return true;
      _in.clear();
    }
}

bool Raw_Client::open_now()
{
  // MSG_PEEK leaves a waiting byte in the socket for a later read. Waiting data gives 1 and an
  // orderly close gives 0, so both answer false.
  char c;
  ssize_t n = ::recv(_fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string Raw_Client::lower(std::string s)
{
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool Raw_Client::fill()
{
  pollfd p{_fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) <= 0)
    return false;
  char buf[65536];
  ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
  if (n <= 0)
    return false;
  _in.append(buf, static_cast<size_t>(n));
  return true;
}

std::string post_text(const std::string& body, const std::string& extra_headers)
{
  return "POST /jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string call_text(const std::string& method, const std::string& params_text, int id)
{
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"" + method +
         "\",\"params\":" + params_text + "}";
}
