/*
 * Serves the calls by which a peer host queries a standby here and starts, waits for or cancels an
 * operation on it. Each method first runs CHECKED_OR_REFUSE, which takes the manager's lock for
 * reading and lets Standby_Peer::check() judge the call, then validates its own parameters and
 * hands the work to the standby or to Standby_Far_Ops. Start and wait copy what they need and
 * release the lock before they may block; query and cancel keep it to the end. Operation answers
 * are the operation's state plus this host's current epoch.
 */
#include "standby/standby_peer_ops.h"

#include "contracts/host_id.h"
#include "standby/standby.h"
#include "standby/standby_epoch.h"
#include "standby/standby_far_ops.h"
#include "standby/standby_far_step.h"
#include "standby/standby_manager.h"
#include "standby/standby_peer.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <nlohmann/json.hpp>

#include <memory>

namespace {

const char* const STANDBY_QUERY = "peer.standby_query";
const char* const OP_START = "peer.op_start";
const char* const OP_WAIT = "peer.op_wait";
const char* const OP_CANCEL = "peer.op_cancel";

// Both limits are also spelled out in the refusal texts below (1 to 128, 1 to 64), so change them
// together.
const size_t MAX_OP_ID = 128;
const size_t MAX_NAME = 64;

// Looks the id up again from the raw params and copes with a missing one, so it can be called
// whatever shape the params have.
Peer_Method_Answer refused(const std::string& caller, const char* method, const nlohmann::json& params, int code,
                           const std::string& reason)
{
  const std::string id = params.is_object() && params.contains("id") && params["id"].is_string()
                           ? params["id"].get<std::string>()
                           : std::string("(none)");
  ACE_ERROR((LM_ERROR, ACE_TEXT("Refused %C from host %C for standby %C: %C\n"), method, caller.c_str(), id.c_str(),
             reason.c_str()));
  return Peer_Method_Answer::refuse(code, reason);
}

// An op id or a step name the records and logs can carry as they are.
bool plain_word(const std::string& s, size_t max, bool lower_only)
{
  // The size is checked in bytes before the characters are looked at. "copy-2" passes in either
  // mode; "Op:7" passes only when lower_only is false, because that mode drops capitals and the
  // colon.
  if (s.empty() || s.size() > max)
    return false;
  for (char c : s)
    {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' ||
                      (!lower_only && ((c >= 'A' && c <= 'Z') || c == ':'));
      if (!ok)
        return false;
    }
  return true;
}

// Relies on check() having established that params is an object. contains() has to come before the
// [] here: on a const json, [] with an absent name is undefined.
bool op_param(const nlohmann::json& params, std::string& op, std::string& why)
{
  if (!params.contains("op") || !params["op"].is_string() ||
      !plain_word(params["op"].get<std::string>(), MAX_OP_ID, false))
    {
      why = "\"op\" (the operation's id: 1 to 128 of A-Z a-z 0-9 . _ - :) is missing or not one";
      return false;
    }
  op = params["op"].get<std::string>();
  return true;
}

// This host's epoch now: a step may have raised it meanwhile.
uint64_t epoch_now(const std::string& id, uint64_t checked)
{
  uint64_t epoch = checked;
  std::string why;
  // If the epoch cannot be read now, the one check() found is reported, rather than failing a call
  // whose work is already done.
  if (!Standby_Epochs::instance()->get(id, epoch, why))
    return checked;
  return epoch;
}

Peer_Method_Answer state_answer(const Standby_Far_Ops::State& s, const std::string& id, uint64_t checked)
{
  nlohmann::json j = s.to_json();
  // Set after to_json(), so this value stands even if the state brought an "epoch" of its own.
  j["epoch"] = epoch_now(id, checked);
  return Peer_Method_Answer::answer(std::move(j));
}

// Tells an unknown operation from other refusals by the wording alone: "operation x1 is not known
// on host b" gives UNKNOWN_OP. The first test compares the 10 characters of "operation ", space
// included. The texts from Standby_Far_Ops must keep this form, or the caller gets a plain
// REFUSED.
int refusal_code(const std::string& why)
{
  return why.compare(0, 10, "operation ") == 0 && why.find(" is not known on host ") != std::string::npos
           ? Standby_Peer_Ops::UNKNOWN_OP
           : Peer_Method_Answer::REFUSED;
}

}  // namespace

// The checks of Standby_Peer, under the manager's lock for reading; what a
// method needs afterwards without that lock is copied out.
#define CHECKED_OR_REFUSE(method, allow_stale)                                                                       \
  Standby_Manager* manager = Standby_Manager::instance();                                                             \
  if (manager == nullptr)                                                                                             \
    return Peer_Method_Answer::refuse(Peer_Method_Answer::REFUSED, "the module is not serving");                      \
  ACE_READ_GUARD_RETURN(Standby_Manager::lock_type, g, manager->mutex(),                                              \
                        Peer_Method_Answer::refuse(Peer_Method_Answer::REFUSED, "the module's lock failed"));         \
  Standby_Peer::Checked c;                                                                                            \
  Peer_Method_Answer refusal;                                                                                         \
  if (!Standby_Peer::check(caller, method, params, c, refusal, allow_stale))                                          \
    return refusal;                                                                                                   \
  const std::string id = c.def->id()

// Resume and recovery come before the registration, so no peer call can reach the operations until
// both are done. A method that cannot be added is logged and skipped; the others are still served.
void Standby_Peer_Ops::offer(Peer_Method_Registry& registry)
{
  Standby_Far_Ops::instance()->resume();
  Standby_Far_Ops::instance()->recover();
  const std::pair<const char*, Peer_Method_Registry::Handler> methods[] = {
    {STANDBY_QUERY, &Standby_Peer_Ops::standby_query},
    {OP_START, &Standby_Peer_Ops::op_start},
    {OP_WAIT, &Standby_Peer_Ops::op_wait},
    {OP_CANCEL, &Standby_Peer_Ops::op_cancel}};
  for (const auto& m : methods)
    {
      std::string why;
      if (!registry.add(m.first, m.second, why))
        ACE_ERROR((LM_ERROR, ACE_TEXT("The module does not serve %C: %C\n"), m.first, why.c_str()));
    }
}

void Standby_Peer_Ops::withdraw(Peer_Method_Registry& registry)
{
  // The long-polls are answered first, so that removing the methods (which
  // waits for their calls) is quick; then no new operation starts and the
  // running ones are stopped.
  Standby_Far_Ops* ops = Standby_Far_Ops::instance();
  ops->withdraw();
  for (const char* name : {STANDBY_QUERY, OP_START, OP_WAIT, OP_CANCEL})
    registry.remove(name);
}

Peer_Method_Answer Standby_Peer_Ops::standby_query(const std::string& caller, const nlohmann::json& params)
{
  CHECKED_OR_REFUSE(STANDBY_QUERY, false);
  if (!params.contains("query") || !params["query"].is_string() ||
      !plain_word(params["query"].get<std::string>(), MAX_NAME, true))
    return refused(caller, STANDBY_QUERY, params, Peer_Method_Answer::INVALID_PARAMS,
                   "\"query\" (a name: 1 to 64 of a-z 0-9 . _ -) is missing or not one");
  const std::string query = params["query"].get<std::string>();
  // A call without "args" reaches the hook as an empty object, not as null. Any other type is
  // passed on as it came, so the hook has to check it.
  const nlohmann::json args = params.contains("args") ? params["args"] : nlohmann::json::object();
  nlohmann::json answer;
  std::string why;
  // Fast and lock-free by the hook's rule: under the manager's lock, which
  // keeps the standby.
  if (!c.standby->far_query(query, args, answer, why))
    return refused(caller, STANDBY_QUERY, params, Peer_Method_Answer::REFUSED, why);
  return Peer_Method_Answer::answer(nlohmann::json{{"answer", std::move(answer)}, {"epoch", epoch_now(id, c.epoch)}});
}

// Works in two phases: the checks and start() run under the manager's lock, the wait for the step
// to get going runs without it. The variables declared up here carry the results from the first
// phase to the second.
Peer_Method_Answer Standby_Peer_Ops::op_start(const std::string& caller, const nlohmann::json& params)
{
  std::string op;
  std::string why;
  std::shared_ptr<Far_Step> started;
  Standby_Far_Ops::State s;
  std::string sid;
  uint64_t epoch = 0;
  {
    // The macro declares the lock guard, c and id in this block, so the closing brace releases the
    // lock. Moving the macro out of the block would keep the lock held during entered().
    CHECKED_OR_REFUSE(OP_START, true);
    if (!op_param(params, op, why))
      return refused(caller, OP_START, params, Peer_Method_Answer::INVALID_PARAMS, why);
    // Has to come before the "step" checks and start(), since allow_stale let the old epoch
    // through check(). With 5 here and 4 from the caller, a known op gets its state and an unknown
    // one the stale reason.
    if (c.stale)
      {
        // A retry of a start whose step changed the roles here is told what
        // became of it; nothing new starts on a stale epoch.
        if (!Standby_Far_Ops::instance()->state(id, op, s, why))
          return refused(caller, OP_START, params, Peer_Method_Answer::REFUSED, c.stale_reason);
        return state_answer(s, id, c.epoch);
      }
    if (!params.contains("step") || !params["step"].is_string() ||
        !plain_word(params["step"].get<std::string>(), MAX_NAME, true))
      return refused(caller, OP_START, params, Peer_Method_Answer::INVALID_PARAMS,
                     "\"step\" (a name: 1 to 64 of a-z 0-9 . _ -) is missing or not one");
    const nlohmann::json args = params.contains("args") ? params["args"] : nlohmann::json::object();
    if (!Standby_Far_Ops::instance()->start(*c.standby, op, caller, params["step"].get<std::string>(), args, s,
                                            started, why))
      return refused(caller, OP_START, params, Peer_Method_Answer::REFUSED, why);
    // id and c end with the block, and the standby may be deleted once the lock is gone, so only
    // copies are used from here on.
    sid = id;
    epoch = c.epoch;
  }
  // Without the manager's lock: the step's lock is waited for (briefly)
  // on its own thread.
  if (started && !Standby_Far_Ops::instance()->entered(sid, started, s, why))
    return refused(caller, OP_START, params, Peer_Method_Answer::REFUSED, why);
  return state_answer(s, sid, epoch);
}

// A long-poll: the caller sends the percent and text it last saw along with the time it will wait.
// A stale epoch passes, because the operation's own role change may have raised the epoch here.
Peer_Method_Answer Standby_Peer_Ops::op_wait(const std::string& caller, const nlohmann::json& params)
{
  std::string op;
  std::string why;
  std::string sid;
  uint64_t epoch = 0;
  unsigned wait_ms = 0;
  // -1 stands for "no progress seen yet" and stays when the caller sends no whole-number percent;
  // its text is then ignored too.
  int seen_percent = -1;
  std::string seen_text;
  {
    CHECKED_OR_REFUSE(OP_WAIT, true);
    if (!op_param(params, op, why))
      return refused(caller, OP_WAIT, params, Peer_Method_Answer::INVALID_PARAMS, why);
    if (params.contains("wait_ms"))
      {
        const nlohmann::json& w_ms = params["wait_ms"];
        // Unsigned is tested first because a value of 2^63 or more read as int64_t would look
        // negative and be refused instead of capped.
        if (!w_ms.is_number_integer() || (!w_ms.is_number_unsigned() && w_ms.get<int64_t>() < 0))
          return refused(caller, OP_WAIT, params, Peer_Method_Answer::INVALID_PARAMS,
                         "\"wait_ms\" (how long to wait, 0 to 20000) is not a number 0 or more");
        const uint64_t w = w_ms.get<uint64_t>();
        // Capped while still 64 bits wide; narrowing first could turn a huge wait into a short
        // one, as 2^32 would become 0. A wait that is too long is shortened, not refused.
        wait_ms = static_cast<unsigned>(w < Standby_Far_Ops::MAX_WAIT_MS ? w : Standby_Far_Ops::MAX_WAIT_MS);
      }
    if (params.contains("percent") && params["percent"].is_number_integer())
      {
        seen_percent = params["percent"].get<int>();
        seen_text = params.contains("text") && params["text"].is_string() ? params["text"].get<std::string>() : "";
      }
    sid = id;
    epoch = c.epoch;
  }
  // Never under the manager's lock: a writer waiting for it would hold up
  // every reader behind a long-poll.
  Standby_Far_Ops::State s;
  if (!Standby_Far_Ops::instance()->wait(sid, op, wait_ms, seen_percent, seen_text, s, why))
    return refused(caller, OP_WAIT, params, refusal_code(why), why);
  return state_answer(s, sid, epoch);
}

// Accepts a stale epoch, so an operation that changed the roles here can still be cancelled by its
// caller. Unlike op_wait(), it holds the manager's lock throughout, so cancel() must not wait for
// the step to end: a writer queued behind it would hold up the readers.
Peer_Method_Answer Standby_Peer_Ops::op_cancel(const std::string& caller, const nlohmann::json& params)
{
  CHECKED_OR_REFUSE(OP_CANCEL, true);
  std::string op;
  std::string why;
  if (!op_param(params, op, why))
    return refused(caller, OP_CANCEL, params, Peer_Method_Answer::INVALID_PARAMS, why);
  Standby_Far_Ops::State s;
  if (!Standby_Far_Ops::instance()->cancel(id, op, s, why))
    return refused(caller, OP_CANCEL, params, refusal_code(why), why);
  return state_answer(s, id, c.epoch);
}
