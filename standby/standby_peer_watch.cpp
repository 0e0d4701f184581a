/*
 * Runs a background thread that asks the other hosts of the pairs for their state, a slice of the
 * pairs per round. loop() sleeps a period and calls round(), which picks standbys with due(),
 * completes each question with fill(), makes the call with no manager lock held, and records the
 * outcome in Standby_Peer_Reach. A newer epoch in an answer goes through heard() to the standby.
 * Since the manager's lock is dropped between these steps, each one looks the standby up again by
 * id.
 */
#include "standby/standby_peer_watch.h"

#include "contracts/peer_calls.h"
#include "standby/standby.h"
#include "standby/standby_epoch.h"
#include "standby/standby_manager.h"
#include "standby/standby_peer.h"
#include "standby/standby_peer_reach.h"

#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace {

struct Ask {
  std::string id;
  std::string host;
  std::string digest;
  uint64_t epoch = 0;
};

// The pairs with a side on another host, in id order, PER_ROUND of them
// from `next` on (wrapping); `next` moves past them.
std::vector<Ask> due(size_t& next)
{
  std::vector<Ask> all;
  Standby_Manager* manager = Standby_Manager::instance();
  if (manager == nullptr)
    return all;
  {
    ACE_READ_GUARD_RETURN(Standby_Manager::lock_type, g, manager->mutex(), all);
    for (auto it = manager->standbys().begin(); it != manager->standbys().end(); ++it)
      {
        Standby_Def_var def = it->second->def();
        Ask a;
        if (!def || !Standby_Peer_Reach::other_host(*def, a.host))
          continue;
        a.id = def->id();
        all.push_back(std::move(a));
      }
  }
  std::vector<Ask> picked;
  if (all.empty())
    return picked;
  const size_t n = all.size() < Standby_Peer_Watch::PER_ROUND ? all.size() : Standby_Peer_Watch::PER_ROUND;
  // The list may have shrunk since the last round, hence the modulo. With 70 pairs and 32 a round,
  // the rounds start at 0, 32 and 64; the third wraps to take 64 to 69 and 0 to 25, and next
  // becomes 26. As n never exceeds the list's size, no element is moved from twice.
  const size_t from = next % all.size();
  for (size_t i = 0; i < n; ++i)
    picked.push_back(std::move(all[(from + i) % all.size()]));
  next = (from + n) % all.size();
  return picked;
}

// The digest and epoch each call carries, read again now (outside the
// manager's lock for the epoch's file).
bool fill(Ask& a)
{
  Standby_Manager* manager = Standby_Manager::instance();
  if (manager == nullptr)
    return false;
  {
    ACE_READ_GUARD_RETURN(Standby_Manager::lock_type, g, manager->mutex(), false);
    const auto it = manager->standbys().find(a.id);
    if (it == manager->standbys().end())
      return false;
    Standby_Def_var def = it->second->def();
    if (!def)
      return false;
    a.digest = def->digest();
  }
  std::string why;
  // Without a digest or a readable epoch the call could not carry what the peer checks, so the
  // standby is skipped this round.
  return !a.digest.empty() && Standby_Epochs::instance()->get(a.id, a.epoch, why);
}

void heard(const Ask& a, uint64_t theirs)
{
  Standby_Manager* manager = Standby_Manager::instance();
  if (manager == nullptr)
    return;
  ACE_READ_GUARD(Standby_Manager::lock_type, g, manager->mutex());
  // The standby may have been removed while the call was out; the news is then dropped.
  const auto it = manager->standbys().find(a.id);
  if (it == manager->standbys().end())
    return;
  Standby_Def_var def = it->second->def();
  if (def)
    Standby_Peer::heard_epoch(*it->second, *def, theirs, a.epoch, a.host);
}

}  // namespace

Standby_Peer_Watch* Standby_Peer_Watch::instance()
{
  static Standby_Peer_Watch watch;
  return &watch;
}

void Standby_Peer_Watch::period(std::chrono::seconds p)
{
  std::lock_guard<std::mutex> g(_lock);
  _period = p;
}

void Standby_Peer_Watch::start()
{
  std::lock_guard<std::mutex> g(_lock);
  // A joinable thread means the watch already runs. If creating the thread throws, _thread stays
  // empty and a later start() can try again.
  if (_thread.joinable() || _period.count() <= 0 || Peer_Calls::instance() == nullptr)
    return;
  _stopping = false;
  try
    {
      _thread = std::thread(&Standby_Peer_Watch::loop, this);
    }
  catch (const std::exception& e)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("The peer watch was not started: %C\n"), e.what()));
    }
}

void Standby_Peer_Watch::stop()
{
  std::thread t;
  {
    std::lock_guard<std::mutex> g(_lock);
    _stopping = true;
    _wake.notify_all();
    t.swap(_thread);
  }
  // Joined without _lock, which loop() needs to see _stopping and leave. A round in progress ends
  // after its current call, as it checks the flag before each standby.
  if (t.joinable())
    t.join();
}

void Standby_Peer_Watch::loop()
{
  std::unique_lock<std::mutex> g(_lock);
  while (!_stopping)
    {
      if (_wake.wait_for(g, _period, [this] { return _stopping; }))
        break;
      // round() takes _lock itself, so holding it here would deadlock.
      g.unlock();
      try
        {
          round();
        }
      catch (...)
        {
          ACE_ERROR((LM_ERROR, ACE_TEXT("The peer watch's round stopped on an unexpected error\n")));
        }
      g.lock();
    }
}

size_t Standby_Peer_Watch::round()
{
  std::lock_guard<std::mutex> round_guard(_round_lock);
  Peer_Calls* calls = Peer_Calls::instance();
  if (calls == nullptr)
    return 0;
  std::vector<Ask> asks = due(_next);
  std::set<std::string> silent;   // hosts that did not answer this round
  size_t made = 0;
  for (Ask& a : asks)
    {
      {
        std::lock_guard<std::mutex> g(_lock);
        if (_stopping)
          break;
      }
      if (silent.count(a.host) != 0 || !fill(a))
        continue;
      const nlohmann::json params = {{"id", a.id}, {"digest", a.digest}, {"epoch", a.epoch}};
      const Peer_Call_Result r =
        calls->call(a.host, "peer.standby_state", params, std::chrono::milliseconds(CALL_MS));
      ++made;
      // This outcome tells nothing about the host: its reachability stays as it was, and its other
      // standbys are still asked.
      if (r.outcome == Peer_Call_Result::PEER_UNKNOWN)
        continue;
      if (r.outcome != Peer_Call_Result::PEER_ANSWERED && r.outcome != Peer_Call_Result::PEER_ERROR)
        {
          Standby_Peer_Reach::instance()->not_answered(a.host);
          // One timeout per silent host is enough; otherwise 32 standbys on it could hold the
          // round for 32 deadlines.
          silent.insert(a.host);
          continue;
        }
      Standby_Peer_Reach::instance()->answered(a.host);
      if (r.answered() && r.result.is_object() && r.result.contains("epoch") && r.result["epoch"].is_number_unsigned())
        {
          const uint64_t theirs = r.result["epoch"].get<uint64_t>();
          // An equal or older epoch brings no news here. If this host sent 4 and the peer answers
          // 5, the standby hears of 5.
          if (theirs > a.epoch)
            heard(a, theirs);
        }
    }
  return made;
}
