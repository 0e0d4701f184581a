#ifndef PLUGINS_PGSQL_PGSQL_SETTINGS_H
#define PLUGINS_PGSQL_PGSQL_SETTINGS_H

#include "plugins/pgsql/pgsql_connection.h"
#include "plugins/pgsql/pgsql_export.h"
#include "plugins/pgsql/pgsql_tool.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class Standby_Def;

// What the creator's configuration record allows (its params words):
//   -r DIR   a root under which data directories may lie (repeatable; at
//            least one, or every action is refused)
//   -b DIR   a directory of server tools definitions may name (repeatable;
//            the first is the default; default /usr/lib/postgresql/15/bin)
//   -u USER  an OS user definitions may name (repeatable; the first is the
//            default; default postgres)
//   -t SEC   default time limit of each tool and wait (default 300)
//   -i       skip the resource authorisation check
struct PGSQL_EXPORT Pgsql_Creator_Conf {
  std::vector<std::string> roots;
  std::vector<std::string> bin_dirs;
  std::vector<std::string> os_users;
  int timeout = 300;
  bool ignore_resource_auth = false;

  // False (with the reason) for an unknown option, a missing or bad value.
  bool parse(int argc, char** argv, std::string& why);
};

// One cluster of the pair, from a definition resource.
struct Pgsql_Side {
  std::string host;
  std::string port;
  std::string data_dir;
  std::string dbname;
  std::string address() const { return host + ":" + port; }
};

// Everything one action needs, read from the definition and checked against
// the creator's configuration. Every value that reaches a command line, a
// connection or a configuration file has passed a check here.
struct PGSQL_EXPORT Pgsql_Settings {
  Pgsql_Side source;
  Pgsql_Side target;
  Pgsql_Tool_User user;                 // runs the tools; never root
  std::string role = "postgres";        // the replication role
  std::string passfile;                 // password file; empty: none
  // The password file, opened as `user` once its owner and mode passed:
  // the daemon's own connections read it through this descriptor, never
  // by path with the daemon's (root's) rights.
  std::shared_ptr<const int> passfile_fd;
  std::string bin_dir;
  std::string slot;
  int timeout = 300;
  long long max_lag_bytes = 16LL << 20;
  long long clone_max_rate = 0;         // kB/s of pg_basebackup; 0: no limit
  // A pair of two hosts (the two resources name different hosts): each
  // host checks only its own side's directory against its roots, and the
  // two sides may use the same path and port. `here`: which side is on
  // this host.
  bool cross_host = false;
  enum Here { HERE_BOTH, HERE_SOURCE, HERE_TARGET, HERE_NONE };
  Here here = HERE_BOTH;
  // unix_socket_directories of this host's cluster (option "socket_dir",
  // a path or one per host id); empty: none (TCP only).
  std::string socket_dir;

  // A refusal of one field, named by its path in the definition document
  // ("source.address", "options.slot"; "" for the creator's configuration).
  typedef std::function<void(const std::string& path, const std::string& why)> Refuse;

  // False with the first reason when anything is missing or refused; both
  // data directories are required (switch and activate run tools on both).
  // The password file is only named here; open_passfile() checks it.
  static bool load(const Standby_Def& def, const Pgsql_Creator_Conf& conf, Pgsql_Settings& s, std::string& why);
  // The checks of load(), every refusal reported; s gets what passed.
  static void check(const Standby_Def& def, const Pgsql_Creator_Conf& conf, Pgsql_Settings& s, const Refuse& refuse);
  // Members of options the plug-in does not know. Checked at submit only:
  // a definition stored before keeps acting as it did.
  static void check_unknown_options(const nlohmann::json& options, const Refuse& refuse);
  // Before any use of passfile: opens it as `user` (file-system uid and gid of the calling
  // thread only) and refuses one that is not a regular file owned by and
  // readable by that user, or that its group or others may read.
  bool open_passfile(std::string& why);

  std::string tool(const char* name) const { return bin_dir + "/" + name; }
  // The environment of every tool run.
  std::vector<std::string> tool_env() const;
  // Connection to a side as the replication role.
  Pgsql_Endpoint endpoint(const Pgsql_Side& side, int connect_timeout = 5) const;
  // primary_conninfo of a standby that follows `primary`.
  std::string conninfo(const Pgsql_Side& primary) const;
};

// Checks, exposed for tests.
namespace pgsql_check {
// "host:port", host a name, an IPv4 address or a bracketed IPv6 address.
PGSQL_EXPORT bool address(const std::string& text, std::string& host, std::string& port);
// A database, role or other SQL identifier that needs no quoting.
PGSQL_EXPORT bool identifier(const std::string& s);
// A replication slot name: [a-z0-9_], 1 to 63 characters.
PGSQL_EXPORT bool slot(const std::string& s);
// Absolute, no empty, "." or ".." segment, no trailing slash, printable.
PGSQL_EXPORT bool clean_path(const std::string& p);
// A clean path strictly below one of the clean roots.
PGSQL_EXPORT bool under_root(const std::string& p, const std::vector<std::string>& roots);
// `inner` lies strictly below `outer` (both clean paths).
PGSQL_EXPORT bool inside(const std::string& inner, const std::string& outer);
// The path with its existing part resolved (links, no "..") and the rest as
// given; the path itself when nothing of it resolves.
PGSQL_EXPORT std::string resolved(const std::string& p);
// No existing component of the path is a symbolic link.
PGSQL_EXPORT bool no_symlinks(const std::string& p, std::string& why);
// The default slot of a definition id.
PGSQL_EXPORT std::string slot_of(const std::string& def_id);
}  // namespace pgsql_check

#endif
