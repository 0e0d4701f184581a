// standbyctl: submit standby definitions to standby-host, show their
// status, run their actions and follow them. See host/README.md.
//
// Exit status: 0 done; 1 refused (result false, an error reply, an action
// that failed); 2 usage error; 3 connection or access failure; 4 a wait ran
// out of time.

#include "tools/ctl_check.h"
#include "tools/ctl_commands.h"
#include "tools/ctl_confirm.h"
#include "tools/ctl_docs.h"
#include "tools/ctl_exchange.h"
#include "tools/ctl_failure.h"
#include "tools/ctl_follow.h"
#include "tools/ctl_help.h"
#include "tools/ctl_hosts.h"
#include "tools/ctl_options.h"
#include "tools/ctl_output.h"
#include "tools/ctl_two_hosts.h"
#include "tools/rpc_client.h"

#include <cmath>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

// The general help, printed when help is asked for without a command and handed to man_page as the
// base of the man page. A change of wording here therefore shows in both, and the exit statuses it
// lists have to agree with what main returns.
const char USAGE[] =
  "Usage: standbyctl [--url URL] [--token-file FILE] [--ca-file FILE] [--json] [--timeout SEC] COMMAND\n"
  "       standbyctl --hosts-file FILE|--host-url ID=URL... [...] COMMAND   (a pair on two hosts)\n"
  "Commands:\n"
  "  submit FILE|- [--dry-run]\n"
  "                     submit a standby definition (JSON); prints its id;\n"
  "                     --dry-run checks it as submit would, saving nothing\n"
  "  validate FILE|-    the same as submit --dry-run\n"
  "  status ID [--watch] show the standby's status (--json: the status object);\n"
  "                     --watch shows it again whenever the standby has an event\n"
  "  list               every standby: id, name, agent, state, health, roles, enabled,\n"
  "                     last sync and its result, next run, replication lag\n"
  "  history ID [--limit N]\n"
  "                     the standby's last actions and how they ended, newest first\n"
  "  watch [ID]         print the job events (of ID) as they happen\n"
  "  wait ID            follow the standby's running action until it has ended\n"
  "  create|sync|switch|activate|open-readonly|cancel|enable|disable|remove ID\n"
  "         [--host HOST]... [--wait] [--if-idle]\n"
  "                     run the action; --host names the hosts meant (repeatable),\n"
  "                     --wait follows the action until it has ended and prints\n"
  "                     its own outcome; --if-idle is refused at once while\n"
  "                     another action runs, instead of waiting behind it\n"
  "  remove ID --force  unregister it even when its clean-up fails (the daemon\n"
  "                     logs what was left behind)\n"
  "  remove ID --keep-data\n"
  "                     unregister it and keep every file of its plug-in (the\n"
  "                     copy, slots); its definition, record and history go\n"
  "  switch ID          works in either direction: after a switch (the source is\n"
  "                     the standby, the target the primary) it re-submits the\n"
  "                     definition with source and target exchanged, then switches\n"
  "  failover ID [--host HOST]... [--wait]\n"
  "                     the primary is lost: activates the standby, exchanging\n"
  "                     source and target first when the standby is the target\n"
  "  exchange ID        re-submits the definition with source and target exchanged\n"
  "                     when the primary is the target, so sync goes from it\n"
  "  check [ID]         the health of every standby (or of ID), for monitoring:\n"
  "                     exit status 0 when all are ok, 1 when one is not\n"
  "  version            this tool's version, the daemon's, its loaded agents and\n"
  "                     the creator records that did not load\n"
  "  help COMMAND       that command's help and examples (also COMMAND --help)\n"
  "Options:\n"
  "  --url URL          the daemon (default $STANDBY_URL, else http://127.0.0.1:50309)\n"
  "  --hosts-file FILE  the daemons of a pair's two hosts (default $STANDBY_HOSTS_FILE):\n"
  "                     {\"hosts\": [{\"host_id\", \"url\", \"token_file\"?, \"ca_file\"?}]};\n"
  "                     submit goes to both hosts (the target's first), each action\n"
  "                     to the host that runs it (create, sync, switch: the Primary's;\n"
  "                     activate, open-readonly, failover: the Standby's; remove,\n"
  "                     enable, disable: both), status and list show both hosts' views\n"
  "  --host-url ID=URL  one host's daemon, as in the hosts file (repeatable)\n"
  "  --token-file FILE  send the access token in FILE (default $STANDBY_TOKEN_FILE)\n"
  "  --ca-file FILE     trust this certificate for an https:// URL\n"
  "  --json             print one JSON object, also for errors\n"
  "  --timeout SEC      give up a wait after SEC seconds (the action goes on),\n"
  "                     end a watch after SEC seconds\n"
  "  --limit N          history: at most N entries (default 20)\n"
  "  --watch            status, list, history: shown again at each event\n"
  "  --yes, -y          remove, switch, activate, failover: act without asking\n"
  "                     (on a terminal they ask first, naming what they change;\n"
  "                     without one they do not ask)\n"
  "  --version          this tool's version\n"
  "  --completion, --man  its bash completion script, its man page (installed)\n"
  "Exit status: 0 done, 1 refused or failed, 2 usage error,\n"
  "3 connection or access failure, 4 a wait ran out of time.\n";

// The control commands and their JSON-RPC methods.
const std::map<std::string, std::string> CONTROL = {
  {"create", "standby.create"},   {"sync", "standby.sync"},       {"switch", "standby.switch"},
  {"activate", "standby.activate"}, {"open-readonly", "standby.open_readonly"}, {"cancel", "standby.cancel"},
  {"enable", "standby.enable"},   {"disable", "standby.disable"}, {"remove", "standby.remove"}};

}  // namespace

// Works in stages whose order matters. Options are read first, then requests for plain text (help,
// completion, man page, version) are answered without a daemon, then the command and its options
// are checked against each other. Only after that is a daemon chosen: a list of hosts hands the
// whole command to two_host_command, otherwise one Rpc_Client serves it. Because the checks come
// first, the code below may index o.words without testing its size again.
int main(int argc, char** argv)
{
  // The environment fills in the defaults first, so that the command line, parsed into the same
  // object afterwards, can replace them.
  Ctl_Options o;
  from_environment(o);
  std::string error;
  if (!parse_options(argc, argv, o, error))
    {
      // A failed parse may have stopped before it reached --json, so the arguments are searched
      // for it separately. Otherwise a script that asked for JSON could get its error as plain
      // text.
      o.json = wants_json(argc, argv);
      return usage_error(o, error);
    }
  // "COMMAND --help" and "help COMMAND": that command's help.
  if (!o.words.empty() && o.words[0] == "help")
    {
      // Dropping the word "help" leaves the command in words[0], the same shape that "COMMAND
      // --help" has, so one branch serves both. "help" alone leaves no words and gets the general
      // text.
      o.help = true;
      o.words.erase(o.words.begin());
    }
  if (o.help)
    {
      // A null text has two meanings here: no command was named, which prints USAGE, or
      // command_help does not know the name, which is a usage error. The test of o.words tells
      // them apart.
      const char* text = o.words.empty() ? nullptr : command_help(o.words[0]);
      if (!o.words.empty() && text == nullptr)
        return usage_error(o, "unknown command '" + o.words[0] + "'");
      std::cout << (text != nullptr ? text : USAGE);
      return CTL_DONE;
    }
  // What the build installs beside the program: made from the help texts.
  if (o.completion || o.man)
    {
      // With both options given, the man page wins and the completion script is not printed.
      std::cout << (o.man ? man_page(USAGE, STANDBY_VERSION) : bash_completion());
      return CTL_DONE;
    }
  // The option gives only this program's version and ends here, before any host is looked up. The
  // "version" command is a different thing: it goes through the client further down.
  if (o.version)
    {
      if (o.json)
        std::cout << "{\"standbyctl\": {\"version\": \"" STANDBY_VERSION "\"}}\n";
      else
        std::cout << "standbyctl " STANDBY_VERSION "\n";
      return CTL_DONE;
    }
  if (o.words.empty())
    return usage_error(o, "no command");
  const std::string command = o.words[0];
  // CONTROL serves twice: here it tells which words are action commands, and at the end of main it
  // supplies the method to call. A new entry is thereby accepted, takes exactly one ID and allows
  // --host, --wait and --if-idle.
  const bool is_control = CONTROL.count(command) != 0;
  const bool takes_file = command == "submit" || command == "validate";
  // Commands that turn the pair round before they act (tools/ctl_exchange.h).
  const bool turns = command == "failover" || command == "exchange";
  // Each name let through here needs a branch of its own in the dispatch below, unless it is in
  // CONTROL. The last statement there looks the command up with at(), which throws for a name the
  // map lacks.
  if (!is_control && !takes_file && !turns && command != "status" && command != "wait" && command != "list" &&
      command != "history" && command != "watch" && command != "version" && command != "check")
    return usage_error(o, "unknown command '" + command + "'");
  if (command == "list" || command == "version")
    {
      // The command itself counts as a word, so 1 means no argument and, in the checks that
      // follow, 2 means one argument.
      if (o.words.size() != 1)
        return usage_error(o, command + " takes no argument");
    }
  else if (command == "watch" || command == "check")
    {
      // The ID is optional for these two. The dispatch passes an empty string when it is left out.
      if (o.words.size() > 2)
        return usage_error(o, command + " takes at most one standby ID");
    }
  else if (o.words.size() != 2)
    return usage_error(o, command + (takes_file ? " wants one FILE or -" : " wants one standby ID"));
  if (o.dry_run && command != "submit")
    return usage_error(o, "--dry-run goes with submit");
  // failover is named beside is_control because it is not in CONTROL and yet takes --host and
  // --wait. exchange gets neither.
  if (!is_control && command != "failover" && (o.wait || !o.hosts.empty()))
    return usage_error(o, "--host and --wait go with an action command");
  if (o.watch && command != "status" && command != "list" && command != "history")
    return usage_error(o, "--watch goes with status, list or history");
  if (o.force && command != "remove")
    return usage_error(o, "--force goes with remove");
  if (o.keep_data && command != "remove")
    return usage_error(o, "--keep-data goes with remove");
  // The commands that ask first on a terminal (tools/ctl_confirm.h).
  const bool asks = command == "remove" || command == "switch" || command == "activate" || command == "failover";
  if (o.yes && !asks)
    return usage_error(o, "--yes goes with remove, switch, activate or failover");
  // failover is refused here too, as it is no entry of CONTROL, and so are exchange and the
  // commands that only read.
  if (o.if_idle && (!is_control || command == "cancel"))
    return usage_error(o, "--if-idle goes with an action command other than cancel");
  // A negative timeout stands for "not given", so 0 counts as a given value. The option needs
  // something that waits or watches: --wait, --watch, or the commands wait and watch.
  if (o.timeout >= 0 && !o.wait && command != "wait" && command != "watch" && !o.watch)
    return usage_error(o, "--timeout goes with --wait, wait, watch or status --watch");

  // One daemon named on the command line wins over $STANDBY_HOSTS_FILE, and
  // cannot go with hosts named there too.
  if (o.url_given && (!o.host_urls.empty() || (!o.hosts_file.empty() && !o.hosts_file_from_environment)))
    return usage_error(o, "--url names one daemon: it goes without --hosts-file and --host-url");
  // When --url is given, the only hosts file that gets this far is one from the environment.
  // Clearing its name before load_hosts runs makes the command go to the one daemon named.
  if (o.url_given)
    o.hosts_file.clear();
  std::vector<Ctl_Host> pair_hosts;
  if (!load_hosts(o, pair_hosts, error))
    return usage_error(o, error);
  // No hosts loaded means the single-daemon path below. Otherwise this block returns in every
  // case, so the two paths do not mix.
  if (!pair_hosts.empty())
    {
      if (!o.hosts.empty())
        return usage_error(o, "--host goes without --hosts-file and --host-url, which send each action to the "
                              "host that runs it");
      // The try encloses the construction of Ctl_Hosts as well as the command, so an exception
      // from either ends in a normal error report and exit status.
      try
        {
          Ctl_Hosts hosts(o, std::move(pair_hosts));
          return two_host_command(hosts, o, command);
        }
      catch (const std::exception& e)
        {
          return fail(o, CTL_REFUSED, std::string("unexpected failure: ") + e.what());
        }
    }

  std::string token;
  // Without a token file the token stays empty and is passed to open as such. A file that cannot
  // be read ends the program as a usage error, before any call is made.
  if (!o.token_file.empty() && !read_token(o.token_file, token, error))
    return usage_error(o, error);
  Rpc_Client client;
  // A failure here is reported as a usage error, status 2, not as a connection failure: it
  // concerns the URL or certificate file as given.
  if (!client.open(o.url, token, o.ca_file, error))
    return usage_error(o, error);
  // No call of a limited wait outlasts it.
  if (o.timeout >= 0)
    client.reply_timeout(static_cast<int>(std::ceil(o.timeout)));

  try
    {
      // The question comes before any branch that acts. CTL_GO_ON is the one answer that
      // continues; another value is already the exit status and is returned as it is. words[1]
      // exists because all four asking commands were held to exactly one ID.
      if (asks)
        {
          const int answer = confirm_command(client, o, command, o.words[1]);
          if (answer != CTL_GO_ON)
            return answer;
        }
      // validate has no code of its own: it is submit with the dry-run argument set to true.
      if (takes_file)
        return submit(client, o, o.words[1], o.dry_run || command == "validate");
      if (command == "status")
        return show_status(client, o, o.words[1]);
      if (command == "wait")
        return follow(client, o, "wait", o.words[1]);
      // The empty ID asks watch_again to cover every standby rather than one. The lambda captures
      // client and o by reference, which is sound while both live in main and the call has not
      // returned.
      if (command == "list")
        return o.watch ? watch_again(client, o, "", [&] { return list_standbys(client, o); })
                       : list_standbys(client, o);
      // Unlike list, history belongs to one standby, so its ID goes both to the watch and to the
      // function that prints.
      if (command == "history")
        return o.watch ? watch_again(client, o, o.words[1], [&] { return show_history(client, o, o.words[1]); })
                       : show_history(client, o, o.words[1]);
      if (command == "watch")
        return watch_events(client, o, o.words.size() > 1 ? o.words[1] : std::string());
      if (command == "version")
        return show_version(client, o);
      if (command == "check")
        return check_health(client, o, o.words.size() > 1 ? o.words[1] : std::string());
      // switch is also in CONTROL, so this test has to stand before the general control call.
      // Moved below it, the command would be sent as a plain standby.switch, without the handling
      // of the reversed direction.
      if (command == "switch")
        return switch_either_way(client, o, o.words[1]);
      if (command == "failover")
        return failover(client, o, o.words[1]);
      if (command == "exchange")
        return exchange(client, o, o.words[1]);
      // Reached by the remaining entries of CONTROL only, since every other accepted command has
      // returned by now. The lookup with at() therefore finds its method.
      return control(client, o, command, CONTROL.at(command), o.words[1]);
    }
  catch (const std::exception& e)
    {
      // A reply that cannot be printed (nlohmann refuses some texts) or no
      // memory: say so rather than abort.
      return fail(o, CTL_REFUSED, std::string("unexpected failure: ") + e.what());
    }
}
