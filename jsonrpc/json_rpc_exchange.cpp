/*
 * Gathers the replies of one text and sends them once, when the text has ended and no call is
 * open. Calls are opened by add_call(), filled by reply() and closed by end(), from whichever
 * threads run them; end() and end_text() both try deliver(), so the last of them does the sending.
 * One mutex guards the state and is released around the requester's send and the done callback.
 */
#include "jsonrpc/json_rpc_exchange.h"

#include <ace/Log_Msg.h>

#include <chrono>
#include <exception>
#include <utility>

namespace json_rpc_detail {

size_t Exchange::add_call() {
  std::lock_guard<std::mutex> guard(_lock);
  // _replies and _ended grow together, so one index serves both; an empty reply means the call has
  // not answered.
  _replies.emplace_back();
  _ended.push_back(false);

  ++_open_calls;
  return _replies.size() - 1;
}

int Exchange::reply(size_t index, const JSON_RPC_Object_var& obj) {
  std::lock_guard<std::mutex> guard(_lock);
  if (obj.get() == nullptr || index >= _replies.size()) return -1;
  if (_replies[index].get() != nullptr) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: second reply to one JSON-RPC call dropped\n")));
    return -1;
  }
  if (_delivering || _delivered) return -1;  // too late: the replies went out
  _replies[index] = obj;
  return 0;
}

bool Exchange::replied(size_t index) const {
  std::lock_guard<std::mutex> guard(_lock);
  return index < _replies.size() && _replies[index].get() != nullptr;
}

void Exchange::end(size_t index) {
  // The done callback may let the requester destroy the session, and with
  // it the last other owner, before deliver() has unwound.
  std::shared_ptr<Exchange> keep = shared_from_this();
  std::unique_lock<std::mutex> guard(_lock);
  // A repeated end must not lower _open_calls twice, or the replies would go out while another
  // call still runs.
  if (index >= _ended.size() || _ended[index]) return;
  _ended[index] = true;
  --_open_calls;
  deliver(guard);
}

void Exchange::end_text(bool batch, const JSON_RPC_Object_var& tail) {
  std::shared_ptr<Exchange> keep = shared_from_this();
  std::unique_lock<std::mutex> guard(_lock);
  if (_text_ended) return;
  _text_ended = true;
  _batch = batch;
  _tail = tail;
  deliver(guard);
}

void Exchange::abandon() {
  // Declared before the guard, so it is destroyed after the unlock and a requester's destructor
  // never runs under _lock.
  JSON_RPC_Channel_var requester;
  std::lock_guard<std::mutex> guard(_lock);
  _abandoned = true;
  requester = _requester;  // released outside the lock
  _requester = JSON_RPC_Channel_var();
}

void Exchange::on_done(std::function<void()> done) {
  std::lock_guard<std::mutex> guard(_lock);
  _done = std::move(done);
}

bool Exchange::wait(const ACE_Time_Value* timeout) {
  std::unique_lock<std::mutex> guard(_lock);
  auto done = [this] { return _delivered; };
  if (timeout == nullptr) {
    _changed.wait(guard, done);
    return true;
  }
  // Both parts are summed in microseconds: 2 s and 500000 us give 2500000.
  return _changed.wait_for(guard, std::chrono::microseconds(timeout->usec() + timeout->sec() * 1000000LL),
                           done);
}

// Hands the replies over once the text has ended and no call is open; the
// requester's send runs outside the lock.
void Exchange::deliver(std::unique_lock<std::mutex>& guard) {
  // _delivering keeps a second caller out while the lock is released for the send.
  if (!_text_ended || _open_calls != 0 || _delivering || _delivered) return;
  _delivering = true;
  JSON_RPC_Object_var out;
  // A strong copy keeps the requester alive through the send even if abandon() drops the member
  // meanwhile.
  JSON_RPC_Channel_var requester = _requester;
  try {
    std::vector<JSON_RPC_Object_var> all;
    for (const JSON_RPC_Object_var& r : _replies) {
      if (r.get() != nullptr) all.push_back(r);
    }
    if (_tail.get() != nullptr) all.push_back(_tail);
    // A batch with one reply still goes out as a batch. A single call's reply plus a parse error
    // makes two entries, so that is sent as a batch too.
    if (all.size() == 1 && !_batch) {
      out = all.front();
    } else if (!all.empty()) {
      JSON_RPC_Batch* b = new JSON_RPC_Batch(std::move(all));
      out = JSON_RPC_Object_var(b);
    }
  } catch (const std::exception&) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC replies dropped, out of memory\n")));
  }
  if (out.get() != nullptr && !_abandoned && !requester.null()) {
    guard.unlock();
    requester->send(out);
    guard.lock();
  }
  _delivering = false;
  // Set even when nothing was sent, otherwise wait() would block for ever on a text of
  // notifications.
  _delivered = true;
  _changed.notify_all();
  std::function<void()> done;
  // Swapped out under the lock, so the callback runs once and its captures are released with this
  // local.
  done.swap(_done);
  if (done) {
    guard.unlock();
    try {
      done();
    } catch (const std::exception& e) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC requester's done callback failed: %C\n"), e.what()));
    }
    guard.lock();
  }
}

}  // namespace json_rpc_detail
