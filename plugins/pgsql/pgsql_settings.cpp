/*
 * Turns a standby definition and the creator's command-line limits into the settings that the
 * PostgreSQL tools and connections use, refusing what does not pass. Pgsql_Creator_Conf::parse()
 * collects the allowed roots, tools directories and OS users; check() holds the definition against
 * them, fills the settings and reports refusals through a callback, and load() wraps it to keep
 * the first. open_passfile() needs the user and path check() stored, and endpoint() uses the
 * descriptor it leaves, or the plain path without one. The pgsql_check functions hold the shared
 * rules for names, addresses and paths.
 */
#include "plugins/pgsql/pgsql_settings.h"

#include "contracts/host_id.h"
#include "standby/standby_def.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char* const DEFAULT_BIN_DIR = "/usr/lib/postgresql/15/bin";
const char* const DEFAULT_OS_USER = "postgres";

// Both sides are clusters of this host: the same port under the same host
// name, or under a loopback name on either side, is one server.
bool same_server(const Pgsql_Side& a, const Pgsql_Side& b)
{
  auto lower = [](std::string t) {
    for (char& c : t)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  auto loopback = [](const std::string& h) {
    return h == "localhost" || h == "::1" || h == "[::1]" || h.compare(0, 4, "127.") == 0;
  };
  const std::string ha = lower(a.host);
  const std::string hb = lower(b.host);
  // Ports compare as text, which works because address() refuses leading zeros. A loopback name on
  // one side is enough: "db1" and "localhost", both on 5432, count as one server.
  return a.port == b.port && (ha == hb || loopback(ha) || loopback(hb));
}

bool all_chars(const std::string& s, const char* extra)
{
  for (unsigned char c : s)
    if (!std::isalnum(c) && std::strchr(extra, c) == nullptr)
      return false;
  return true;
}

// Accepts a whole decimal number from 1 to 86400; "60s", "0" and "" are refused and leave `v` as
// it was. errno is cleared first because strtol() reports overflow through it.
bool positive_int(const char* text, int& v)
{
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || n <= 0 || n > 86400)
    return false;
  v = static_cast<int>(n);
  return true;
}

bool contains(const std::vector<std::string>& v, const std::string& s)
{
  for (const std::string& e : v)
    if (e == s)
      return true;
  return false;
}

// A string option of the definition: absent leaves `v`; another type is refused.
bool string_option(const nlohmann::json& opts, const char* key, std::string& v, std::string& why)
{
  auto it = opts.find(key);
  if (it == opts.end() || it->is_null())
    return true;
  if (!it->is_string())
    {
      why = std::string("option \"") + key + "\" is not a string";
      return false;
    }
  v = it->get<std::string>();
  return true;
}

bool integer_option(const nlohmann::json& opts, const char* key, long long lo, long long hi, long long& v,
                    std::string& why)
{
  auto it = opts.find(key);
  if (it == opts.end() || it->is_null())
    return true;
  if (!it->is_number_integer() || it->get<long long>() < lo || it->get<long long>() > hi)
    {
      why = std::string("option \"") + key + "\" is not an integer from " + std::to_string(lo) + " to " +
            std::to_string(hi);
      return false;
    }
  v = it->get<long long>();
  return true;
}

// One side's checks; false when any failed.
bool side_of(const Standby_Def::Resource& r, const std::string& label, const std::vector<std::string>& roots,
             Pgsql_Side& side, const Pgsql_Settings::Refuse& refuse)
{
  bool ok = true;
  if (!pgsql_check::address(r.address, side.host, side.port))
    {
      refuse(label + ".address", label + " address '" + r.address + "' is not host:port");
      ok = false;
    }
  side.dbname = r.name.empty() ? "postgres" : r.name;
  if (!pgsql_check::identifier(side.dbname))
    {
      refuse(label + ".name", label + " database name '" + r.name + "' is refused");
      ok = false;
    }
  // An empty `roots` skips the root check below: check() passes an empty list for a directory on
  // another host.
  if (!pgsql_check::clean_path(r.data_dir))
    {
      refuse(label + ".data_dir", label + " data directory '" + r.data_dir + "' is not a clean absolute path");
      ok = false;
    }
  else if (!roots.empty() && !pgsql_check::under_root(r.data_dir, roots))
    {
      refuse(label + ".data_dir", label + " data directory '" + r.data_dir + "' is not under an allowed root");
      ok = false;
    }
  side.data_dir = r.data_dir;
  return ok;
}

// The keys check() reads. check_unknown_options() refuses a key that is not listed here, so a new
// option has to be added in both places.
const char* const OPTIONS[] = {"os_user", "bin_dir", "replication_role", "password_file", "slot",
                               "timeout", "max_lag_bytes", "clone_max_rate", "socket_dir"};

// A conninfo value in single quotes; the values are checked already, the
// quoting keeps it safe whatever they hold.
std::string quoted(const std::string& v)
{
  std::string q = "'";
  for (char c : v)
    {
      if (c == '\'' || c == '\\')
        q += '\\';
      q += c;
    }
  return q + "'";
}

}  // namespace

// -r, -b and -u may be repeated; the first OS user and the first tools directory become the
// defaults in check(). Parsing stops at the first bad option, and what came before it is already
// stored.
bool Pgsql_Creator_Conf::parse(int argc, char** argv, std::string& why)
{
  for (int i = 0; i < argc; ++i)
    {
      const std::string opt = argv[i] != nullptr ? argv[i] : "";
      if (opt == "-i")
        {
          ignore_resource_auth = true;
          continue;
        }
      if (opt != "-r" && opt != "-b" && opt != "-u" && opt != "-t")
        {
          why = "unknown option '" + opt + "'";
          return false;
        }
      if (i + 1 >= argc || argv[i + 1] == nullptr)
        {
          why = "option " + opt + " needs a value";
          return false;
        }
      const std::string val = argv[++i];
      if (opt == "-t")
        {
          if (!positive_int(val.c_str(), timeout))
            {
              why = "bad time limit '" + val + "'";
              return false;
            }
        }
      else if (opt == "-u")
        {
          if (!pgsql_check::identifier(val))
            {
              why = "bad OS user '" + val + "'";
              return false;
            }
          os_users.push_back(val);
        }
      else
        {
          if (!pgsql_check::clean_path(val) || val == "/")
            {
              why = "'" + val + "' is not a clean absolute directory";
              return false;
            }
          (opt == "-r" ? roots : bin_dirs).push_back(val);
        }
    }
  // The built-in defaults apply only when no value was given: one -b replaces the default
  // directory instead of adding to it. Roots have no default, and check() refuses a creator
  // without one.
  if (bin_dirs.empty())
    bin_dirs.push_back(DEFAULT_BIN_DIR);
  if (os_users.empty())
    os_users.push_back(DEFAULT_OS_USER);
  return true;
}

// Runs the whole check and keeps just the first refusal. `s` is written to either way, so it is
// fit for use only when this returns true.
bool Pgsql_Settings::load(const Standby_Def& def, const Pgsql_Creator_Conf& conf, Pgsql_Settings& s, std::string& why)
{
  std::string first;
  check(def, conf, s, [&](const std::string&, const std::string& message) {
    if (first.empty())
      first = message;
  });
  if (first.empty())
    return true;
  why = first;
  return false;
}

// Reports a refusal as field and message and goes on, so one pass can show several; a field of ""
// marks a fault of the creator's. Values may be stored in `s` although they were refused. Only
// options that cannot be read end it early.
void Pgsql_Settings::check(const Standby_Def& def, const Pgsql_Creator_Conf& conf, Pgsql_Settings& s,
                           const Refuse& refuse)
{
  if (conf.roots.empty())
    refuse("", "the creator allows no data directory root (-r)");
  // Of a pair across hosts only this host's directory is checked against
  // this host's roots: the other host checks its own.
  s.cross_host = def.source().host_id != def.target().host_id;
  const char* self = Host_ID::instance()->c_str();
  const std::string me = self != nullptr ? self : "";
  // Within one host both sides count as here; across hosts a side is here when its host id is this
  // host's.
  const bool source_here = !s.cross_host || def.source().host_id == me;
  const bool target_here = !s.cross_host || def.target().host_id == me;
  const std::vector<std::string> none;
  const bool source_ok = side_of(def.source(), "source", source_here ? conf.roots : none, s.source, refuse);
  const bool target_ok = side_of(def.target(), "target", target_here ? conf.roots : none, s.target, refuse);
  s.here = !s.cross_host ? Pgsql_Settings::HERE_BOTH
           : source_here  ? Pgsql_Settings::HERE_SOURCE
           : target_here  ? Pgsql_Settings::HERE_TARGET
                          : Pgsql_Settings::HERE_NONE;
  const bool sides = source_ok && target_ok;
  if (s.cross_host)
    ;   // two hosts: the same path or port are two clusters
  else if (sides && s.source.data_dir == s.target.data_dir)
    refuse("target.data_dir", "source and target data directories are the same");
  else if (sides)
    {
      // A directory inside the other is copied by every base backup of the
      // outer one and goes with it when that one is deleted; links may make
      // two different names one place, so the resolved paths count too.
      const std::string& sd = s.source.data_dir;
      const std::string& td = s.target.data_dir;
      const std::string rs = pgsql_check::resolved(sd), rt = pgsql_check::resolved(td);
      // The names as written are compared before the resolved ones, so the message shows resolved
      // paths just when links make the two overlap. With /srv/b a link to /srv/a, the first two
      // tests pass it and rs == rt catches it.
      if (pgsql_check::inside(td, sd))
        refuse("target.data_dir", "target data directory '" + td + "' lies inside the source's '" + sd + "'");
      else if (pgsql_check::inside(sd, td))
        refuse("target.data_dir", "target data directory '" + td + "' holds the source's '" + sd + "'");
      else if (rs == rt)
        refuse("target.data_dir", "target data directory '" + td + "' is the source's '" + sd + "' (both resolve to '" +
                                    rt + "')");
      else if (pgsql_check::inside(rt, rs))
        refuse("target.data_dir", "target data directory '" + td + "' lies inside the source's '" + sd +
                                    "' (resolved: '" + rt + "' inside '" + rs + "')");
      else if (pgsql_check::inside(rs, rt))
        refuse("target.data_dir", "target data directory '" + td + "' holds the source's '" + sd +
                                    "' (resolved: '" + rs + "' inside '" + rt + "')");
    }
  if (sides && !s.cross_host && same_server(s.source, s.target))
    refuse("target.address", "source and target addresses are the same (" + s.source.address() + " and " +
                                 s.target.address() + " name one server of this host)");

  // Built from the definition's text on first use: refuse rather than take
  // options that could not be built for none.
  const nlohmann::json* options = def.find_options();
  if (options == nullptr)
    {
      refuse("options", "the definition's options could not be read (out of memory)");
      return;
    }
  const nlohmann::json& opts = *options;
  std::string why;
  auto text = [&](const char* key, std::string& v) {
    if (!string_option(opts, key, v, why))
      refuse(std::string("options.") + key, why);
  };
  auto integer = [&](const char* key, long long lo, long long hi, long long& v) {
    if (!integer_option(opts, key, lo, hi, v, why))
      {
        refuse(std::string("options.") + key, why);
        return false;
      }
    return true;
  };

  // Defaults go in before the options are read, because an absent or null option leaves its
  // variable alone. The slot name defaults to one made from the definition's id.
  std::string os_user = conf.os_users.empty() ? std::string() : conf.os_users.front();
  s.bin_dir = conf.bin_dirs.empty() ? std::string() : conf.bin_dirs.front();
  s.slot = pgsql_check::slot_of(def.id());
  text("os_user", os_user);
  text("replication_role", s.role);
  text("password_file", s.passfile);
  text("bin_dir", s.bin_dir);
  text("slot", s.slot);
  long long timeout = conf.timeout;
  long long lag = s.max_lag_bytes;
  if (integer("timeout", 1, 86400, timeout))
    s.timeout = static_cast<int>(timeout);
  if (integer("max_lag_bytes", 0, 1LL << 40, lag))
    s.max_lag_bytes = lag;
  // 0 passes, 1 to 31 are refused by the second test, and 32 to 1048576 pass.
  if (integer("clone_max_rate", 0, 1048576, s.clone_max_rate) && s.clone_max_rate != 0 && s.clone_max_rate < 32)
    refuse("options.clone_max_rate", "option \"clone_max_rate\" is below pg_basebackup's least rate of 32 kB/s");

  // The allow list comes first: a name that is not on it is not looked up on the system.
  if (!contains(conf.os_users, os_user))
    refuse("options.os_user", "OS user '" + os_user + "' is not allowed by the creator");
  else if (!Pgsql_Tool_User::lookup(os_user, s.user, why))
    {
      // The creator's default user is the creator's fault, not the field's.
      auto named = opts.find("os_user");
      refuse(named != opts.end() && !named->is_null() ? "options.os_user" : "", why);
    }
  if (!contains(conf.bin_dirs, s.bin_dir))
    refuse("options.bin_dir", "tools directory '" + s.bin_dir + "' is not allowed by the creator");
  if (!pgsql_check::identifier(s.role))
    refuse("options.replication_role", "replication role '" + s.role + "' is refused");
  if (!pgsql_check::slot(s.slot))
    refuse("options.slot", "replication slot name '" + s.slot + "' is refused");
  auto sock = opts.find("socket_dir");
  if (sock != opts.end() && !sock->is_null())
    {
      // One directory for every host, or one per host id.
      const nlohmann::json* mine = &*sock;
      // In an object only this host's entry is looked at; without one, socket_dir stays as it was
      // and nothing is refused.
      if (sock->is_object())
        {
          auto it = sock->find(me);
          mine = it == sock->end() ? nullptr : &*it;
        }
      // The type test has to stay first: get<std::string>() throws on a value that is no string.
      if (mine != nullptr && (!mine->is_string() || !pgsql_check::clean_path(mine->get<std::string>()) ||
                              !all_chars(mine->get<std::string>(), "/._-")))
        refuse("options.socket_dir", "option \"socket_dir\" is not a plain absolute path, nor an object of one per "
                                     "host id");
      else if (mine != nullptr)
        s.socket_dir = mine->get<std::string>();
    }
  // Stricter than clean_path() alone: a path with a blank or a quote in it is refused here.
  if (!s.passfile.empty() && (!pgsql_check::clean_path(s.passfile) || !all_chars(s.passfile, "/._-")))
    refuse("options.password_file", "password file '" + s.passfile + "' is not a plain absolute path");
}

void Pgsql_Settings::check_unknown_options(const nlohmann::json& options, const Refuse& refuse)
{
  if (!options.is_object())
    return;
  std::string known;
  for (const char* k : OPTIONS)
    known += (known.empty() ? "" : ", ") + std::string(k);
  for (auto it = options.begin(); it != options.end(); ++it)
    {
      bool found = false;
      for (const char* k : OPTIONS)
        found = found || it.key() == k;
      if (!found)
        refuse("options." + it.key(), "unknown option \"" + it.key() + "\" (the PostgreSQL plug-in takes " + known +
                                        ")");
    }
}

// Keeps the descriptor only when the opened file is a regular one, owned and readable by the
// tools' user and closed to group and others. On failure `why` names the cause and passfile_fd is
// unchanged.
bool Pgsql_Settings::open_passfile(std::string& why)
{
  // setfsuid/setfsgid change only this thread's file-system identity: the
  // open is checked with the tools' user's rights, as libpq in the tools
  // would read it. Without root they cannot change, and the open runs as
  // the daemon's own user, which is then the one that may read it.
  const bool as_root = geteuid() == 0;
  if (as_root)
    {
      setfsgid(user.gid);
      setfsuid(user.uid);
    }
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; O_CLOEXEC
  // closes the descriptor in programs this process executes.
  int fd = ::open(passfile.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  // Saved now, because the identity calls below may overwrite errno.
  const int err = errno;
  if (as_root)
    {
      setfsuid(0);
      setfsgid(0);
    }
  if (fd < 0)
    {
      why = "password file " + passfile + " cannot be read by " + user.name + ": " + std::strerror(err);
      return false;
    }
  // fstat() examines the file that was opened, not whatever the path names by now. A mode of 0640,
  // for example, fails below because 0640 & 0077 is 0040.
  struct stat st;
  std::string bad;
  if (fstat(fd, &st) != 0)
    bad = std::string("cannot be examined: ") + std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    bad = "is not a regular file";
  else if (st.st_uid != user.uid)
    bad = "belongs to uid " + std::to_string(st.st_uid) + ", not to " + user.name;
  else if ((st.st_mode & 0077) != 0)
    {
      char mode[8];
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      bad = std::string("has mode ") + mode + ": its group or others may read it (it must be 0600 or 0400)";
    }
  else if ((st.st_mode & S_IRUSR) == 0)
    bad = "is not readable by its owner " + user.name;
  if (!bad.empty())
    {
      ::close(fd);
      why = "password file " + passfile + " " + bad;
      return false;
    }
  // Copies of the settings share the one descriptor, and the deleter closes it when the last copy
  // goes.
  passfile_fd = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  return true;
}

std::vector<std::string> Pgsql_Settings::tool_env() const
{
  // LC_ALL=C keeps the tools' output untranslated: Pgsql_Standby::control() and control_data()
  // search it for English labels such as "Database cluster state:".
  std::vector<std::string> env = {"PATH=" + bin_dir + ":/usr/bin:/bin", "HOME=" + user.home, "USER=" + user.name,
                                  "LOGNAME=" + user.name, "LC_ALL=C", "LANG=C", "PGCONNECT_TIMEOUT=10"};
  if (!passfile.empty())
    env.push_back("PGPASSFILE=" + passfile);
  return env;
}

// A path such as /proc/self/fd/7 works only within this process and while the descriptor is open,
// so a copy of the settings has to stay alive as long as the endpoint is used.
Pgsql_Endpoint Pgsql_Settings::endpoint(const Pgsql_Side& side, int connect_timeout) const
{
  Pgsql_Endpoint ep;
  ep.host = side.host;
  ep.port = side.port;
  ep.dbname = side.dbname;
  ep.user = role;
  // libpq reopens the descriptor checked above, whatever the path names now.
  ep.passfile = passfile_fd ? "/proc/self/fd/" + std::to_string(*passfile_fd) : passfile;
  ep.connect_timeout = connect_timeout;
  return ep;
}

// The password file goes in by path, unlike in endpoint(), because /proc/self/fd means something
// else in another process. The result reads like host='db1' port='5432' user='repl'
// application_name='standby_a'.
std::string Pgsql_Settings::conninfo(const Pgsql_Side& primary) const
{
  std::string c = "host=" + quoted(primary.host) + " port=" + quoted(primary.port) + " user=" + quoted(role) +
                  " application_name=" + quoted(slot);
  if (!passfile.empty())
    c += " passfile=" + quoted(passfile);
  return c;
}

namespace pgsql_check {

// Splits at the last colon, so "[::1]:5432" gives "::1" and "5432". An IPv6 address without
// brackets is refused, as a colon is no host name character here. `host` and `port` are written
// only on success.
bool address(const std::string& text, std::string& host, std::string& port)
{
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return false;
  std::string h = text.substr(0, colon);
  std::string p = text.substr(colon + 1);
  // Five characters at most keep strtol() below from overflowing. Without leading zeros each port
  // has one spelling, which same_server() counts on.
  if (p.empty() || p.size() > 5 || !all_chars(p, "") || p[0] == '0')
    return false;
  for (char c : p)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  long n = std::strtol(p.c_str(), nullptr, 10);
  if (n < 1 || n > 65535)
    return false;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']')
    {
      h = h.substr(1, h.size() - 2);
      for (unsigned char c : h)
        if (!std::isxdigit(c) && c != ':' && c != '.')
          return false;
    }
  else if (h.size() > 253 || !all_chars(h, ".-") || h[0] == '-' || h[0] == '.')
    return false;
  if (h.empty())
    return false;
  host = h;
  port = p;
  return true;
}

// 63 bytes is the longest name PostgreSQL keeps in a standard build. "db_1" passes; "1db", "db-1"
// and "" do not.
bool identifier(const std::string& s)
{
  if (s.empty() || s.size() > 63 || std::isdigit(static_cast<unsigned char>(s[0])))
    return false;
  return all_chars(s, "_");
}

// PostgreSQL's own character rule for slot names. A leading digit is allowed, unlike in
// identifier().
bool slot(const std::string& s)
{
  if (s.empty() || s.size() > 63)
    return false;
  for (unsigned char c : s)
    if (!(std::islower(c) || std::isdigit(c) || c == '_'))
      return false;
  return true;
}

// Judges the text alone and does not look at the disk. Refusing "/a//b", "/a/./b", "/a/../b" and
// "/a/" is what lets under_root() and inside() work by comparing prefixes. "/" passes, so a caller
// that must not take it has to exclude it.
bool clean_path(const std::string& p)
{
  if (p.empty() || p[0] != '/' || p.size() > 1024)
    return false;
  if (p == "/")
    return true;
  if (p.back() == '/')
    return false;
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f)
      return false;
  size_t start = 1;
  while (start <= p.size())
    {
      size_t end = p.find('/', start);
      if (end == std::string::npos)
        end = p.size();
      std::string seg = p.substr(start, end - start);
      if (seg.empty() || seg == "." || seg == "..")
        return false;
      start = end + 1;
    }
  return true;
}

// Strictly below a root: with /srv/pg, "/srv/pg/a" passes, while "/srv/pg" itself and "/srv/pgx"
// do not, as a slash must follow the root. A root of "/" is skipped, since every absolute path
// lies below it.
bool under_root(const std::string& p, const std::vector<std::string>& roots)
{
  if (!clean_path(p))
    return false;
  for (const std::string& r : roots)
    {
      if (!clean_path(r) || r == "/")
        continue;
      if (p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/')
        return true;
    }
  return false;
}

// Expects clean paths; equal ones are not inside each other. "/" needs its own case because no
// second slash follows it.
bool inside(const std::string& inner, const std::string& outer)
{
  if (outer == "/")
    return inner.size() > 1 && inner[0] == '/';
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// With /srv/link pointing to /data and nothing named "new" there, "/srv/link/new" becomes
// "/data/new": parts move from head to tail until realpath() succeeds. If nothing resolves, the
// path comes back as given.
std::string resolved(const std::string& p)
{
  // The longest existing head is resolved; what does not exist yet (a
  // target the create will make) is put back behind it.
  std::string head = p, tail;
  for (int depth = 0; depth < 256 && !head.empty(); ++depth)
    {
      char* real = realpath(head.c_str(), nullptr);
      if (real != nullptr)
        {
          std::string out = real;
          std::free(real);
          if (!tail.empty())
            out += (out == "/" ? "" : "/") + tail;
          return out;
        }
      const size_t slash = head.rfind('/');
      if (slash == std::string::npos)
        break;
      tail = head.substr(slash + 1) + (tail.empty() ? "" : "/" + tail);
      head = slash == 0 ? std::string("/") : head.substr(0, slash);
      if (head == "/" && tail.empty())
        break;
    }
  return p;
}

// Looks at each prefix in turn: for /a/b/c at /a, /a/b and /a/b/c. lstat() is needed because
// stat() would follow the link. A part that does not exist counts as no link.
bool no_symlinks(const std::string& p, std::string& why)
{
  for (size_t pos = 1;;)
    {
      size_t next = p.find('/', pos);
      std::string prefix = next == std::string::npos ? p : p.substr(0, next);
      struct stat st;
      if (lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        {
          why = "'" + prefix + "' is a symbolic link";
          return false;
        }
      if (next == std::string::npos)
        return true;
      pos = next + 1;
    }
}

// An id of "Db-1" gives "standby_db_1". The prefix takes 8 of the 63 characters slot() allows, so
// at most 55 characters of the id are kept.
std::string slot_of(const std::string& def_id)
{
  std::string s = "standby_";
  for (unsigned char c : def_id)
    {
      if (s.size() >= 63)
        break;
      s += (std::isalnum(c) ? static_cast<char>(std::tolower(c)) : '_');
    }
  return s;
}

}  // namespace pgsql_check
