/*
 * Holds the help text of each command in one constant table and answers two questions from it:
 * which commands have a help, and what the help of one command says. Both functions walk the same
 * table from the top, so its order is the order in which help_commands lists the names, and a name
 * taken from that list is sure to be found by command_help. Nothing here prints or keeps state;
 * the caller gets the text and decides where it goes.
 */
#include "tools/ctl_help.h"

namespace {

// One row of the table. Both members point at string literals, which live as long as the program,
// so rows own nothing and need no clean-up. A new command needs one new row and no other change in
// the two lookups.
struct Help {
  // The word as typed on the command line, without dashes and in lower case. It has to be unique:
  // command_help stops at the first match, so a second row of the same name would be listed but
  // its text never returned.
  const char* command;
  // The whole text, ready to print: each source line is a literal of its own with its own "\n",
  // and the language joins neighbouring literals into one string. The comma after the command name
  // matters for the same reason. Without it the name and the text would join into one long
  // command, and text would be null.
  const char* text;
};

// The texts repeat facts that live in other places, so change them together. The history default
// of 20 is Ctl_Options::limit, and an option named here must be one that parse_options accepts, or
// a user who follows the help gets "unknown option". The paragraph about asking on a terminal
// stands word for word in switch, failover, activate and remove. Scripts rely on the exit statuses
// that wait and check describe. The version row is the command word; --version is a flag that
// parse_options stores apart from the words.
const Help HELP[] = {
  {"submit",
   "Usage: standbyctl submit FILE|- [--dry-run]\n"
   "Submits a standby definition (a JSON object, docs/definition.md) from FILE or\n"
   "standard input and prints its id; a new standby's create starts at once.\n"
   "Submitting a registered id again replaces its definition; with source and\n"
   "target exchanged the roles stay with the resources.\n"
   "  --dry-run   check it as submit would, saving nothing (as validate)\n"
   "Examples:\n"
   "  standbyctl submit orders.json\n"
   "  standbyctl submit --dry-run - < orders.json\n"},
  {"validate",
   "Usage: standbyctl validate FILE|-\n"
   "Checks a definition as submit would, saving nothing; names each refused field.\n"
   "Example:\n"
   "  standbyctl validate orders.json\n"},
  {"status",
   "Usage: standbyctl status ID [--watch] [--timeout SEC]\n"
   "The standby's status: every member of standby.status and what its plug-in\n"
   "adds, times in UTC, reasons on one line (--json: the whole object).\n"
   "  --watch     show it again at each of its events (and every 30 s)\n"
   "  --timeout   end the watch after SEC seconds (exit status 0)\n"
   "Examples:\n"
   "  standbyctl status orders-id\n"
   "  standbyctl status orders-id --watch --timeout 60\n"},
  {"list",
   "Usage: standbyctl list [--watch] [--timeout SEC]\n"
   "Every standby, one line each: id, name, agent, state, health, roles, enabled,\n"
   "the last sync and its result, the next run, the lag.\n"
   "  --watch     show the list again at each event of any standby (every 30 s)\n"
   "Examples:\n"
   "  standbyctl list\n"
   "  standbyctl --json list\n"
   "  standbyctl list --watch\n"},
  {"history",
   "Usage: standbyctl history ID [--limit N] [--watch] [--timeout SEC]\n"
   "The standby's last N actions (default 20), newest first, with how they ended\n"
   "and why (the first line of a reason; --json: the whole answer).\n"
   "  --watch     show it again at each of its events\n"
   "Example:\n"
   "  standbyctl history orders-id --limit 5\n"},
  {"watch",
   "Usage: standbyctl watch [ID] [--timeout SEC]\n"
   "Prints the job events (of ID) as they happen, one line each (--json: one\n"
   "object a line). Ends after --timeout SEC with exit status 0.\n"
   "Example:\n"
   "  standbyctl watch orders-id --timeout 300\n"},
  {"wait",
   "Usage: standbyctl wait ID [--timeout SEC]\n"
   "Follows the standby's running action, whoever started it, until it has ended;\n"
   "says so at once when nothing runs. Exit status 0 when it succeeded, 1 when it\n"
   "failed, 4 when --timeout ran out first (the action goes on).\n"
   "Example:\n"
   "  standbyctl wait orders-id --timeout 600\n"},
  {"check",
   "Usage: standbyctl check [ID]\n"
   "The health of every standby (or of ID), for monitoring: exit status 0 when\n"
   "each is ok, 1 when one is not (lagging, not streaming, primary unreachable,\n"
   "standby unreachable, fenced, error, or no health known), listing those.\n"
   "Examples:\n"
   "  standbyctl check || page-the-operator\n"
   "  standbyctl --json check orders-id\n"},
  {"create",
   "Usage: standbyctl create ID [--host HOST]... [--wait] [--timeout SEC]\n"
   "Makes the standby copy (a submit starts it already; refused once made).\n"
   "Example:\n"
   "  standbyctl create orders-id --wait\n"},
  {"sync",
   "Usage: standbyctl sync ID [--host HOST]... [--wait] [--timeout SEC]\n"
   "Brings the standby copy up to date from the primary (the source).\n"
   "  --host      the hosts the call is meant for (repeatable)\n"
   "  --wait      follow the action to its end: exit status 0 when it succeeded\n"
   "Example:\n"
   "  standbyctl sync orders-id --wait\n"},
  {"switch",
   "Usage: standbyctl switch ID [--host HOST]... [--wait] [--timeout SEC] [--yes]\n"
   "Hands the primary role over to the standby, in either direction: when the\n"
   "source is the standby and the target the primary (after a switch), the\n"
   "definition is first submitted again with source and target exchanged.\n"
   "On a terminal it asks first, naming what it changes; --yes acts without\n"
   "asking (without a terminal it does not ask).\n"
   "Examples:\n"
   "  standbyctl switch orders-id --wait     # over to the standby\n"
   "  standbyctl switch orders-id --wait     # and back\n"},
  {"failover",
   "Usage: standbyctl failover ID [--host HOST]... [--wait] [--timeout SEC] [--yes]\n"
   "The primary is lost: activates the standby. When the standby is the target,\n"
   "the definition is first submitted again with source and target exchanged.\n"
   "On a terminal it asks first, naming what it changes; --yes acts without\n"
   "asking (without a terminal it does not ask).\n"
   "Example:\n"
   "  standbyctl failover orders-id --wait\n"},
  {"exchange",
   "Usage: standbyctl exchange ID\n"
   "When the primary is the target, submits the definition again with source and\n"
   "target exchanged (the roles stay with the resources), so sync goes from the\n"
   "primary; nothing when the source is the primary already.\n"
   "Example:\n"
   "  standbyctl exchange orders-id && standbyctl sync orders-id --wait\n"},
  {"activate",
   "Usage: standbyctl activate ID [--host HOST]... [--wait] [--timeout SEC] [--yes]\n"
   "Activates the standby, which must be the source (see failover, which sees to\n"
   "that).\n"
   "On a terminal it asks first, naming what it changes; --yes acts without\n"
   "asking (without a terminal it does not ask).\n"
   "Example:\n"
   "  standbyctl activate orders-id --wait\n"},
  {"open-readonly",
   "Usage: standbyctl open-readonly ID [--host HOST]... [--wait] [--timeout SEC]\n"
   "Opens the standby (the source must be the standby) for reading.\n"
   "Example:\n"
   "  standbyctl open-readonly orders-id --wait\n"},
  {"cancel",
   "Usage: standbyctl cancel ID [--host HOST]...\n"
   "Stops the running action, which is then reported as cancelled; false when it\n"
   "ended on its own first.\n"
   "Example:\n"
   "  standbyctl cancel orders-id\n"},
  {"enable",
   "Usage: standbyctl enable ID [--host HOST]...\n"
   "Enables the standby: its schedule runs again.\n"
   "Example:\n"
   "  standbyctl enable orders-id\n"},
  {"disable",
   "Usage: standbyctl disable ID [--host HOST]...\n"
   "Disables the standby: no scheduled sync runs until it is enabled.\n"
   "Example:\n"
   "  standbyctl disable orders-id\n"},
  {"remove",
   "Usage: standbyctl remove ID [--host HOST]... [--wait] [--force] [--keep-data] [--yes]\n"
   "Removes the standby: its plug-in's clean-up (the standby copy), then its\n"
   "definition, activity record and history. The answer names what was deleted\n"
   "and what was kept.\n"
   "On a terminal it asks first, naming what it changes; --yes acts without\n"
   "asking (without a terminal it does not ask).\n"
   "  --force     unregister it even when the clean-up fails (logged)\n"
   "  --keep-data unregister it and keep every file of its plug-in (the copy,\n"
   "              a slot, the plug-in's record): its clean-up is skipped\n"
   "  --yes       do not ask\n"
   "Examples:\n"
   "  standbyctl remove orders-id --wait\n"
   "  standbyctl remove orders-id --keep-data --yes\n"},
  {"version",
   "Usage: standbyctl version\n"
   "This tool's version and the daemon's, its loaded agents and the creator\n"
   "records that did not load (standbyctl --version: this tool's only).\n"
   "Example:\n"
   "  standbyctl version\n"},
};

}  // namespace

// Returns copies of the names, so the caller may sort or change the list without touching the
// table. The order is that of the rows, from submit to version, not alphabetical.
std::vector<std::string> help_commands()
{
  std::vector<std::string> out;
  for (const Help& h : HELP)
    out.push_back(h.command);
  return out;
}

// The match is exact: "open-readonly" is found, while "open", "Switch" and an empty word are not.
// The pointer returned is into the table itself, so it stays valid for good and must not be freed.
const char* command_help(const std::string& command)
{
  // command is a std::string, so == compares the characters. Between two plain char pointers it
  // would compare addresses and miss.
  for (const Help& h : HELP)
    if (command == h.command)
      return h.text;
  // A null result is how the caller learns that the command is unknown, so test it before printing
  // or building a string from it.
  return nullptr;
}
