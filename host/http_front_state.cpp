/*
 * Counts a listener's connections and running calls behind one mutex, so that it can cap the first
 * and wait for the second. admit() takes a slot before the connection exists, and add() then
 * registers it. Stopping needs begin_stop() before wait_calls(), so that the call count can only
 * fall.
 */
#include "host/http_front_state.h"

namespace asio = boost::asio;

HTTP_Connection_Base::~HTTP_Connection_Base() = default;

HTTP_Front_State::HTTP_Front_State(JSON_RPC_Dispatcher& d, const Access_Token& t, const std::atomic<bool>& r,
                                   const HTTP_Limits& l, asio::thread_pool& w)
  : dispatcher(d), token(t), ready(r), limits(l), workers(w)
{
}

bool HTTP_Front_State::admit()
{
  std::lock_guard<std::mutex> guard(_lock);
  if (_open >= limits.max_connections)
    return false;
  ++_open;
  return true;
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
  _conns[c.get()] = c;
}

void HTTP_Front_State::remove(const HTTP_Connection_Base* c)
{
  std::lock_guard<std::mutex> guard(_lock);
  // Only the call that really erases the entry frees the slot; a repeated remove() changes
  // nothing.
  if (_conns.erase(c) == 1 && _open > 0)
    --_open;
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
  // close() runs without the lock, since a path from it into remove() would deadlock.
  std::vector<std::shared_ptr<HTTP_Connection_Base>> open;
  {
    std::lock_guard<std::mutex> guard(_lock);
    for (const auto& entry : _conns)
      if (std::shared_ptr<HTTP_Connection_Base> c = entry.second.lock())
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
