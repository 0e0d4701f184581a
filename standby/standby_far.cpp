// The calls of a standby's action to the other host of its pair: a
// question, an operation run there and followed to its end, and what
// became of one whose answer was lost.
#include "standby/standby_far.h"

#include "contracts/clock.h"
#include "contracts/peer_calls.h"
#include "standby/standby.h"
#include "standby/standby_def.h"
#include "standby/standby_epoch.h"
#include "standby/standby_far_ops.h"
#include "standby/standby_peer.h"
#include "standby/standby_peer_reach.h"

#include <ace/Log_Msg.h>

namespace {

const char* const STANDBY_QUERY = "peer.standby_query";
const char* const STANDBY_STATE = "peer.standby_state";
const char* const OP_START = "peer.op_start";
const char* const OP_WAIT = "peer.op_wait";
const char* const OP_CANCEL = "peer.op_cancel";

std::string text_of(const nlohmann::json& j, const char* key)
{
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int percent_of(const nlohmann::json& j)
{
  const auto it = j.find("percent");
  return it != j.end() && it->is_number_integer() ? it->get<int>() : 0;
}

}  // namespace

const std::chrono::milliseconds Standby_Far::CALL_DEADLINE(3000);
const std::chrono::milliseconds Standby_Far::PROBE_DEADLINE(2000);

const char* Standby_Far::outcome_name(Outcome outcome)
{
  switch (outcome)
    {
    case FAR_DONE: return "done";
    case FAR_FAILED: return "failed";
    case FAR_CANCELED: return "canceled";
    case FAR_REFUSED: return "refused";
    case FAR_UNREACHABLE: return "unreachable";
    case FAR_IN_DOUBT: return "in doubt";
    }
  return "unknown";
}

Standby_Far::Standby_Far(Standby& standby, std::string host_id) : _standby(standby), _host(std::move(host_id)) {}

bool Standby_Far::params(nlohmann::json& p, uint64_t& ours, Result& r) const
{
  r.outcome = FAR_UNREACHABLE;
  const std::string& id = _standby.def_id();
  Standby_Def_var def = _standby.def();
  if (!def)
    {
      r.reason = "standby " + id + " has no definition: host " + _host + " is not called";
      return false;
    }
  const std::string digest = def->digest();
  if (digest.empty())
    {
      r.reason = "the digest of standby " + id + "'s definition cannot be made: host " + _host + " is not called";
      return false;
    }
  std::string why;
  if (!Standby_Epochs::instance()->get(id, ours, why))
    {
      r.reason = "the epoch of standby " + id + " is not known: " + why;
      return false;
    }
  p = {{"id", id}, {"digest", digest}, {"epoch", ours}};
  return true;
}

Peer_Call_Result Standby_Far::call(const char* method, const nlohmann::json& p, std::chrono::milliseconds deadline)
{
  Peer_Calls* calls = Peer_Calls::instance();
  if (calls == nullptr)
    {
      Peer_Call_Result r;
      r.outcome = Peer_Call_Result::PEER_UNREACHABLE;
      r.reason = std::string(method) + " to " + _host + " not sent: this host makes no peer calls (no peers file)";
      return r;
    }
  Peer_Call_Result r = calls->call(_host, method, p, deadline);
  if (r.outcome == Peer_Call_Result::PEER_ANSWERED || r.outcome == Peer_Call_Result::PEER_ERROR)
    Standby_Peer_Reach::instance()->answered(_host);
  else
    Standby_Peer_Reach::instance()->not_answered(_host);
  return r;
}

uint64_t Standby_Far::epoch_of(const nlohmann::json& answer)
{
  const auto it = answer.is_object() ? answer.find("epoch") : answer.end();
  return it != answer.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

bool Standby_Far::ended(const nlohmann::json& state, Result& r) const
{
  const std::string s = text_of(state, "state");
  r.epoch = epoch_of(state);
  if (s == "succeeded")
    {
      r.outcome = FAR_DONE;
      r.result = state.contains("result") ? state["result"] : nlohmann::json();
      r.reason.clear();
      return true;
    }
  if (s == "failed" || s == "canceled")
    {
      r.outcome = s == "failed" ? FAR_FAILED : FAR_CANCELED;
      r.result = state.contains("result") ? state["result"] : nlohmann::json();
      r.reason = text_of(state, "reason");
      if (r.reason.empty())
        r.reason = "operation " + r.op_id + " " + s + " on host " + _host;
      return true;
    }
  return false;
}

Standby_Far::Result Standby_Far::query(const std::string& query, const nlohmann::json& args,
                                       std::chrono::milliseconds deadline)
{
  Result r;
  nlohmann::json p;
  uint64_t ours = 0;
  if (!params(p, ours, r))
    return r;
  p["query"] = query;
  p["args"] = args;
  const Peer_Call_Result pc = call(STANDBY_QUERY, p, deadline);
  r.reason = pc.reason;
  switch (pc.outcome)
    {
    case Peer_Call_Result::PEER_ANSWERED:
      {
        r.outcome = FAR_DONE;
        r.result = pc.result.is_object() && pc.result.contains("answer") ? pc.result["answer"] : nlohmann::json();
        r.epoch = epoch_of(pc.result);
        // A question changes nothing there: a newer epoch is a role change
        // this host missed.
        Standby_Def_var def = _standby.def();
        if (def && r.epoch > ours)
          Standby_Peer::heard_epoch(_standby, *def, r.epoch, ours, _host);
        return r;
      }
    case Peer_Call_Result::PEER_ERROR: r.outcome = FAR_REFUSED; return r;
    case Peer_Call_Result::PEER_IN_DOUBT: r.outcome = FAR_IN_DOUBT; return r;
    default: r.outcome = FAR_UNREACHABLE; return r;
    }
}

Standby_Far::Result Standby_Far::find(const std::string& op_id, std::chrono::milliseconds deadline)
{
  Result r;
  r.op_id = op_id;
  nlohmann::json p;
  uint64_t ours = 0;
  if (!params(p, ours, r))
    return r;
  p["op"] = op_id;
  p["wait_ms"] = 0u;
  const Peer_Call_Result pc = call(OP_WAIT, p, deadline);
  r.reason = pc.reason;
  switch (pc.outcome)
    {
    case Peer_Call_Result::PEER_ANSWERED:
      if (ended(pc.result, r))
        return r;
      r.outcome = FAR_IN_DOUBT;
      r.result = pc.result;
      r.reason = "operation " + op_id + " (" + text_of(pc.result, "step") + ") is still running on host " + _host +
                 " (" + std::to_string(percent_of(pc.result)) + " %)";
      return r;
    case Peer_Call_Result::PEER_ERROR:
      // Never heard of there: it never started (or the standby went).
      r.outcome = FAR_REFUSED;
      return r;
    default:
      r.outcome = FAR_IN_DOUBT;
      return r;
    }
}

Standby_Far::Result Standby_Far::run(const std::string& op_id, const std::string& step, const nlohmann::json& args,
                                     std::chrono::seconds limit,
                                     const std::function<void(int, const std::string&)>& on_progress,
                                     const std::function<bool()>& canceled)
{
  Result r;
  r.op_id = op_id;
  // A step is part of this host's action: the action's epoch goes up
  // before the first one is asked for (once), and the far host takes it,
  // so that both hosts end the action at the same number.
  {
    uint64_t raised = 0;
    std::string why;
    if (!_standby.action_epoch(raised, why))
      {
        r.outcome = FAR_UNREACHABLE;
        r.reason = "operation " + op_id + " (" + step + ") not sent to host " + _host +
                   ": the epoch of standby " + _standby.def_id() + " could not be raised: " + why;
        return r;
      }
  }
  nlohmann::json base;
  uint64_t ours = 0;
  if (!params(base, ours, r))
    return r;
  Clock* clock = Clock::instance();
  const time_t end = clock->now() + static_cast<time_t>(limit.count());
  const std::string what = "operation " + op_id + " (" + step + ") on host " + _host;

  // A question first, which runs nothing there: a host that cannot be
  // reached is said so within its deadline, with nothing sent that could
  // have started the step. Without it, a start sent on a kept connection
  // into a cut link is in doubt, and only retries tell more (seconds each).
  {
    const Peer_Call_Result probe = call(STANDBY_STATE, base, PROBE_DEADLINE);
    if (probe.outcome != Peer_Call_Result::PEER_ANSWERED && probe.outcome != Peer_Call_Result::PEER_ERROR)
      {
        r.outcome = FAR_UNREACHABLE;
        r.reason = what + " not started: host " + _host + " did not answer (" + probe.reason + ")";
        ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), _standby.def_id().c_str(), r.reason.c_str()));
        return r;
      }
  }

  // Until the far host answered with the operation's state, each try is a
  // start: the same op id again is answered with its state if the lost
  // one arrived, and starts it if not, so it never runs twice.
  bool sent = false;      // a start may have reached the far host
  bool known = false;     // the far host answered with the operation's state
  bool cancel_sent = false;
  int lost = 0;
  int percent = -1;
  std::string text;
  auto cancel = [&] {
    cancel_sent = true;
    nlohmann::json p = base;
    p["op"] = op_id;
    const Peer_Call_Result pc = call(OP_CANCEL, p, CALL_DEADLINE);
    if (pc.outcome != Peer_Call_Result::PEER_ANSWERED)
      ACE_ERROR((LM_WARNING, ACE_TEXT("Standby %C: the cancel of %C was not taken: %C\n"),
                 _standby.def_id().c_str(), what.c_str(), pc.reason.c_str()));
  };
  auto in_doubt = [&](const std::string& why) {
    r.outcome = FAR_IN_DOUBT;
    r.reason = why;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: %C\n"), _standby.def_id().c_str(), why.c_str()));
    return r;
  };
  // Bounded by the limit, and by count: each round is a call, which a
  // long-poll ends at each change of the progress (a step that reports
  // more than 50 times a second could end a run early, in doubt).
  const long long max_rounds = 1000 + static_cast<long long>(limit.count()) * 50;
  for (long long round = 0; round < max_rounds; ++round)
    {
      if (canceled && !cancel_sent && sent && canceled())
        cancel();
      const time_t now = clock->now();
      if (round > 0 && now >= end)
        {
          if (!cancel_sent)
            cancel();
          return in_doubt(what + " has not ended within " + std::to_string(limit.count()) +
                          " s; it was asked to stop");
        }
      nlohmann::json p = base;
      p["op"] = op_id;
      Peer_Call_Result pc;
      if (!known)
        {
          p["step"] = step;
          p["args"] = args;
          pc = call(OP_START, p, CALL_DEADLINE);
        }
      else
        {
          const long long left_ms = static_cast<long long>(end - now) * 1000;
          const unsigned wait_ms = left_ms <= 0 ? 0u
                                   : left_ms < Standby_Far_Ops::MAX_WAIT_MS ? static_cast<unsigned>(left_ms)
                                                                            : Standby_Far_Ops::MAX_WAIT_MS;
          p["wait_ms"] = wait_ms;
          p["percent"] = percent;
          p["text"] = text;
          pc = call(OP_WAIT, p, std::chrono::milliseconds(wait_ms) + CALL_DEADLINE);
        }
      switch (pc.outcome)
        {
        case Peer_Call_Result::PEER_ANSWERED:
          {
            lost = 0;
            known = true;
            sent = true;
            r.epoch = epoch_of(pc.result);
            const int now_percent = percent_of(pc.result);
            const std::string now_text = text_of(pc.result, "text");
            if ((now_percent != percent || now_text != text) && on_progress)
              on_progress(now_percent, now_text);
            percent = now_percent;
            text = now_text;
            if (ended(pc.result, r))
              return r;
            continue;
          }
        case Peer_Call_Result::PEER_ERROR:
          r.reason = pc.reason;
          if (known)
            // It runs or ran: a refusal now says nothing of what it did.
            return in_doubt(what + " may have run; its host no longer says: " + pc.reason);
          // A start refused: the far host holds no record of this op id
          // (it records before it starts a step), so nothing ran there.
          r.outcome = FAR_REFUSED;
          return r;
        case Peer_Call_Result::PEER_UNKNOWN:
        case Peer_Call_Result::PEER_UNREACHABLE:
          if (!sent)
            {
              r.outcome = FAR_UNREACHABLE;
              r.reason = pc.reason;
              return r;
            }
          break;
        case Peer_Call_Result::PEER_IN_DOUBT:
          sent = true;
          break;
        }
      // A lost answer: the operation may run there. Asked again, a few
      // times, before it is left in doubt.
      if (++lost > MAX_LOST)
        return in_doubt(what + ": no answer " + std::to_string(lost) + " times in a row, the last: " + pc.reason);
      clock->sleep(RETRY_PAUSE_S);
    }
  return in_doubt(what + ": no end after " + std::to_string(max_rounds) + " calls");
}
