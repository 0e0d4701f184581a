/*
 * Turns the creator's arguments and a definition's JSON options into checked settings, and
 * completes them from the servers' option files and the password file. Mariadb_Creator_Conf::parse
 * fixes what is allowed: roots, OS users and programs. Mariadb_Settings::check holds a definition
 * against that and hands each problem to a callback, which load narrows down to the first message.
 * load_option_file and read_passwords rely on the paths, user and account names that check fills
 * in, so they come after it. The mariadb_check functions are the text and path rules shared by all
 * of these.
 */
#include "plugins/mariadb/mariadb_settings.h"

#include "plugins/mariadb/mariadb_option_file.h"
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

const char* const DEFAULT_OS_USER = "mysql";

// Letters, digits and the characters of extra pass. So does an empty text, which callers must
// refuse themselves.
bool all_chars(const std::string& s, const char* extra)
{
  for (unsigned char c : s)
    if (!std::isalnum(c) && std::strchr(extra, c) == nullptr)
      return false;
  return true;
}

// v is written only on success. errno is cleared first because strtoll sets it only on overflow;
// the test of *end refuses trailing text such as "12x", and with hi = 86400 the text "86401"
// fails.
bool positive_int(const std::string& text, long long hi, long long& v)
{
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || n <= 0 || n > hi)
    return false;
  v = n;
  return true;
}

bool contains(const std::vector<std::string>& v, const std::string& s)
{
  for (const std::string& e : v)
    if (e == s)
      return true;
  return false;
}

// Must list each key that check reads: check_unknown_options reports a key missing here as unknown
// although check would use it.
const char* const OPTIONS[] = {"os_user", "source_option_file", "target_option_file", "admin_user",
                               "replication_user", "check_user", "check_database", "password_file", "server_id",
                               "timeout", "max_lag_transactions", "heartbeat_period", "discard_errant"};

// One side's checks of the definition's resource; false when any failed.
bool side_of(const Standby_Def::Resource& r, const std::string& label, const std::vector<std::string>& roots,
             Mariadb_Side& side, const Mariadb_Settings::Refuse& refuse)
{
  // A flag instead of an early return, so that a bad address does not hide a bad data directory.
  bool ok = true;
  if (!mariadb_check::address(r.address, side.host, side.port))
    {
      refuse(label + ".address", label + " address '" + r.address + "' is not host:port");
      ok = false;
    }
  if (!mariadb_check::plain_path(r.data_dir))
    {
      refuse(label + ".data_dir", label + " data directory '" + r.data_dir + "' is not a plain absolute path");
      ok = false;
    }
  else if (!mariadb_check::under_root(r.data_dir, roots))
    {
      refuse(label + ".data_dir", label + " data directory '" + r.data_dir + "' is not under an allowed root");
      ok = false;
    }
  // Copied even when refused, because check compares the option files with it later.
  side.data_dir = r.data_dir;
  return ok;
}

}  // namespace

// -r and -u may be repeated and add up; for -t, -b and -s the last one wins. On false the fields
// set so far stay set.
bool Mariadb_Creator_Conf::parse(int argc, char** argv, std::string& why)
{
  // Starts at 0: the first argument is read as an option, not skipped as a program name.
  for (int i = 0; i < argc; ++i)
    {
      const std::string opt = argv[i] != nullptr ? argv[i] : "";
      if (opt == "-i")
        {
          ignore_resource_auth = true;
          continue;
        }
      // Unknown options are sorted out before a value is looked for, so the chain below can treat
      // what is left after -t and -u as -r, -b or -s, each of which takes a path.
      if (opt != "-r" && opt != "-u" && opt != "-t" && opt != "-b" && opt != "-s")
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
      long long n = 0;
      if (opt == "-t")
        {
          // The upper bound also keeps the cast to int below from losing anything.
          if (!positive_int(val, 86400, n))
            {
              why = "bad time limit '" + val + "'";
              return false;
            }
          timeout = static_cast<int>(n);
        }
      else if (opt == "-u")
        {
          if (!mariadb_check::name(val))
            {
              why = "bad OS user '" + val + "'";
              return false;
            }
          os_users.push_back(val);
        }
      else if (!mariadb_check::plain_path(val) || val == "/")
        {
          why = "'" + val + "' is not a plain absolute path";
          return false;
        }
      else if (opt == "-r")
        roots.push_back(val);
      else if (opt == "-b")
        bin_dir = val;
      else
        server = val;
    }
  // The default stands in only when no -u was given; naming one user drops it. The first entry is
  // also what check uses when a definition names no os_user.
  if (os_users.empty())
    os_users.push_back(DEFAULT_OS_USER);
  return true;
}

// Makes sure that the option file describes the same server as the definition before taking the
// socket, pid file, log and server id from it. Otherwise the plug-in could start or stop another
// server than the one meant.
bool Mariadb_Side::load_option_file(std::string& why)
{
  Mariadb_Option_File f;
  if (!f.load(option_file, why))
    return false;
  const std::string dir = f.get("datadir");
  // Only a single trailing slash is forgiven; any other spelling of the same directory is refused.
  if (dir != data_dir && dir != data_dir + "/")
    {
      why = "the option file " + option_file + " names the data directory '" + dir + "', not " + data_dir;
      return false;
    }
  // Compared as text: "03306" does not match "3306", and the address check never lets a leading
  // zero into port.
  if (f.get("port") != port)
    {
      why = "the option file " + option_file + " names the port '" + f.get("port") + "', not " + port;
      return false;
    }
  socket = f.get("socket");
  pid_file = f.get("pid-file");
  log_error = f.get("log-error");
  // Both are required: admin connections go through the socket, and server_pid finds the process
  // by the pid file.
  for (const std::string* p : {&socket, &pid_file})
    if (!mariadb_check::plain_path(*p) || p->size() > 100)
      {
        why = "the option file " + option_file + " must name the server's " + (p == &socket ? "socket" : "pid-file") +
              " by a plain absolute path (it names '" + *p + "')";
        return false;
      }
  // The log is only used for messages, so an unusable path is dropped rather than refused; readers
  // then fall back to standby_server.out.
  if (!log_error.empty() && !mariadb_check::plain_path(log_error))
    log_error.clear();
  long long id = 0;
  // 0 stands for an id that is missing or outside 1 to 4294967295, the largest 32-bit value.
  server_id = positive_int(f.get("server-id"), 4294967295LL, id) ? static_cast<unsigned long>(id) : 0;
  return true;
}

bool Mariadb_Settings::load(const Standby_Def& def, const Mariadb_Creator_Conf& conf, Mariadb_Settings& s,
                            std::string& why)
{
  std::string first;
  // check goes on after a refusal, so the later messages must not replace the first. s is filled
  // in even when the result is false.
  check(def, conf, s, [&](const std::string&, const std::string& message) {
    if (first.empty())
      first = message;
  });
  if (first.empty())
    return true;
  why = first;
  return false;
}

// Reports problems without stopping at the first, so one pass can show a user several. An option
// that is absent, null or refused leaves the value already in s, so defaults have to be there
// before the call.
void Mariadb_Settings::check(const Standby_Def& def, const Mariadb_Creator_Conf& conf, Mariadb_Settings& s,
                             const Refuse& refuse)
{
  // An empty field name marks a refusal that no field of the definition is to blame for.
  if (conf.roots.empty())
    refuse("", "the creator allows no root (-r) for data directories and option files");
  // A single & on purpose: && would skip the target after a bad source, leaving its problems
  // unreported and its fields unset.
  const bool sides = side_of(def.source(), "source", conf.roots, s.source, refuse) &
                     side_of(def.target(), "target", conf.roots, s.target, refuse);
  // Compared only when both sides passed, since a refused address leaves host and port unset.
  if (sides && s.source.data_dir == s.target.data_dir)
    refuse("target.data_dir", "source and target data directories are the same");
  if (sides && s.source.address() == s.target.address())
    refuse("target.address", "source and target addresses are the same");
  s.bin_dir = conf.bin_dir;
  s.server = conf.server;
  // The creator's limit is the default; the "timeout" option may replace it below.
  s.timeout = conf.timeout;

  const nlohmann::json* options = def.find_options();
  if (options == nullptr)
    {
      refuse("options", "the definition's options could not be read (out of memory)");
      return;
    }
  // Options that are not an object are treated as having no keys, so the required ones are then
  // refused as missing.
  const nlohmann::json& opts = options->is_object() ? *options : nlohmann::json::object();
  auto text = [&](const char* key, std::string& v) {
    auto it = opts.find(key);
    if (it == opts.end() || it->is_null())
      return;
    if (!it->is_string())
      refuse(std::string("options.") + key, std::string("option \"") + key + "\" is not a string");
    else
      v = it->get<std::string>();
  };
  // A JSON number such as 5.0 is no integer here and is refused. v keeps its value when the key is
  // absent or refused.
  auto integer = [&](const char* key, long long lo, long long hi, long long& v) {
    auto it = opts.find(key);
    if (it == opts.end() || it->is_null())
      return;
    if (!it->is_number_integer() || it->get<long long>() < lo || it->get<long long>() > hi)
      refuse(std::string("options.") + key, std::string("option \"") + key + "\" is not an integer from " +
                                              std::to_string(lo) + " to " + std::to_string(hi));
    else
      v = it->get<long long>();
  };
  std::string os_user = conf.os_users.empty() ? std::string() : conf.os_users.front();
  text("os_user", os_user);
  text("source_option_file", s.source.option_file);
  text("target_option_file", s.target.option_file);
  text("admin_user", s.admin_user);
  text("replication_user", s.replication_user);
  text("check_user", s.check_user);
  text("check_database", s.check_database);
  text("password_file", s.password_file);
  // v is loaded with the default before each call, because integer leaves it alone when the key is
  // absent. For server_id that default is 0, meaning none was given.
  long long v = s.timeout;
  integer("timeout", 1, 86400, v);
  s.timeout = static_cast<int>(v);
  v = 0;
  integer("server_id", 1, 4294967295LL, v);
  s.server_id = static_cast<unsigned long>(v);
  integer("max_lag_transactions", 0, 1LL << 40, s.max_lag_transactions);
  v = s.heartbeat_period;
  integer("heartbeat_period", 1, 60, v);
  s.heartbeat_period = static_cast<int>(v);
  auto discard = opts.find("discard_errant");
  if (discard != opts.end() && !discard->is_null())
    {
      if (!discard->is_boolean())
        refuse("options.discard_errant", "option \"discard_errant\" is not true or false");
      else
        s.discard_errant = discard->get<bool>();
    }

  std::string why;
  // The user is looked up only once the creator allows it. A failed lookup is laid to the option
  // only if the definition named the user; otherwise it came from the creator's list.
  if (!contains(conf.os_users, os_user))
    refuse("options.os_user", "OS user '" + os_user + "' is not allowed by the creator");
  else if (!Mariadb_Tool_User::lookup(os_user, s.user, why))
    refuse(opts.contains("os_user") ? "options.os_user" : "", why);
  for (Mariadb_Side* side : {&s.source, &s.target})
    {
      const std::string key = side == &s.source ? "options.source_option_file" : "options.target_option_file";
      const std::string& f = side->option_file;
      // The slash added to the data directory keeps neighbours apart: with /srv/db, the file
      // /srv/db2.cnf is accepted here and /srv/db/my.cnf is refused.
      if (f.empty())
        refuse(key, "no option file named for the " + std::string(side == &s.source ? "source" : "target"));
      else if (!mariadb_check::plain_path(f) || !mariadb_check::under_root(f, conf.roots))
        refuse(key, "option file '" + f + "' is not a plain absolute path under an allowed root");
      else if (f.compare(0, s.source.data_dir.size() + 1, s.source.data_dir + "/") == 0 ||
               f.compare(0, s.target.data_dir.size() + 1, s.target.data_dir + "/") == 0)
        refuse(key, "option file '" + f + "' lies inside a data directory");
    }
  if (!s.source.option_file.empty() && s.source.option_file == s.target.option_file)
    refuse("options.target_option_file", "source and target option files are the same");
  if (!mariadb_check::name(s.admin_user))
    refuse("options.admin_user", "admin account '" + s.admin_user + "' is refused");
  // The replica's and the check's accounts must not write through
  // read_only: root and the control account hold READ_ONLY ADMIN.
  for (const auto& acc : {std::make_pair("options.replication_user", &s.replication_user),
                          std::make_pair("options.check_user", &s.check_user)})
    {
      // This goes by the name alone and needs no server; check_account reads the grants an account
      // really holds.
      if (!mariadb_check::name(*acc.second))
        refuse(acc.first, "account '" + *acc.second + "' is refused");
      else if (*acc.second == "root" || *acc.second == s.admin_user || *acc.second == os_user)
        refuse(acc.first, "account '" + *acc.second + "' holds READ_ONLY ADMIN (it writes through read_only); "
                          "name an account without it");
    }
  if (!mariadb_check::name(s.check_database))
    refuse("options.check_database", "database name '" + s.check_database + "' is refused");
  // Unlike the option files, this one need not be under a root; read_passwords checks its owner
  // and mode instead.
  if (s.password_file.empty())
    refuse("options.password_file", "no password file named (the replica's account needs its password)");
  else if (!mariadb_check::plain_path(s.password_file))
    refuse("options.password_file", "password file '" + s.password_file + "' is not a plain absolute path");
}

// Separate from check, which ignores keys it does not know. Here each one is refused, with the
// list of known keys in the message, so that a misspelt option does not go unnoticed.
void Mariadb_Settings::check_unknown_options(const nlohmann::json& options, const Refuse& refuse)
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
        refuse("options." + it.key(), "unknown option \"" + it.key() + "\" (the MariaDB plug-in takes " + known + ")");
    }
}

// Reads lines of the form account:password from a file that must belong to the OS user and be
// closed to everyone else. Needs user and both account names set. Failures of the file's checks
// leave the passwords unchanged.
bool Mariadb_Settings::read_passwords(std::string& why)
{
  // As root, the file is opened with the OS user's rights, so root's own rights do not open a file
  // that user could not read. On Linux the change holds for this thread only.
  const bool as_root = geteuid() == 0;
  if (as_root)
    {
      setfsgid(user.gid);
      setfsuid(user.uid);
    }
  int fd = ::open(password_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  // Kept at once, since the calls that restore the ids may change errno.
  const int err = errno;
  if (as_root)
    {
      setfsuid(0);
      setfsgid(0);
    }
  if (fd < 0)
    {
      why = "password file " + password_file + " cannot be read by " + user.name + ": " + std::strerror(err);
      return false;
    }
  struct stat st;
  std::string bad;
  // The open descriptor is examined, not the path, so the checks hold for the very file that is
  // read below. O_NOFOLLOW has already refused a symbolic link as the last component.
  if (fstat(fd, &st) != 0)
    bad = std::string("cannot be examined: ") + std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    bad = "is not a regular file";
  else if (st.st_uid != user.uid)
    bad = "belongs to uid " + std::to_string(st.st_uid) + ", not to " + user.name;
  else if ((st.st_mode & 0077) != 0)
    {
      // Any bit for group or others is enough: 0640 & 0077 is 0040, so 0640 is refused, while 0600
      // gives 0.
      char mode[8];
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      bad = std::string("has mode ") + mode + ": its group or others may read it (it must be 0600 or 0400)";
    }
  std::string text;
  if (bad.empty())
    {
      char buf[4096];
      ssize_t n;
      // The size is tested before each append, so reading stops once 65536 bytes are held.
      while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1 << 16))
        text.append(buf, n);
    }
  ::close(fd);
  if (!bad.empty())
    {
      why = "password file " + password_file + " " + bad;
      return false;
    }
  // Cleared first, so that a second read does not keep a password whose line is gone.
  replication_password.clear();
  check_password.clear();
  bool found_replication = false;
  size_t pos = 0;
  while (pos < text.size())
    {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      // The split is at the first colon, so a password may hold more of them: "repl:a:b" gives
      // a:b. Blank lines, # lines and lines without a colon are skipped.
      const size_t colon = line.find(':');
      if (line.empty() || line[0] == '#' || colon == std::string::npos)
        continue;
      const std::string account = line.substr(0, colon);
      if (account == replication_user)
        {
          replication_password = line.substr(colon + 1);
          found_replication = true;
        }
      // Not an else: one account may serve both purposes, and its line then fills both passwords.
      // Of several lines for an account the last wins.
      if (account == check_user)
        check_password = line.substr(colon + 1);
    }
  // Only the replication account must have a line; without one for check_user its password stays
  // empty.
  if (!found_replication)
    {
      why = "password file " + password_file + " has no line for the account " + replication_user;
      return false;
    }
  return true;
}

// By socket and without a password. The socket comes from load_option_file, which must have run
// for this side.
Mariadb_Endpoint Mariadb_Settings::admin(const Mariadb_Side& side, int timeout_s) const
{
  Mariadb_Endpoint ep;
  ep.socket = side.socket;
  ep.user = admin_user;
  ep.timeout_s = timeout_s;
  return ep;
}

// By host and port, the way a replica reaches its primary, and so unlike admin.
Mariadb_Endpoint Mariadb_Settings::account(const Mariadb_Side& side, const std::string& account_user,
                                           const std::string& password, int timeout_s) const
{
  Mariadb_Endpoint ep;
  ep.host = side.host;
  ep.port = side.port;
  ep.user = account_user;
  ep.password = password;
  ep.timeout_s = timeout_s;
  return ep;
}

// bin_dir comes first in PATH, so its programs are found before the system's, and the C locale
// keeps the tools' messages untranslated.
std::vector<std::string> Mariadb_Settings::tool_env() const
{
  return {"PATH=" + bin_dir + ":/usr/bin:/bin", "HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
          "LC_ALL=C", "LANG=C"};
}

namespace mariadb_check {

// Splits at the last colon, since an IPv6 host holds colons itself: "[::1]:3306" gives ::1 and
// 3306. host and port are written only on success.
bool address(const std::string& text, std::string& host, std::string& port)
{
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return false;
  std::string h = text.substr(0, colon);
  std::string p = text.substr(colon + 1);
  // Refusing a leading zero leaves one spelling per port, which the text comparisons of ports and
  // addresses rely on.
  if (p.empty() || p.size() > 5 || !all_chars(p, "") || p[0] == '0')
    return false;
  for (char c : p)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return false;
  long n = std::strtol(p.c_str(), nullptr, 10);
  if (n < 1 || n > 65535)
    return false;
  // An IPv6 address needs its brackets: "::1:3306" leaves the host "::1", whose colons the other
  // branch refuses.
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



// Judges the text alone and does not touch the file system. What passes has a single spelling,
// without doubled or trailing slashes, "." or "..", so paths can be compared as strings.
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
  // After the last segment start is size + 1, which ends the loop. In "/a//b" the second segment
  // is empty, so the path is refused.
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

bool under_root(const std::string& p, const std::vector<std::string>& roots)
{
  if (!clean_path(p))
    return false;
  for (const std::string& r : roots)
    {
      // A root that is malformed or is "/" is skipped; "/" would otherwise allow every path.
      if (!clean_path(r) || r == "/")
        continue;
      // The path must be below the root, not the root itself, and the slash must follow directly:
      // /srv/db2/x is not under /srv/db.
      if (p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/')
        return true;
    }
  return false;
}

// Tests each prefix in turn, for /srv/db first /srv and then /srv/db. A part that does not exist
// passes, so a path yet to be created can be checked. Expects an absolute path, as it starts after
// the first slash.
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


// For account, OS user and database names: 1 to 32 letters, digits or underscores, so neither a
// quote nor a leading dash gets through.
bool name(const std::string& s)
{
  return !s.empty() && s.size() <= 32 && all_chars(s, "_");
}

// Stricter than clean_path, which lets spaces, quotes and other printable characters through.
bool plain_path(const std::string& p)
{
  return clean_path(p) && all_chars(p, "/._-");
}

}  // namespace mariadb_check
