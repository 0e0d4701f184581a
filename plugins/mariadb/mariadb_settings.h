#ifndef PLUGINS_MARIADB_MARIADB_SETTINGS_H
#define PLUGINS_MARIADB_MARIADB_SETTINGS_H

#include "plugins/mariadb/mariadb_connection.h"
#include "plugins/mariadb/mariadb_tool.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>
#include <vector>

class Standby_Def;

// What the creator's configuration record allows (its params words):
//   -r DIR   a root under which data directories and option files may lie
//            (repeatable; at least one, or every action is refused)
//   -u USER  an OS user definitions may name to run the server and its
//            tools (repeatable; the first is the default; default mysql)
//   -b DIR   the directory of mariadb-backup and mbstream (default /usr/bin)
//   -s PATH  the server program (default /usr/sbin/mariadbd)
//   -t SEC   default time limit of each tool and wait (default 300)
//   -i       skip the resource authorisation check
struct MARIADB_EXPORT Mariadb_Creator_Conf {
  std::vector<std::string> roots;
  std::vector<std::string> os_users;
  std::string bin_dir = "/usr/bin";
  std::string server = "/usr/sbin/mariadbd";
  int timeout = 300;
  bool ignore_resource_auth = false;

  // False (with the reason) for an unknown option, a missing or bad value.
  bool parse(int argc, char** argv, std::string& why);
};

// One server of the pair: from the definition's resource and option, then
// (load_option_file) from its option file.
struct MARIADB_EXPORT Mariadb_Side {
  std::string host;
  std::string port;
  std::string data_dir;
  std::string option_file;
  // From the option file.
  std::string socket;
  std::string pid_file;
  std::string log_error;
  unsigned long server_id = 0;

  std::string address() const { return host + ":" + port; }
  // Reads the option file: it must name this side's data directory and
  // port, a socket and a pid file (absolute paths); false with why.
  bool load_option_file(std::string& why);
};

// Everything one action needs, read from the definition and checked against
// the creator's configuration. Every value that reaches a command line, a
// statement or an option file has passed a check here.
struct MARIADB_EXPORT Mariadb_Settings {
  Mariadb_Side source;
  Mariadb_Side target;
  Mariadb_Tool_User user;               // runs the server and the tools; never root
  std::string bin_dir;
  std::string server;
  std::string admin_user = "root";      // the daemon's control account, through the socket
  std::string replication_user = "replicator";
  std::string check_user = "standby_check";
  std::string check_database = "standby_check";
  std::string password_file;            // "account:password" lines
  unsigned long server_id = 0;          // the copy's; 0: the primary's plus one
  int timeout = 300;
  long long max_lag_transactions = 1000;
  int heartbeat_period = 1;
  bool discard_errant = false;
  // Read from password_file by read_passwords(); never logged.
  std::string replication_password;
  std::string check_password;

  typedef std::function<void(const std::string& path, const std::string& why)> Refuse;

  static bool load(const Standby_Def& def, const Mariadb_Creator_Conf& conf, Mariadb_Settings& s, std::string& why);
  // The checks of load(), every refusal reported by the field it names.
  static void check(const Standby_Def& def, const Mariadb_Creator_Conf& conf, Mariadb_Settings& s,
                    const Refuse& refuse);
  // Members of options the plug-in does not know (checked at submit only).
  static void check_unknown_options(const nlohmann::json& options, const Refuse& refuse);
  // Opens the password file as `user` (this thread's file-system identity
  // only) and refuses one that is not a regular file owned by that user and
  // private to it (0600 or 0400); then reads the two accounts' passwords.
  bool read_passwords(std::string& why);

  // The daemon's control connection to a side, through its socket.
  Mariadb_Endpoint admin(const Mariadb_Side& side, int timeout_s = 10) const;
  // An account's connection over TCP to a side's address.
  Mariadb_Endpoint account(const Mariadb_Side& side, const std::string& user, const std::string& password,
                           int timeout_s = 10) const;
  // The tools' fixed environment.
  std::vector<std::string> tool_env() const;
  std::string tool(const char* name) const { return bin_dir + "/" + name; }
};

// Checks of single values; each true when the value may be used as is.
namespace mariadb_check {
// "host:port": a host name, an IPv4 address or "[IPv6]", and a port 1..65535.
MARIADB_EXPORT bool address(const std::string& text, std::string& host, std::string& port);
// An account or database name: letters, digits and '_', at most 32.
MARIADB_EXPORT bool name(const std::string& s);
MARIADB_EXPORT bool clean_path(const std::string& p);
MARIADB_EXPORT bool under_root(const std::string& p, const std::vector<std::string>& roots);
MARIADB_EXPORT bool no_symlinks(const std::string& p, std::string& why);
// A path that goes into an option file or a command line as it is.
MARIADB_EXPORT bool plain_path(const std::string& p);
}  // namespace mariadb_check

#endif
