#ifndef HOST_ACCESS_TOKEN_H
#define HOST_ACCESS_TOKEN_H

#include <string>

// The shared secret that every request must present as
// "Authorization: Bearer <token>". Without a token file loaded, every request
// is let through (loopback listening only, see Host_Options).
class Access_Token {
public:
  Access_Token() = default;
  Access_Token(const Access_Token&) = delete;
  Access_Token& operator=(const Access_Token&) = delete;
  ~Access_Token();   // wipes the secret

  // Reads the token from the file's first line (surrounding blanks dropped).
  // false with a message (never the token) when the file cannot be read, is
  // not a regular file, can be read by group or others, or holds no token
  // of at least 16 bytes.
  bool load(const std::string& path, std::string& error);

  bool required() const { return !_token.empty(); }

  // Whether an Authorization header value carries the token. The comparison
  // takes the same time whatever the presented value holds, so a client
  // cannot find the token byte by byte.
  bool accepts(const std::string& authorization) const;

private:
  std::string _token;
};

// Equal in time that depends only on the length of expected.
bool constant_time_equal(const std::string& presented, const std::string& expected);

#endif
