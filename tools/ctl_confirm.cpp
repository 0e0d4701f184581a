/*
 * Puts into words what a command is about to change, asks the operator, and turns the answer into
 * CTL_GO_ON or an exit status. For a removal the wording comes from the daemon's removal plan; for
 * the other commands it is worked out from the source and target roles in the standby's status. An
 * empty wording means there is nothing to ask about, and the command goes on to report for itself.
 * The phrase builder for removal steps is shared with the code that prints a finished removal.
 */
#include "tools/ctl_confirm.h"

#include "tools/ctl_failure.h"
#include "tools/ctl_fetch.h"
#include "tools/ctl_options.h"
#include "tools/ctl_output.h"
#include "tools/rpc_client.h"

#include <unistd.h>

#include <iostream>

namespace {

// Any tense but "done" and "kept" gives the present form, which is how "plan" reads as "deletes".
// An action not listed here is returned unchanged in both tenses, so a new one still shows up in
// the text.
std::string verb(const std::string& action, const std::string& tense)
{
  if (tense == "kept")
    return std::string();
  const bool done = tense == "done";
  if (action == "delete")
    return done ? "deleted" : "deletes";
  if (action == "drop")
    return done ? "dropped" : "drops";
  if (action == "clean up")
    return done ? "cleaned up" : "cleans up";
  if (action == "keep")
    return done ? "kept" : "keeps";
  return action;
}

// A resource of the status object: its id and role.
struct Side {
  std::string id;
  std::string role;
};

// A missing side or member becomes "?" and "None". These match neither role name, so role_change
// falls back to its general wording.
Side side_of(const nlohmann::json& st, const char* name)
{
  const nlohmann::json r = st.is_object() ? st.value(name, nlohmann::json::object()) : nlohmann::json::object();
  if (!r.is_object())
    return Side{"?", "None"};
  return Side{r.value("id", std::string("?")), r.value("role", std::string("None"))};
}

// What a switch, an activation or a failover changes, from the roles.
std::string role_change(const std::string& command, const nlohmann::json& st)
{
  const Side source = side_of(st, "source");
  const Side target = side_of(st, "target");
  // Both pointers refer to the locals above, and the source is tried first. Either stays null when
  // no side has that role, for example the standby when both sides are Primary.
  const Side* primary = source.role == "Primary" ? &source : target.role == "Primary" ? &target : nullptr;
  const Side* standby = source.role == "Standby" ? &source : target.role == "Standby" ? &target : nullptr;
  if (command == "switch")
    {
      // Without one primary and one standby the outcome can't be told, so both sides are named
      // with the roles they report.
      if (primary == nullptr || standby == nullptr)
        return "switches the roles of " + source.id + " (" + source.role + ") and " + target.id + " (" + target.role +
               ")";
      std::string text = primary->id + " (the primary) becomes the standby and " + standby->id +
                         " (the standby) the primary";
      if (primary == &target)
        text += "; source and target are exchanged first";
      return text;
    }
  // activate, failover: the standby is promoted.
  if (command == "activate")
    standby = source.role == "Standby" ? &source : nullptr;
  if (standby == nullptr)
    return "promotes the standby to primary";
  // The promoted side is known here, so the other is simply the remaining one, whatever its role;
  // that role is printed. For a failover with source a (Primary) and target b (Standby) the text
  // is "b (the standby) becomes a primary; a (Primary) must no longer be written; source and
  // target are exchanged first".
  const Side* other = standby == &source ? &target : &source;
  std::string text = standby->id + " (the standby) becomes a primary; " + other->id + " (" + other->role +
                     ") must no longer be written";
  if (command == "failover" && standby == &target)
    text += "; source and target are exchanged first";
  return text;
}

// What a removal deletes (or with --keep-data keeps), as the daemon says.
bool removal_change(Rpc_Client& client, const Ctl_Options& o, const std::string& id, std::string& text,
                    Ctl_Failure& failure)
{
  // Four outcomes follow: a plan object is used as it is, JSON-RPC's "method not found" (-32601)
  // counts as an empty plan, an unknown standby gives an empty text, and the rest, including a
  // result that is no object, fails and stops the command.
  Rpc_Outcome out = client.call("standby.removal_plan", id);
  nlohmann::json plan;
  if (out.kind == Rpc_Outcome::KIND_RESULT && out.result.is_object())
    plan = out.result;
  else if (out.kind == Rpc_Outcome::KIND_ERROR && out.code == -32601)
    plan = nlohmann::json::object();   // a daemon of before: it says nothing
  else if (out.kind == Rpc_Outcome::KIND_ERROR && out.reason.compare(0, 11, "no standby ") == 0)
    {
      text.clear();   // nothing to remove here: the removal says so itself
      // True with an empty text makes confirm_command go on without a question.
      return true;
    }
  else
    {
      failure = call_failure(o, out, "remove " + id + ": reading what it deletes");
      return false;
    }
  const nlohmann::json data = plan.value("data", nlohmann::json::array());
  // The data steps are believed only if the plan states that the plug-in gave them. An empty plan
  // therefore ends in the "does not say" wording below, plus the default list of what is deleted.
  const bool said = plan.value("plugin_says", false) && data.is_array();
  const std::string module = steps_text(plan.value("module", nlohmann::json::array()), "plan");
  if (o.keep_data)
    text = "unregisters it and keeps every file of its plug-in" +
           (said && !data.empty() ? ": " + steps_text(data, "kept") : std::string());
  else if (said)
    text = steps_text(data, "plan");
  else
    text = "runs its plug-in's clean-up (the plug-in does not say what it deletes)";
  text += module.empty() ? "; deletes its definition, activity record and history" : "; " + module;
  return true;
}

}  // namespace

// Steps that are no array give an empty phrase, and entries that are no objects are skipped. A
// "drop" of "slot s" with the note "unused" reads "dropped slot s (unused)" in tense "done" and
// "slot s (unused)" in tense "kept".
std::string steps_text(const nlohmann::json& steps, const std::string& tense)
{
  std::string text;
  if (!steps.is_array())
    return text;
  for (const nlohmann::json& s : steps)
    {
      if (!s.is_object())
        continue;
      std::string one = verb(s.value("action", std::string()), tense);
      const std::string what = s.value("what", std::string());
      one += (one.empty() ? "" : " ") + what;
      const std::string note = s.value("note", std::string());
      if (!note.empty())
        one += " (" + note + ")";
      text += (text.empty() ? "" : ", ") + one;
    }
  return text;
}

// Standard input and standard error are the two that must be terminals, as the answer comes from
// one and the question goes to the other. Standard output may be redirected without losing the
// question.
int confirm_command(Rpc_Client& client, const Ctl_Options& o, const std::string& command, const std::string& id)
{
  // Scripts and pipes are not asked: they act as before; --yes says the
  // same on a terminal.
  if (o.yes || !::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO))
    return CTL_GO_ON;
  std::string change;
  Ctl_Failure failure;
  if (command == "remove")
    {
      if (!removal_change(client, o, id, change, failure))
        return fail(o, failure);
    }
  else
    {
      nlohmann::json st;
      if (!fetch_overview(client, o, id, st, failure))
        return fail(o, failure);
      // An unknown standby: the command itself says so.
      if (st.is_object())
        change = role_change(command, st);
    }
  if (change.empty())
    return CTL_GO_ON;
  const std::string name = command + " " + id + (command == "remove" && o.keep_data ? " --keep-data" : "");
  std::cerr << name << ": " << change << ". Continue? [y/N] " << std::flush;
  std::string answer;
  // End of input counts as an empty answer, and so as a no.
  if (!std::getline(std::cin, answer))
    answer.clear();
  // Only trailing blanks and carriage returns are dropped: "y \r" is accepted, " y" is not.
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' '))
    answer.pop_back();
  if (answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes")
    return CTL_GO_ON;
  return fail(o, CTL_REFUSED, name + ": not confirmed; nothing done (--yes acts without asking)");
}
