/*
 * Turns the environment and the command line into a Ctl_Options, and reads token files.
 * from_environment has to run before parse_options, since both write the same fields and the later
 * one wins. parse_options stops at the first bad argument with the message in error; what it had
 * stored by then stays in o. read_token and wants_json need no Ctl_Options: one takes a path, the
 * other scans the raw arguments.
 */
#include "tools/ctl_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace {

// --timeout's value: a plain number of seconds, from 0 to 1e9.
bool parse_seconds(const std::string& text, double& seconds)
{
  char* end = nullptr;
  // strtod sets errno on a range error but never clears it, so an old value would make a good
  // number look bad.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // Empty text needs its own test: strtod stops at once on the closing '\0', which would pass as
  // 0. "5s" fails as end is at 's', and "nan" and "inf" fail isfinite.
  if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0 || v > 1e9)
    return false;
  seconds = v;
  return true;
}

}  // namespace

// The environment gives the defaults; options override them.
void from_environment(Ctl_Options& o)
{
  // A variable that is set but empty counts as not set, so it can't wipe out the default URL.
  const char* url = std::getenv("STANDBY_URL");
  if (url != nullptr && *url != '\0')
    o.url = url;
  const char* token = std::getenv("STANDBY_TOKEN_FILE");
  if (token != nullptr && *token != '\0')
    o.token_file = token;
  const char* hosts = std::getenv("STANDBY_HOSTS_FILE");
  if (hosts != nullptr && *hosts != '\0')
    {
      o.hosts_file = hosts;
      // Records where the path came from; --hosts-file clears it again when it replaces the path.
      o.hosts_file_from_environment = true;
    }
}

// Options may stand anywhere; "-" alone is a word (standard input).
bool parse_options(int argc, char** argv, Ctl_Options& o, std::string& error)
{
  for (int i = 1; i < argc; ++i)
    {
      std::string a = argv[i];
      std::string value;
      bool inline_value = false;
      if (a.compare(0, 2, "--") == 0)
        {
          size_t eq = a.find('=');
          if (eq != std::string::npos)
            {
              value = a.substr(eq + 1);
              a = a.substr(0, eq);
              inline_value = true;
            }
        }
      // Gets the option's value from after '=' or from the next argument, moving i past it. The
      // next argument is taken even when it starts with '-': "--timeout -5" reads "-5", which
      // parse_seconds then refuses.
      auto take = [&](std::string& into) {
        if (inline_value)
          into = value;
        else if (i + 1 < argc)
          into = argv[++i];
        else
          {
            error = a + " needs a value";
            return false;
          }
        return true;
      };
      if (a == "--url")
        {
          if (!take(o.url))
            return false;
          o.url_given = true;
        }
      else if (a == "--token-file")
        {
          if (!take(o.token_file))
            return false;
        }
      else if (a == "--ca-file")
        {
          if (!take(o.ca_file))
            return false;
        }
      else if (a == "--host")
        {
          std::string h;
          if (!take(h))
            return false;
          // Repeatable options collect their values in order; for the others the last one given
          // wins.
          o.hosts.push_back(h);
        }
      else if (a == "--hosts-file")
        {
          if (!take(o.hosts_file))
            return false;
          o.hosts_file_from_environment = false;
        }
      else if (a == "--host-url")
        {
          std::string h;
          if (!take(h))
            return false;
          o.host_urls.push_back(h);
        }
      else if (a == "--timeout")
        {
          std::string t;
          if (!take(t))
            return false;
          if (!parse_seconds(t, o.timeout))
            {
              error = "--timeout wants seconds (a number of 0 or more), not '" + t + "'";
              return false;
            }
        }
      else if (a == "--limit")
        {
          std::string t;
          if (!take(t))
            return false;
          char* end = nullptr;
          long n = std::strtol(t.c_str(), &end, 10);
          // A number too large for long comes back from strtol as LONG_MAX, so the range test
          // refuses it too.
          if (t.empty() || *end != '\0' || n < 1 || n > 1000)
            {
              error = "--limit wants a number from 1 to 1000, not '" + t + "'";
              return false;
            }
          o.limit = n;
        }
      else if (a == "--json" && !inline_value)
        o.json = true;
      else if (a == "--wait" && !inline_value)
        o.wait = true;
      else if (a == "--watch" && !inline_value)
        o.watch = true;
      else if (a == "--force" && !inline_value)
        o.force = true;
      else if (a == "--keep-data" && !inline_value)
        o.keep_data = true;
      else if ((a == "--yes" || a == "-y") && !inline_value)
        o.yes = true;
      else if (a == "--if-idle" && !inline_value)
        o.if_idle = true;
      else if (a == "--dry-run" && !inline_value)
        o.dry_run = true;
      else if ((a == "--help" || a == "-h") && !inline_value)
        o.help = true;
      else if (a == "--version" && !inline_value)
        o.version = true;
      else if (a == "--completion" && !inline_value)
        o.completion = true;
      else if (a == "--man" && !inline_value)
        o.man = true;
      else if (a.size() > 1 && a[0] == '-')
        {
          error = "unknown option " + a;
          return false;
        }
      else
        o.words.push_back(argv[i]);
    }
  return true;
}

bool read_token(const std::string& path, std::string& token, std::string& error)
{
  std::ifstream in(path);
  if (!in)
    {
      error = "cannot read token file " + path;
      return false;
    }
  // Only the first line counts, so a file whose first line is blank holds no token even when text
  // follows.
  std::getline(in, token);
  size_t b = token.find_first_not_of(" \t\r\n");
  size_t e = token.find_last_not_of(" \t\r\n");
  // The trim also drops the '\r' of a CRLF file: for "  abc\r" b is 2 and e is 4, which gives
  // "abc". A line of blanks has no b and gives an empty token.
  token = b == std::string::npos ? std::string() : token.substr(b, e - b + 1);
  if (token.empty())
    {
      error = "token file " + path + " holds no token";
      return false;
    }
  return true;
}

// Whether --json is on the command line, so that even a failure to read
// the command line answers in JSON.
bool wants_json(int argc, char** argv)
{
  // Starts at 1 to skip the program's name and needs an exact match, as parse_options does for
  // this flag.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--json")
      return true;
  return false;
}
