/*
 * Stores sent messages in a vector and counts finished calls, so that a thread can wait for either
 * to reach a number. One mutex guards the messages, the count and the configured result, and one
 * condition variable serves both kinds of wait. Readers get copies of the pointers, so the
 * messages themselves stay shared with the sender.
 */
#include "jsonrpc/json_rpc_memory_channel.h"

#include <chrono>

JSON_RPC_Memory_Channel::JSON_RPC_Memory_Channel() : _ended(0), _send_result(0) {}

JSON_RPC_Memory_Channel::~JSON_RPC_Memory_Channel() = default;

int JSON_RPC_Memory_Channel::send(JSON_RPC_Object_var obj) {
  std::lock_guard<std::mutex> guard(_lock);
  try {
    _objects.push_back(obj);
  } catch (const std::exception&) {
    return -1;
  }
  // Wakes all waiters, since they may wait for different numbers or for ended calls instead of
  // messages.
  _changed.notify_all();
  return _send_result;
}

std::vector<JSON_RPC_Object_var> JSON_RPC_Memory_Channel::objects() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _objects;
}

JSON_RPC_Object_var JSON_RPC_Memory_Channel::object(size_t index) const {
  std::lock_guard<std::mutex> guard(_lock);
  return index < _objects.size() ? _objects[index] : JSON_RPC_Object_var();
}

size_t JSON_RPC_Memory_Channel::size() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _objects.size();
}

bool JSON_RPC_Memory_Channel::wait_for(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> guard(_lock);
  // The condition is tested before sleeping, so a number already reached returns at once, even
  // with a timeout of 0.
  return _changed.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                           [&] { return _objects.size() >= n; });
}

size_t JSON_RPC_Memory_Channel::ended() const {
  std::lock_guard<std::mutex> guard(_lock);
  return _ended;
}

bool JSON_RPC_Memory_Channel::wait_for_ended(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> guard(_lock);
  return _changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return _ended >= n; });
}

void JSON_RPC_Memory_Channel::send_result(int result) {
  std::lock_guard<std::mutex> guard(_lock);
  _send_result = result;
}

// The configured send result survives a clear.
void JSON_RPC_Memory_Channel::clear() {
  std::lock_guard<std::mutex> guard(_lock);
  _objects.clear();
  _ended = 0;
}

void JSON_RPC_Memory_Channel::end_request_i() {
  std::lock_guard<std::mutex> guard(_lock);
  ++_ended;
  _changed.notify_all();
}
