#ifndef TESTS_SUPPORT_RAW_CLIENT_H
#define TESTS_SUPPORT_RAW_CLIENT_H

// HTTP spoken byte for byte over loopback, for tests that send what no
// well-behaved client would: the client and the request texts it sends.

#include <string>

// A plain TCP client that says exactly what a test wants, however wrong.
class Raw_Client {
public:
  explicit Raw_Client(int port);
  Raw_Client(const Raw_Client&) = delete;
  Raw_Client& operator=(const Raw_Client&) = delete;
  ~Raw_Client();

  bool ok() const { return _fd >= 0; }

  // false once the peer no longer takes data.
  bool send(const std::string& data);

  // The next response: status (0 when the connection ended first), its
  // header block and body (by Content-Length; none in the answer to a HEAD,
  // to_head). Waits at most 30 s.
  struct Response {
    int status = 0;
    std::string head;
    std::string body;
  };
  Response read_response(bool to_head = false);

  // Whether the server has ended the connection (reads and drops what it
  // still sends); waits at most 30 s.
  bool closed_by_peer();

  // Whether the connection is still open right now (nothing waits).
  bool open_now();

private:
  static std::string lower(std::string s);
  bool fill();

  int _fd = -1;
  std::string _in;
};

// A POST of body to /jsonrpc, Content-Length and all; extra_headers are
// whole lines, each ending in CRLF.
std::string post_text(const std::string& body, const std::string& extra_headers = std::string());

// The text of a JSON-RPC call whose params are already JSON text.
std::string call_text(const std::string& method, const std::string& params_text, int id = 1);

#endif
