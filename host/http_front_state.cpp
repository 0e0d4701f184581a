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
      Entry* e = victim();
      if (e == nullptr)
        return false;
      e->evicted = true;
      evict = e->conn.lock();
      --_open;
    }
  ++_open;
  return true;
}

HTTP_Front_State::Entry* HTTP_Front_State::victim()
{
  // A sixteenth of the slots (at least one) is kept for connections whose
  // request showed a valid token.
  const size_t keep = std::max<size_t>(1, limits.max_connections / 16);
  Entry* idle_untrusted = nullptr;
  Entry* idle_trusted = nullptr;
  Entry* oldest_untrusted = nullptr;
  size_t untrusted = 0;
  for (auto& slot : _conns)
    {
      Entry& e = slot.second;
      if (e.evicted)
        continue;
      if (!e.trusted)
        {
          ++untrusted;
          if (oldest_untrusted == nullptr || e.admitted < oldest_untrusted->admitted)
            oldest_untrusted = &e;
        }
      if (e.idle_since == 0)
        continue;
      Entry*& best = e.trusted ? idle_trusted : idle_untrusted;
      if (best == nullptr || e.idle_since < best->idle_since)
        best = &e;
    }
  if (idle_untrusted != nullptr)
    return idle_untrusted;
  if (idle_trusted != nullptr)
    return idle_trusted;
  if (untrusted + keep > limits.max_connections)
    return oldest_untrusted;
  return nullptr;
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
}

void HTTP_Front_State::remove(const HTTP_Connection_Base* c)
{
  std::lock_guard<std::mutex> guard(_lock);
  auto it = _conns.find(c);
  if (it == _conns.end())
    return;
  if (!it->second.evicted && _open > 0)
    --_open;
  _conns.erase(it);
}

void HTTP_Front_State::idle(const HTTP_Connection_Base* c, bool idle)
{
  std::lock_guard<std::mutex> guard(_lock);
  auto it = _conns.find(c);
  if (it != _conns.end())
    it->second.idle_since = idle ? ++_order : 0;
}

void HTTP_Front_State::trusted(const HTTP_Connection_Base* c)
{
  std::lock_guard<std::mutex> guard(_lock);
  auto it = _conns.find(c);
  if (it != _conns.end())
    it->second.trusted = true;
}

bool HTTP_Front_State::begin_call()
{
  std::lock_guard<std::mutex> guard(_lock);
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
