#include "host/access_token.h"

#include "runtime/owned_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cctype>

namespace {

const char BLANKS[] = " \t\r\n";
const size_t MIN_TOKEN_BYTES = 16;

std::string trimmed(const std::string& s)
{
  size_t b = s.find_first_not_of(BLANKS);
  if (b == std::string::npos)
    return std::string();
  // Cannot be npos, since a non-blank was found above. For " ab " b is 1 and e is 2, giving 2
  // characters.
  size_t e = s.find_last_not_of(BLANKS);
  return s.substr(b, e - b + 1);
}

}  // namespace

Access_Token::~Access_Token()
{
  // Keep the secret from lingering in freed memory.
  volatile char* p = &_token[0];
  for (size_t i = 0; i < _token.size(); ++i)
    p[i] = 0;
}

bool Access_Token::load(const std::string& path, std::string& error)
{
  // A FIFO would hold the start, and a secret others can read is no secret.
  std::string why;
  const int fd = open_regular_file(path, true, why);
  if (fd < 0)
    {
      error = "cannot use token file " + why;
      return false;
    }
  std::string text;
  char buf[4096];
  for (;;)
    {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        {
          error = "cannot read token file " + path + ": " + std::strerror(errno);
          ::close(fd);
          return false;
        }
      if (n == 0)
        break;
      text.append(buf, static_cast<size_t>(n));
      if (text.find('\n') != std::string::npos || text.size() > 65536)
        break;
    }
  ::close(fd);
  _token = trimmed(text.substr(0, text.find('\n')));
  volatile char* p = text.empty() ? nullptr : &text[0];
  for (size_t i = 0; p != nullptr && i < text.size(); ++i)
    p[i] = 0;
  if (_token.empty())
    {
      error = "token file " + path + " holds no token";
      return false;
    }
  // Short tokens fall to guessing, however constant the comparison.
  if (_token.size() < MIN_TOKEN_BYTES)
    {
      error = "token in " + path + " is too short: " + std::to_string(_token.size()) + " bytes, at least " +
              std::to_string(MIN_TOKEN_BYTES) + " wanted";
      _token.clear();
      return false;
    }
  return true;
}

bool Access_Token::accepts(const std::string& authorization) const
{
  if (_token.empty())
    return true;
  // "Bearer" is compared without regard to case, as HTTP schemes are.
  static const char SCHEME[] = "bearer ";
  // Leaves out the terminating null: n is 7, and a header needs at least 8 characters to go on.
  const size_t n = sizeof SCHEME - 1;
  if (authorization.size() <= n)
    return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != SCHEME[i])
      return false;
  return constant_time_equal(trimmed(authorization.substr(n)), _token);
}

bool constant_time_equal(const std::string& presented, const std::string& expected)
{
  // Every byte of expected is visited whatever presented holds; a length
  // mismatch only sets the result.
  unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  const size_t plen = presented.size();
  for (size_t i = 0; i < expected.size(); ++i)
    {
      // Zero stands in past the end of presented, which keeps the index in range; diff is already
      // 1 if the lengths differ.
      unsigned char p = i < plen ? static_cast<unsigned char>(presented[i]) : 0;
      diff |= static_cast<unsigned char>(p ^ static_cast<unsigned char>(expected[i]));
    }
  return diff == 0;
}
