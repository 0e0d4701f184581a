/*
 * Loads a bearer token from a file and checks Authorization header values against it. load() keeps
 * the trimmed first line, and accepts() strips the scheme and blanks from the header before
 * comparing the rest. An empty token turns checking off, so a caller must heed a false from
 * load().
 */
#include "host/access_token.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <cctype>

namespace {

const char BLANKS[] = " \t\r\n";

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
  std::ifstream in(path);
  if (!in)
    {
      error = "cannot read token file " + path + ": " + std::strerror(errno);
      return false;
    }
  std::string line;
  std::getline(in, line);
  _token = trimmed(line);
  if (_token.empty())
    {
      error = "token file " + path + " holds no token";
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
