/*
 * Decides whether another host's call about a standby may go ahead, and answers the one that asks
 * for this host's view of it. check() compares the caller's host, definition digest and epoch with
 * what is held here and fills a Checked for the method to read. A newer epoch is passed to
 * heard_epoch(), which alerts the standby or adopts the epoch, depending on the roles recorded
 * here. Checked only borrows its Standby pointer, so the manager's lock must be held from before
 * check() until the last use of that pointer.
 */
#include "standby/standby_peer.h"

#include "contracts/host_id.h"
#include "standby/standby.h"
#include "standby/standby_epoch.h"
#include "standby/standby_manager.h"
#include "standby/standby_peer_ops.h"
#include "standby/standby_peer_watch.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <nlohmann/json.hpp>

namespace {

const char* const STANDBY_STATE = "peer.standby_state";

// A null host id becomes "", since a std::string must not be built from a null pointer.
std::string self_host()
{
  const char* self = Host_ID::instance()->c_str();
  return self != nullptr ? self : "";
}

Peer_Method_Answer refused(const std::string& caller, const std::string& method, const std::string& id,
                           int code, const std::string& reason)
{
  ACE_ERROR((LM_ERROR, ACE_TEXT("Refused %C from host %C for standby %C: %C\n"), method.c_str(), caller.c_str(),
             id.c_str(), reason.c_str()));
  return Peer_Method_Answer::refuse(code, reason);
}

nlohmann::json side(const Standby_Def::Resource& r, Role role)
{
  return {{"id", r.id}, {"host_id", r.host_id}, {"role", role_desc(role)}};
}

}  // namespace

std::mutex Standby_Peer::_news_lock;
// Per standby id, the highest newer epoch already reported. It lives in memory only, so after a
// restart the same epoch is reported once more.
std::map<std::string, uint64_t> Standby_Peer::_news;
bool Standby_Peer::_offered = false;


// If the state method cannot be added, _offered stays false and the operations are not offered
// either, so a later call tries the whole registration again.
void Standby_Peer::offer()
{
  // The watch calls out (the host's peer client), whether or not this
  // host takes calls.
  Standby_Peer_Watch::instance()->start();
  Peer_Method_Registry* registry = Peer_Method_Registry::instance();
  if (registry == nullptr || _offered)
    return;
  std::string why;
  if (!registry->add(STANDBY_STATE, &Standby_Peer::standby_state, why))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("The module serves no peer methods: %C\n"), why.c_str()));
      return;
    }
  _offered = true;
  // Operations a previous run left running are failed before any caller
  // asks about them.
  Standby_Peer_Ops::offer(*registry);
}

// Stops the watch before looking at _offered, because offer() starts it even when there is no
// registry. The methods then go in the reverse of the order in which they were added.
void Standby_Peer::withdraw()
{
  Standby_Peer_Watch::instance()->stop();
  Peer_Method_Registry* registry = Peer_Method_Registry::instance();
  if (!_offered || registry == nullptr)
    return;
  Standby_Peer_Ops::withdraw(*registry);
  registry->remove(STANDBY_STATE);
  _offered = false;
}

// The caller must hold the manager's lock and have found its instance non-null. On false, refusal
// holds the answer to send and out may be partly filled. The order of the tests matters: the
// caller is confirmed as the source's or target's host before its epoch can set anything off.
bool Standby_Peer::check(const std::string& caller, const std::string& method, const nlohmann::json& params,
                         Checked& out, Peer_Method_Answer& refusal, bool allow_stale)
{
  if (!params.is_object() || !params.contains("id") || !params["id"].is_string())
    {
      refusal = refused(caller, method, "(none)", Peer_Method_Answer::INVALID_PARAMS,
                        "params must be {\"id\", \"digest\", \"epoch\"}: \"id\" (a string) is missing");
      return false;
    }
  const std::string id = params["id"].get<std::string>();
  if (!params.contains("digest") || !params["digest"].is_string())
    {
      refusal = refused(caller, method, id, Peer_Method_Answer::INVALID_PARAMS,
                        "\"digest\" (the caller's definition digest, a string) is missing");
      return false;
    }
  // Only an unsigned number passes, so -1 and 1.5 are refused here and the later reads as uint64_t
  // lose nothing.
  if (!params.contains("epoch") || !params["epoch"].is_number_unsigned())
    {
      refusal = refused(caller, method, id, Peer_Method_Answer::INVALID_PARAMS,
                        "\"epoch\" (the caller's epoch, a number 0 or more) is missing");
      return false;
    }
  Standby_Manager* manager = Standby_Manager::instance();
  Standby_Manager::standbys_type& standbys = manager->standbys();
  const auto it = standbys.find(id);
  if (it == standbys.end())
    {
      refusal = refused(caller, method, id, Peer_Method_Answer::REFUSED,
                        "standby " + id + " is not registered on host " + self_host());
      return false;
    }
  out.standby = it->second;
  out.def = out.standby->def();
  if (!out.def)
    {
      refusal = refused(caller, method, id, Peer_Method_Answer::REFUSED,
                        "standby " + id + " has no definition on host " + self_host());
      return false;
    }
  const Standby_Def& def = *out.def;
  if (caller != def.source().host_id && caller != def.target().host_id)
    {
      refusal = refused(caller, method, id, Peer_Method_Answer::REFUSED,
                        "host " + caller + " is neither the source's host (" + def.source().host_id +
                          ") nor the target's (" + def.target().host_id + ") of standby " + id);
      return false;
    }
  std::string why;
  if (!Standby_Epochs::instance()->get(id, out.epoch, why))
    {
      refusal = refused(caller, method, id, Peer_Method_Answer::REFUSED,
                        "the epoch of standby " + id + " is not known here: " + why);
      return false;
    }
  out.digest = def.digest();
  const std::string theirs = params["digest"].get<std::string>();
  // An empty digest of our own counts as a difference; otherwise two hosts that both failed to
  // make one would pass as agreeing.
  if (out.digest.empty() || theirs != out.digest)
    {
      // A newer epoch is news even from a host that holds another
      // definition: an activation there usually follows an exchange this
      // host has not seen, and its primary must be fenced all the same.
      const uint64_t news = params["epoch"].get<uint64_t>();
      // first_news() must stay last: it records the epoch as reported, and doing that while no
      // side here is Primary would silence the alert once one is. With 4 here and 6 from the
      // caller, the standby hears of 6, yet the call is still refused and 6 is not adopted.
      if (news > out.epoch && primary_here(*out.standby, def) && first_news(id, news))
        out.standby->newer_epoch(news, out.epoch, caller);
      refusal = refused(caller, method, id, Peer_Method_Answer::REFUSED,
                        "the definition of standby " + id + " differs: digest " + theirs + ", this host has " +
                          (out.digest.empty() ? std::string("none it can make") : out.digest));
      return false;
    }
  const uint64_t epoch = params["epoch"].get<uint64_t>();
  // Equal epochs are not stale: with 4 here, 3 is stale and 4 passes.
  out.stale = epoch < out.epoch;
  out.stale_reason = "stale epoch " + std::to_string(epoch) + ", this host has " + std::to_string(out.epoch);
  if (out.stale && !allow_stale)
    {
      refusal = refused(caller, method, id, Peer_Method_Answer::REFUSED,
                        "stale epoch " + std::to_string(epoch) + ", this host has " + std::to_string(out.epoch));
      return false;
    }
  const Standby_Activity* act = out.standby->activity();
  // Without an activity record the roles are unknown and shown as Role_Error, which primary_here()
  // does not count as Primary.
  out.source = act != nullptr ? record_load(act->source) : Role_Error;
  out.target = act != nullptr ? record_load(act->target) : Role_Error;
  // After an adoption out.epoch is the epoch now kept, so the answer already carries the new
  // value.
  if (epoch > out.epoch)
    out.epoch = heard_epoch(*out.standby, def, epoch, out.epoch, caller);
  return true;
}

// A role counts only if that side's resource is on this host; a Primary recorded for the other
// host's side does not make this host primary.
bool Standby_Peer::primary_here(const Standby& standby, const Standby_Def& def)
{
  const Standby_Activity* act = standby.activity();
  const Role source = act != nullptr ? record_load(act->source) : Role_Error;
  const Role target = act != nullptr ? record_load(act->target) : Role_Error;
  const std::string self = self_host();
  return (def.source().host_id == self && source == Role_Primary) ||
         (def.target().host_id == self && target == Role_Primary);
}

// With ours 4 and theirs 6, a host with a Primary side keeps 4 and alerts the standby once; a host
// without one tries to adopt 6 and returns what was kept. A primary must not adopt here, as that
// would hide that another host has moved past it.
uint64_t Standby_Peer::heard_epoch(Standby& standby, const Standby_Def& def, uint64_t theirs, uint64_t ours,
                                   const std::string& peer_host)
{
  if (theirs <= ours)
    return ours;
  if (primary_here(standby, def))
    {
      if (first_news(def.id(), theirs))
        standby.newer_epoch(theirs, ours, peer_host);
      return ours;
    }
  uint64_t kept = ours;
  std::string why;
  if (!Standby_Epochs::instance()->adopt(def.id(), theirs, kept, why))
    {
      // A failed adoption does not fail the call. This host stays at its old epoch, so the next
      // call with the newer one tries again.
      ACE_ERROR((LM_ERROR, ACE_TEXT("Standby %C: epoch %Q of host %C not adopted: %C\n"), def.id().c_str(),
                 static_cast<ACE_UINT64>(theirs), peer_host.c_str(), why.c_str()));
      return ours;
    }
  ACE_DEBUG((LM_INFO, ACE_TEXT("Standby %C: epoch %Q adopted from host %C (this host had %Q; no side of it is "
                               "Primary)\n"),
             def.id().c_str(), static_cast<ACE_UINT64>(kept), peer_host.c_str(), static_cast<ACE_UINT64>(ours)));
  return kept;
}

// For one standby, the epochs 5, 5, 6, 5 give true, false, true, false. Test and update happen
// under one lock, so two calls at once with the same epoch cannot both get true.
bool Standby_Peer::first_news(const std::string& id, uint64_t theirs)
{
  std::lock_guard<std::mutex> g(_news_lock);
  // A standby not seen before starts at 0, so epoch 0 is never news.
  uint64_t& last = _news[id];
  if (theirs <= last)
    return false;
  last = theirs;
  return true;
}

Peer_Method_Answer Standby_Peer::standby_state(const std::string& caller, const nlohmann::json& params)
{
  Standby_Manager* manager = Standby_Manager::instance();
  if (manager == nullptr)
    return Peer_Method_Answer::refuse(Peer_Method_Answer::REFUSED, "the module is not serving");
  // Readers only: a standby is not deleted while the lock is held, and
  // nothing below waits for a standby's action.
  ACE_READ_GUARD_RETURN(Standby_Manager::lock_type, g, manager->mutex(),
                        Peer_Method_Answer::refuse(Peer_Method_Answer::REFUSED, "the module's lock failed"));
  Checked c;
  Peer_Method_Answer refusal;
  // check() may have alerted the standby or adopted an epoch by the time it returns; the answer
  // below only reads.
  if (!check(caller, STANDBY_STATE, params, c, refusal))
    return refusal;
  const Standby_Def& def = *c.def;
  return Peer_Method_Answer::answer(
    {{"id", def.id()},
     {"host_id", self_host()},
     {"digest", c.digest},
     {"epoch", c.epoch},
     {"state", Standby::state_text(c.standby->state())},
     {"source", side(def.source(), c.source)},
     {"target", side(def.target(), c.target)}});
}
