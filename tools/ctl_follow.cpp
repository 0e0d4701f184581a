#include "tools/ctl_follow.h"

#include "tools/ctl_failure.h"
#include "tools/ctl_fetch.h"
#include "tools/ctl_full_status.h"
#include "tools/ctl_options.h"
#include "tools/ctl_output.h"
#include "tools/rpc_client.h"
#include "tools/status_view.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

namespace {

// The end --timeout sets a follow loop, counted from the loop's start.
class Follow_Deadline {
public:
  explicit Follow_Deadline(double timeout)
    : _limited(timeout >= 0),
      _at(std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(timeout * 1000)))
  {
  }

  // Whether there is one: --timeout was given.
  bool limited() const { return _limited; }

  // The wait of the loop's next long poll: 30 s, or less when --timeout
  // leaves less; 0 once it has passed.
  double next_wait() const
  {
    const double most = 30;
    if (!_limited)
      return most;
    const double left = std::chrono::duration<double>(_at - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : (left < most ? left : most);
  }

private:
  bool _limited;
  std::chrono::steady_clock::time_point _at;
};

// A watch's long poll that failed. Under --timeout every call's reply is
// bounded by it, so the last poll (waiting for what is left of it) may run
// into that bound just as the daemon answers: the watch's time is up, which
// is its normal end, not a failure.
int watch_ended(const Ctl_Options& o, const Follow_Deadline& deadline, const Ctl_Failure& failure)
{
  if (deadline.limited() && failure.status == CTL_TIMEOUT)
    return CTL_DONE;
  return fail(o, failure);
}

// How a followed action ended.
struct Wait_End {
  int status;
  std::string result;   // succeeded, failed, removed, gone, not running
  nlohmann::json standby_status;
};

}  // namespace

namespace {

// The outcome numbered seq of the standby whose status is st, from the
// status or (when later outcomes came since) its history; null while it
// is not recorded, false when it cannot be read.
bool outcome_of(Rpc_Client& client, const Ctl_Options& o, const std::string& id, const nlohmann::json& st,
                unsigned long long seq, nlohmann::json& outcome, Ctl_Failure& failure)
{
  outcome = nullptr;
  const nlohmann::json last = st.value("last_action", nlohmann::json());
  const unsigned long long last_seq =
    last.is_object() && last.value("seq", nlohmann::json()).is_number_unsigned() ? last["seq"].get<unsigned long long>()
                                                                                 : 0;
  if (last_seq == seq)
    {
      outcome = last;
      return true;
    }
  if (last_seq < seq)
    return true;
  Rpc_Outcome out = client.call("standby.history", nlohmann::json{{"id", id}, {"limit", 1}, {"before", seq + 1}});
  if (out.kind != Rpc_Outcome::KIND_RESULT || !out.result.is_object())
    {
      failure = out.kind == Rpc_Outcome::KIND_RESULT
                  ? Ctl_Failure::of(CTL_REFUSED, "history: unexpected result " + out.result.dump())
                  : call_failure(o, out, "history " + id);
      return false;
    }
  const nlohmann::json entries = out.result.value("entries", nlohmann::json::array());
  if (!entries.empty() && entries[0].is_object() && entries[0].value("seq", 0ULL) == seq)
    outcome = entries[0];
  else
    outcome = nlohmann::json{{"seq", seq}, {"result", "unknown"},
                             {"reason", "its outcome is no longer in the history"}};
  return true;
}

// Whether the status shows an action after the one numbered seq running.
bool later_running(const nlohmann::json& st, unsigned long long seq)
{
  const nlohmann::json running = st.value("running", nlohmann::json());
  return running.is_object() && running.value("seq", 0ULL) > seq;
}

}  // namespace

int follow_outcome(Rpc_Client& client, const Ctl_Options& o, const std::string& command, const std::string& id,
                   unsigned long long seq)
{
  const std::string label = command + " " + id;
  Progress_View view(o.json ? std::cerr : std::cout, ::isatty(o.json ? STDERR_FILENO : STDOUT_FILENO) == 1, label);
  const Follow_Deadline deadline(o.timeout);
  nlohmann::json cursor;
  Ctl_Failure failure;
  if (!fetch_cursor(client, o, id, cursor, failure))
    return fail(o, failure);
  // Seen idle without the outcome: its report is due; how often so far.
  int unreported = 0;
  for (;;)
    {
      nlohmann::json st;
      if (!fetch_overview(client, o, id, st, failure))
        return fail(o, failure);
      if (st.is_null())
        {
          view.finish("the standby is gone");
          return fail(o, CTL_REFUSED, label + ": the standby was removed before its action ended");
        }
      nlohmann::json outcome;
      if (!outcome_of(client, o, id, st, seq, outcome, failure))
        return fail(o, failure);
      if (outcome.is_object())
        {
          // The outcome is kept a moment before the machine leaves the
          // working state; its event comes once it has. Read again until
          // the state is settled (or a later action runs).
          for (int i = 0; i < 5 && action_running(st) && !later_running(st, seq); ++i)
            {
              nlohmann::json again;
              if (!fetch_after(client, o, id, 1, cursor, failure) || !fetch_overview(client, o, id, again, failure))
                return fail(o, failure);
              if (again.is_null())
                break;
              st = again;
            }
          const std::string result = outcome.value("result", std::string("unknown"));
          const std::string reason = outcome.value("reason", std::string());
          const std::string state = st.value("state", std::string());
          const bool done = result == "succeeded" || result == "skipped" ||
                            (command == "cancel" && result == "cancelled");
          view.finish(result + " (" + state + ")" + (reason.empty() ? "" : ": " + reason));
          if (o.json)
            print_json({{"id", id}, {"command", command}, {"result", result}, {"seq", seq}, {"state", state},
                        {"status", st}, {"last_action", outcome}});
          return done ? CTL_DONE : CTL_REFUSED;
        }
      if (action_running(st) || st.contains("running"))
        {
          unreported = 0;
          view.update(st);
        }
      else if (++unreported > 3)
        {
          view.finish("no outcome");
          return fail(o, CTL_REFUSED, label + ": its action ended without an outcome (seq " + std::to_string(seq) +
                                        " is not in the history)");
        }
      const double wait_for = unreported > 0 ? std::min(2.0, deadline.next_wait()) : deadline.next_wait();
      if (deadline.limited() && deadline.next_wait() <= 0)
        {
          view.finish(std::string("still ") + st.value("state", std::string("running")) + " after " +
                      seconds_text(o.timeout) + " s");
          return fail(o, CTL_TIMEOUT,
                      label + ": still running after " + seconds_text(o.timeout) +
                        " s; the action goes on (standbyctl wait " + id + " follows it)");
        }
      // Until the standby's next event (progress, its outcome), not a poll.
      if (!fetch_after(client, o, id, wait_for, cursor, failure))
        return fail(o, failure);
    }
}

// Polls the status until no action runs, at most o.timeout seconds. A
// removed standby ends its removal by leaving the registry. command is the
// action asked for ("wait" when only following).
int follow(Rpc_Client& client, const Ctl_Options& o, const std::string& command, const std::string& id)
{
  const std::string label = command + " " + id;
  // A daemon that numbers its outcomes names the running action's: wait
  // reports that action's own outcome.
  if (command == "wait")
    {
      nlohmann::json st;
      Ctl_Failure failure;
      if (!fetch_overview(client, o, id, st, failure))
        return fail(o, failure);
      if (st.is_null())
        return fail(o, CTL_REFUSED, "no standby " + id);
      const nlohmann::json running = st.value("running", nlohmann::json());
      if (running.is_object() && running.value("seq", nlohmann::json()).is_number_unsigned())
        return follow_outcome(client, o, command, id, running["seq"].get<unsigned long long>());
    }
  Progress_View view(o.json ? std::cerr : std::cout, ::isatty(o.json ? STDERR_FILENO : STDOUT_FILENO) == 1, label);
  const Follow_Deadline deadline(o.timeout);
  bool seen_running = command != "wait";
  Wait_End end;
  // Where the journal stands before the status is read: an action that is
  // seen running reports its end after this cursor.
  nlohmann::json cursor;
  {
    Ctl_Failure failure;
    if (!fetch_cursor(client, o, id, cursor, failure))
      return fail(o, failure);
  }
  for (;;)
    {
      nlohmann::json st;
      Ctl_Failure failure;
      if (!fetch_overview(client, o, id, st, failure))
        return fail(o, failure);
      if (st.is_null())
        {
          if (command == "remove" || (command == "wait" && seen_running))
            end = {CTL_DONE, "removed", nullptr};
          else if (command == "wait")
            return fail(o, CTL_REFUSED, "no standby " + id);
          else
            end = {CTL_REFUSED, "gone", nullptr};
          view.finish(end.result == "gone" ? "the standby is gone" : end.result);
          break;
        }
      if (!action_running(st))
        {
          const std::string state = st.value("state", std::string());
          const bool failed = state == "error";
          end = {failed ? CTL_REFUSED : CTL_DONE, seen_running ? (failed ? "failed" : "succeeded") : "not running",
                 st};
          std::string why;
          const nlohmann::json& last = st.contains("last_action") ? st["last_action"] : nlohmann::json();
          if (failed && last.is_object() && last.value("reason", std::string()) != "")
            why = ": " + last.value("reason", std::string());
          view.finish((seen_running ? end.result : std::string("nothing running")) + " (" + state + ")" + why);
          break;
        }
      seen_running = true;
      view.update(st);
      const double wait_for = deadline.next_wait();
      if (deadline.limited() && wait_for <= 0)
        {
          view.finish(std::string("still ") + st.value("state", std::string("running")) + " after " +
                      seconds_text(o.timeout) + " s");
          return fail(o, CTL_TIMEOUT,
                      label + ": still running after " + seconds_text(o.timeout) +
                        " s; the action goes on (standbyctl wait " + id + " follows it)");
        }
      // Until the standby's next event (progress, its end), not a poll.
      if (!fetch_after(client, o, id, wait_for, cursor, failure))
        return fail(o, failure);
    }
  if (o.json)
    {
      nlohmann::json j = {{"id", id}, {"command", command}, {"result", end.result}};
      if (!end.standby_status.is_null())
        {
          j["state"] = end.standby_status.value("state", std::string());
          j["status"] = end.standby_status;
          if (end.standby_status.contains("last_action"))
            j["last_action"] = end.standby_status["last_action"];
        }
      print_json(j);
    }
  return end.status;
}

// Prints events as they come until --timeout (or for ever).
int watch_events(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
{
  const Follow_Deadline deadline(o.timeout);
  nlohmann::json cursor;
  Ctl_Failure failure;
  if (!fetch_cursor(client, o, id, cursor, failure))
    return fail(o, failure);
  for (;;)
    {
      const double wait_for = deadline.next_wait();
      if (deadline.limited() && wait_for <= 0)
        return CTL_DONE;
      nlohmann::json page;
      if (!fetch_after(client, o, id, wait_for, cursor, failure, &page))
        return watch_ended(o, deadline, failure);
      const long long missed = page.value("missed", 0LL);
      if (missed > 0 && !o.json)
        std::cout << "(" << missed << " events were dropped before they could be shown)\n";
      for (const nlohmann::json& e : page.value("events", nlohmann::json::array()))
        {
          if (o.json)
            std::cout << e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
          else
            std::cout << event_line(e) << '\n';
        }
      std::cout << std::flush;
    }
}

// The status table again at every event of the standby, until --timeout.
int watch_status(Rpc_Client& client, const Ctl_Options& o, const std::string& id)
{
  const Follow_Deadline deadline(o.timeout);
  Ctl_Failure failure;
  nlohmann::json cursor;
  if (!fetch_cursor(client, o, id, cursor, failure))
    return fail(o, failure);
  for (;;)
    {
      nlohmann::json st;
      if (!fetch_full_status(client, o, id, st, failure))
        return fail(o, failure);
      if (st.is_null())
        return fail(o, CTL_REFUSED, "no standby " + id);
      if (o.json)
        std::cout << st.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
      else
        std::cout << status_table(id, st) << '\n';
      std::cout << std::flush;
      const double wait_for = deadline.next_wait();
      if (deadline.limited() && wait_for <= 0)
        return CTL_DONE;
      // Woken by the standby's next event; a quiet standby is shown again
      // when the wait ends.
      if (!fetch_after(client, o, id, wait_for, cursor, failure))
        return watch_ended(o, deadline, failure);
    }
}

int watch_again(Rpc_Client& client, const Ctl_Options& o, const std::string& id, const std::function<int()>& show)
{
  const Follow_Deadline deadline(o.timeout);
  Ctl_Failure failure;
  nlohmann::json cursor;
  if (!fetch_cursor(client, o, id, cursor, failure))
    return fail(o, failure);
  for (bool first = true;; first = false)
    {
      // A blank line between two showings of a table.
      if (!first && !o.json)
        std::cout << '\n';
      const int status = show();
      std::cout << std::flush;
      if (status != CTL_DONE)
        return status;
      const double wait_for = deadline.next_wait();
      if (deadline.limited() && wait_for <= 0)
        return CTL_DONE;
      if (!fetch_after(client, o, id, wait_for, cursor, failure))
        return watch_ended(o, deadline, failure);
    }
}
