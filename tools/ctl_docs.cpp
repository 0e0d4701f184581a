/*
 * Generates the bash completion script and the troff manual page as strings. Both take their
 * commands from help_commands(), so a command added there appears in each. The option lists below
 * are kept by hand and feed only the completion script; the manual shows options through the usage
 * and help texts it is given.
 */
#include "tools/ctl_docs.h"

#include "tools/ctl_help.h"

#include <sstream>

namespace {

// Options that take a value: the word after them is no command.
const char OPTIONS_WITH_VALUE[] = "--url --token-file --ca-file --timeout --limit --host --hosts-file --host-url";
// Flags are only offered as completions. An option that takes a value belongs in the list above
// instead, or the script would take its value for the command.
const char FLAGS[] = "--json --wait --watch --force --keep-data --yes --dry-run --help --version";

// One line of text as troff: backslashes escaped, and a line that would
// read as a request (a leading dot or quote) made plain.
std::string troff_line(const std::string& line)
{
  std::string out;
  if (!line.empty() && (line[0] == '.' || line[0] == '\''))
    out = "\\&";
  for (char c : line)
    {
      // Escapes go to the output and are not read again, so nothing is escaped twice: "a\b -x"
      // becomes "a\eb \-x". The escaped hyphen prints as a plain minus, which keeps options as
      // they are typed.
      if (c == '\\')
        out += "\\e";
      else if (c == '-')
        out += "\\-";
      else
        out += c;
    }
  return out;
}

// No-fill mode keeps the line breaks and columns of preformatted help text; filling is switched
// back on for what follows.
void troff_block(std::ostringstream& out, const std::string& text)
{
  out << ".nf\n";
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    out << troff_line(line) << '\n';
  out << ".fi\n";
}

}  // namespace

std::string bash_completion()
{
  std::string commands;
  for (const std::string& c : help_commands())
    commands += (commands.empty() ? "" : " ") + c;
  std::ostringstream s;
  // The script looks for the first word that is neither an option nor an option's value: in "--url
  // X remove" it skips X and finds remove. The spaces put around both the list and the word make
  // it match whole names, so "--host" is not found inside "--hosts-file".
  s << "# bash completion for standbyctl (made by standbyctl --completion)\n"
       "_standbyctl()\n"
       "{\n"
       "  local cur=${COMP_WORDS[COMP_CWORD]}\n"
       "  local commands=\""
    << commands
    << "\"\n"
       "  local valued=\""
    << OPTIONS_WITH_VALUE
    << "\"\n"
       "  local flags=\""
    << FLAGS
    << "\"\n"
       "  local prev=${COMP_WORDS[COMP_CWORD-1]}\n"
       "  case \" $valued \" in *\" $prev \"*)\n"
       "    case $prev in --token-file|--ca-file|--hosts-file) COMPREPLY=($(compgen -f -- \"$cur\"));; *) COMPREPLY=();; esac\n"
       "    return;;\n"
       "  esac\n"
       "  if [[ $cur == -* ]]; then\n"
       "    COMPREPLY=($(compgen -W \"$valued $flags\" -- \"$cur\"))\n"
       "    return\n"
       "  fi\n"
       "  local i w cmd=\n"
       "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
       "    w=${COMP_WORDS[i]}\n"
       "    case \" $valued \" in *\" $w \"*) ((i++)); continue;; esac\n"
       "    case $w in -*) continue;; esac\n"
       "    cmd=$w\n"
       "    break\n"
       "  done\n"
       "  case $cmd in\n"
       "    '') COMPREPLY=($(compgen -W \"$commands help\" -- \"$cur\"));;\n"
       "    help) COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"));;\n"
       "    submit|validate) COMPREPLY=($(compgen -f -- \"$cur\"));;\n"
       "    *) COMPREPLY=();;\n"
       "  esac\n"
       "}\n"
       "complete -F _standbyctl standbyctl\n";
  return s.str();
}

std::string man_page(const std::string& usage, const std::string& version)
{
  std::ostringstream out;
  out << ".TH STANDBYCTL 1 \"\" \"standbyctl " << version << "\" \"User Commands\"\n"
      << ".SH NAME\nstandbyctl \\- the operator's client of standby\\-host\n"
      << ".SH SYNOPSIS\n";
  troff_block(out, usage);
  out << ".SH COMMANDS\n";
  for (const std::string& c : help_commands())
    {
      out << ".SS " << troff_line(c) << '\n';
      troff_block(out, command_help(c));
    }
  // This text bypasses troff_line, so its hyphens are escaped by hand, and a line starting with a
  // dot is meant as a request.
  out << ".SH EXIT STATUS\n"
         "0 done (with a wait: the action succeeded); 1 refused or failed; 2 usage error;\n"
         "3 connection or access failure; 4 a wait ran out of time (\\-\\-timeout).\n"
         ".SH SEE ALSO\nstandby\\-host(8), host/README.md of the source\n";
  return out.str();
}
