#ifndef TOOLS_CTL_OPTIONS_H
#define TOOLS_CTL_OPTIONS_H

// standbyctl's command line: its options, the defaults the environment
// gives them, and the access token file an option names.

#include <string>
#include <vector>

struct Ctl_Options {
  std::string url = "http://127.0.0.1:50309";   // standby-host's default plain HTTP address
  std::string token_file;
  std::string ca_file;
  bool json = false;
  bool wait = false;
  bool watch = false;    // status: show it again at each of its events
  bool force = false;
  bool keep_data = false;  // remove: unregister only, every file of the plug-in stays
  bool yes = false;        // remove, switch, activate, failover: act without asking
  bool if_idle = false;   // an action: refused at once while another runs
  bool dry_run = false;   // submit: check only
  bool help = false;
  bool version = false;  // --version: this tool's version only
  bool completion = false;  // --completion: the bash completion script
  bool man = false;         // --man: the man page
  double timeout = -1;   // seconds a wait may take; negative: no limit
  long limit = 20;       // history entries
  std::vector<std::string> hosts;
  // The daemons of the hosts a pair spans (tools/ctl_hosts.h).
  std::string hosts_file;
  bool hosts_file_from_environment = false;   // $STANDBY_HOSTS_FILE, not --hosts-file
  std::vector<std::string> host_urls;   // ID=URL
  bool url_given = false;   // --url on the command line
  std::vector<std::string> words;   // command and its argument
};

// The environment gives the defaults; options override them.
void from_environment(Ctl_Options& o);

// Options may stand anywhere; "-" alone is a word (standard input). false
// with what is wrong.
bool parse_options(int argc, char** argv, Ctl_Options& o, std::string& error);

// Whether --json is on the command line, so that even a failure to read
// the command line answers in JSON.
bool wants_json(int argc, char** argv);

// The token in the first line of path, without surrounding blanks; false
// with a message when the file cannot be read or holds none.
bool read_token(const std::string& path, std::string& token, std::string& error);

#endif
