#include "host/http_front_state.h"

#include <algorithm>

namespace asio = boost::asio;

HTTP_Connection_Base::~HTTP_Connection_Base() = default;

HTTP_Front_State::HTTP_Front_State(JSON_RPC_Dispatcher& d, const Access_Token& t, const std::atomic<bool>& r,
                                   const HTTP_Limits& l, asio::thread_pool& w)
  : dispatcher(d), token(t), ready(r), limits(l), workers(w)
{
}

bool HTTP_Front_State::admit(std::shared_ptr<HTTP_Connection_Base>& evict)
{
  evict.reset();
  std::lock_guard<std::mutex> guard(_lock);
  if (_open >= limits.max_connections)
    {
      // One local process holding every slot idle must not lock everyone
      // else out before a token is even looked at.
      auto it = victim();
      if (it == _conns.end())
        return false;
      unorder(it->first, it->second);
      it->second.evicted = true;
      evict = it->second.conn.lock();
      --_open;
    }
  ++_open;
  return true;
}

std::map<const HTTP_Connection_Base*, HTTP_Front_State::Entry>::iterator HTTP_Front_State::victim()
{
  if (!_idle_untrusted.empty())
    return _conns.find(_idle_untrusted.begin()->second);
  if (!_idle_trusted.empty())
    return _conns.find(_idle_trusted.begin()->second);
  // A sixteenth of the slots (at least one) is kept for connections whose
  // request showed a valid token.
  const size_t keep = std::max<size_t>(1, limits.max_connections / 16);
  if (!_untrusted.empty() && _untrusted.size() + keep > limits.max_connections)
    return _conns.find(_untrusted.begin()->second);
  return _conns.end();
}

void HTTP_Front_State::unorder(const HTTP_Connection_Base* c, const Entry& e)
{
  if (e.idle_since != 0)
    (e.trusted ? _idle_trusted : _idle_untrusted).erase(std::make_pair(e.idle_since, c));
  if (!e.trusted)
    _untrusted.erase(std::make_pair(e.admitted, c));
}

void HTTP_Front_State::release()
{
  std::lock_guard<std::mutex> guard(_lock);
  if (_open > 0)
    --_open;
}

void HTTP_Front_State::add(const std::shared_ptr<HTTP_Connection_Base>& c)
{
  std::lock_guard<std::mutex> guard(_lock);
  Entry& e = _conns[c.get()];
  e.conn = c;
  e.admitted = ++_order;
  _untrusted.insert(std::make_pair(e.admitted, c.get()));
  // Idle from its admission until its first byte: connections of several
  // I/O threads start in any order, but are taken in the order accepted.
  e.idle_since = e.admitted;
  _idle_untrusted.insert(std::make_pair(e.idle_since, c.get()));
}

void HTTP_Front_State::remove(const HTTP_Connection_Base* c)
{
  std::lock_guard<std::mutex> guard(_lock);
  auto it = _conns.find(c);
  if (it == _conns.end())
    return;
  if (!it->second.evicted)
    {
      unorder(c, it->second);
      if (_open > 0)
        --_open;
    }
  _conns.erase(it);
}

void HTTP_Front_State::idle(const HTTP_Connection_Base* c, bool idle)
{
  std::lock_guard<std::mutex> guard(_lock);
  auto it = _conns.find(c);
  if (it == _conns.end() || it->second.evicted)
    return;
  Entry& e = it->second;
  // Already idle (a new connection waiting for its first byte): idle since then.
  if (idle && e.idle_since != 0)
    return;
  Order& order = e.trusted ? _idle_trusted : _idle_untrusted;
  if (e.idle_since != 0)
    order.erase(std::make_pair(e.idle_since, c));
  e.idle_since = idle ? ++_order : 0;
  if (idle)
    order.insert(std::make_pair(e.idle_since, c));
}

void HTTP_Front_State::trusted(const HTTP_Connection_Base* c)
{
  std::lock_guard<std::mutex> guard(_lock);
  auto it = _conns.find(c);
  if (it == _conns.end() || it->second.evicted || it->second.trusted)
    return;
  Entry& e = it->second;
  unorder(c, e);
  e.trusted = true;
  if (e.idle_since != 0)
    _idle_trusted.insert(std::make_pair(e.idle_since, c));
}

bool HTTP_Front_State::begin_call()
{
  std::lock_guard<std::mutex> guard(_lock);
  // Tested under the lock begin_stop() takes: a call is either counted before the stop or refused.
  if (_stopping.load())
    return false;
  ++_calls;
  return true;
}

void HTTP_Front_State::end_call()
{
  std::lock_guard<std::mutex> guard(_lock);
  if (_calls > 0 && --_calls == 0)
    _calls_ended.notify_all();
}

void HTTP_Front_State::begin_stop()
{
  std::lock_guard<std::mutex> guard(_lock);
  _stopping = true;
}

void HTTP_Front_State::close_all()
{
  std::vector<std::shared_ptr<HTTP_Connection_Base>> open;
  {
    std::lock_guard<std::mutex> guard(_lock);
    for (const auto& entry : _conns)
      if (std::shared_ptr<HTTP_Connection_Base> c = entry.second.conn.lock())
        open.push_back(c);
  }
  for (const auto& c : open)
    c->close();
}

void HTTP_Front_State::wait_calls()
{
  std::unique_lock<std::mutex> guard(_lock);
  _calls_ended.wait(guard, [this] { return _calls == 0; });
}
