/*
 * Remembers per host how the last call to it ended and turns that into the peer part of a
 * standby's status. Callers report through answered() or not_answered(), which both end in note();
 * status() finds the pair's other host, copies its view and adds this host's epoch, and
 * status_json() renders the result. The map is shared by the calling threads, so it is touched
 * under _lock.
 */
#include "standby/standby_peer_reach.h"

#include "contracts/clock.h"
#include "contracts/host_id.h"
#include "standby/standby_def.h"
#include "standby/standby_epoch.h"
#include "standby/standby_outcome.h"

#include <nlohmann/json.hpp>

Standby_Peer_Reach* Standby_Peer_Reach::instance()
{
  // Never destroyed: plug-in threads may call peers until the process ends.
  static Standby_Peer_Reach* reach = new Standby_Peer_Reach();
  return reach;
}

void Standby_Peer_Reach::answered(const std::string& host_id)
{
  note(host_id, true);
}

void Standby_Peer_Reach::not_answered(const std::string& host_id)
{
  note(host_id, false);
}

void Standby_Peer_Reach::note(const std::string& host_id, bool answered)
{
  const time_t now = Clock::instance()->now();
  std::lock_guard<std::mutex> g(_lock);
  View& v = _hosts[host_id];
  // The first call sets since whatever its outcome; later ones only on a change. Answers at 100
  // and 105, then silence at 110, give since 100, 100, 110, while last_answer stays 105.
  if (!v.called || v.reachable != answered)
    {
      v.since = now;
      v.reachable = answered;
    }
  v.called = true;
  if (answered)
    v.last_answer = now;
}

Standby_Peer_Reach::View Standby_Peer_Reach::view(const std::string& host_id) const
{
  std::lock_guard<std::mutex> g(_lock);
  const auto it = _hosts.find(host_id);
  return it != _hosts.end() ? it->second : View();
}

void Standby_Peer_Reach::forget()
{
  std::lock_guard<std::mutex> g(_lock);
  _hosts.clear();
}

bool Standby_Peer_Reach::other_host(const Standby_Def& def, std::string& other)
{
  const char* self_text = Host_ID::instance()->c_str();
  const std::string self = self_text != nullptr ? self_text : "";
  const std::string& source = def.source().host_id;
  const std::string& target = def.target().host_id;
  // Empty host ids are this host's (a definition of one host).
  const std::string& found = !source.empty() && source != self ? source : target;
  if (found.empty() || found == self)
    return false;
  other = found;
  return true;
}

bool Standby_Peer_Reach::status(const Standby_Def& def, Status& out)
{
  if (!other_host(def, out.host_id))
    return false;
  out.view = instance()->view(out.host_id);
  std::string why;
  out.epoch_known = Standby_Epochs::instance()->get(def.id(), out.epoch, why);
  return true;
}

nlohmann::json Standby_Peer_Reach::status_json(const Status& s)
{
  nlohmann::json peer = {{"host_id", s.host_id}, {"reachable", nullptr}, {"since", nullptr}, {"epoch", nullptr}};
  if (s.view.called)
    {
      peer["reachable"] = s.view.reachable;
      const std::string since = utc_time_text(s.view.since);
      if (!since.empty())
        peer["since"] = since;
    }
  if (s.epoch_known)
    peer["epoch"] = s.epoch;
  return peer;
}
