#include "jsonrpc/json_rpc_handler.h"

#include <ace/Log_Msg.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

JSON_RPC_Handler::JSON_RPC_Handler() = default;

JSON_RPC_Handler::~JSON_RPC_Handler() = default;

int JSON_RPC_Handler::init(int, char**) { return 0; }

int JSON_RPC_Handler::fini() { return 0; }

namespace {
struct Call {
  JSON_RPC_Channel_ptr channel;
  JSON_RPC_Object_var obj;
};
}  // namespace

// State shared by the callers and the workers; _lock guards every member after it.
class JSON_RPC_Thread_Handler::Pool {
public:
  explicit Pool(size_t threads) : _threads(threads == 0 ? 1 : threads), _idle(0), _closed(false) {}

  // A leaf lock: never held while a call runs.
  std::mutex _lock;
  std::condition_variable _ready;
  std::deque<Call> _queue;
  std::vector<std::thread> _workers;
  size_t _threads;
  size_t _idle;  // workers waiting for a call
  bool _closed;
};

JSON_RPC_Thread_Handler::JSON_RPC_Thread_Handler(size_t threads) : _pool(new Pool(threads)) {}

JSON_RPC_Thread_Handler::~JSON_RPC_Thread_Handler() {
  {
    // The derived part is gone: calls still queued cannot run any more.
    std::lock_guard<std::mutex> guard(_pool->_lock);
    if (!_pool->_queue.empty()) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC handler destroyed with %B calls queued\n"),
                 _pool->_queue.size()));
      _pool->_queue.clear();
    }
  }
  fini();
}

int JSON_RPC_Thread_Handler::init(int argc, char** argv) {
  std::lock_guard<std::mutex> guard(_pool->_lock);
  // Lets a handler that was finished take calls again; new workers start with the next call.
  _pool->_closed = false;
  for (int i = 0; i + 1 < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "-t") == 0 && argv[i + 1] != nullptr) {
      char* end = nullptr;
      unsigned long n = std::strtoul(argv[i + 1], &end, 10);
      // Accepts whole decimal numbers from 1 to 1024: "8" passes, while "8x", "0" and "1025" fail
      // init.
      if (end == argv[i + 1] || *end != '\0' || n == 0 || n > 1024) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: invalid thread count \"%C\"\n"), argv[i + 1]));
        return -1;
      }
      // Once workers exist the option is still checked, but the pool keeps its size.
      if (_pool->_workers.empty()) _pool->_threads = n;
      ++i;
    }
  }
  return 0;
}

int JSON_RPC_Thread_Handler::fini() {
  // The threads are moved out under the lock and joined after it is released, because a worker
  // needs that lock to take the remaining calls and to leave.
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(_pool->_lock);
    _pool->_closed = true;
    workers.swap(_pool->_workers);
    _pool->_ready.notify_all();
  }
  for (std::thread& t : workers) {
    // A call that finishes its own handler cannot wait for itself.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  return 0;
}

size_t JSON_RPC_Thread_Handler::threads() const {
  std::lock_guard<std::mutex> guard(_pool->_lock);
  return _pool->_threads;
}

bool JSON_RPC_Thread_Handler::answers_at_once() const {
  return false;
}

bool JSON_RPC_Thread_Handler::handle_at_once(const JSON_RPC_Channel_ptr&, const JSON_RPC_Object_var&) {
  return false;
}

int JSON_RPC_Thread_Handler::handle_object(JSON_RPC_Channel_ptr channel, JSON_RPC_Object_var obj) {
  {
    std::lock_guard<std::mutex> guard(_pool->_lock);
    if (_pool->_closed) return -1;
  }
  // Not under the pool's lock: the handler may send its answer here.
  if (handle_at_once(channel, obj)) return 0;
  std::lock_guard<std::mutex> guard(_pool->_lock);
  if (_pool->_closed) return -1;
  try {
    _pool->_queue.push_back(Call{channel, obj});
  } catch (const std::exception&) {
    errno = ENOMEM;
    return -1;
  }
  // Another worker when no idle one is left for the call, up to the pool
  // size, so the pool only grows as far as the load asks.
  if (_pool->_workers.size() < _pool->_threads && _pool->_idle < _pool->_queue.size()) {
    try {
      _pool->_workers.emplace_back([this] {
        Pool& p = *_pool;
        for (;;) {
          Call call;
          {
            std::unique_lock<std::mutex> lock(p._lock);
            ++p._idle;
            p._ready.wait(lock, [&] { return !p._queue.empty() || p._closed; });
            --p._idle;
            if (p._queue.empty()) return;  // closed and drained
            call = std::move(p._queue.front());
            p._queue.pop_front();
          }
          JSON_RPC_Channel_var strong(call.channel);
          try {
            handle_object_i(strong, call.obj);
          } catch (const std::exception& e) {
            ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC handler failed: %C\n"), e.what()));
          } catch (...) {
            ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: JSON-RPC handler failed\n")));
          }
          if (!strong.null()) strong->end_request();
        }
      });
    } catch (const std::exception& e) {
      if (_pool->_workers.empty()) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("(%t) %N:%l: cannot start JSON-RPC worker: %C\n"), e.what()));
        _pool->_queue.pop_back();
        return -1;
      }
      // The workers already running will take the call.
    }
  }
  _pool->_ready.notify_one();
  return 0;
}

JSON_RPC_Params_Handler_Creator::JSON_RPC_Params_Handler_Creator() = default;

JSON_RPC_Params_Handler_Creator::~JSON_RPC_Params_Handler_Creator() = default;

int JSON_RPC_Params_Handler_Creator::init(int, char**) { return 0; }

int JSON_RPC_Params_Handler_Creator::fini() { return 0; }
