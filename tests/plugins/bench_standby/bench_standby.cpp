// Plug-in for the daemon benchmark (bench/daemon_bench.sh). Two things:
//
// A creator whose standbys' hooks succeed and keep the shipped progress
// tick. With "--trace FILE" in its record params, each hook appends
// "start <ns>" and "end <ns>" (CLOCK_REALTIME) to FILE, so the benchmark can
// time a request against the hook it starts. "--hook-ms N" makes every hook
// last N milliseconds (default 0: it returns at once). A hook of a fixed
// length always ends while the action thread waits for it; one that returns
// at once may end before the wait begins or during it, and the figure
// would depend on which.
//
// A thread handler, Constant_Reply_Handler, answering every request with the
// JSON value held in the file named by STANDBY_BENCH_CONSTANT_FILE (read on
// each call until found, then kept): the baseline of the same server giving
// a constant body.

#include "jsonrpc/json_rpc_handler.h"
#include "standby/standby.h"
#include "standby/standby_creator.h"
#include "standby/standby_export.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <string>

namespace {

void trace(const std::string& file, const char* what)
{
  if (file.empty())
    return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%s %lld\n", what,
                              static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  if (::write(fd, line, static_cast<size_t>(n)) < 0) {
  }
  ::close(fd);
}

// Sleeps ms milliseconds (none for 0), also through signals.
void hold(long ms)
{
  if (ms <= 0)
    return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ++ts.tv_sec;
    ts.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

class Bench_Standby : public Standby {
public:
  Bench_Standby(Standby_Def_var def, const std::string& trace_file, long hook_ms)
      : Standby(def, false), _trace(trace_file), _hook_ms(hook_ms)
  {
  }
  ~Bench_Standby() override { close(); }

protected:
  bool create_i() override { return act(); }
  bool sync_i() override { return act(); }
  bool switch_i() override { return act(); }
  bool activate_i() override { return act(); }
  bool open_readonly_i() override { return act(); }
  bool remove_i() override { return act(); }
  bool info_i(nlohmann::json&) override { return true; }
  Info_Use info_use() const override { return INFO_ADDS_NOTHING; }
  bool enable_i() override { return true; }
  bool disable_i() override { return true; }
  bool clean_up_i() override { return true; }

private:
  bool act()
  {
    trace(_trace, "start");
    hold(_hook_ms);
    _action_result = true;
    trace(_trace, "end");
    return true;
  }

  const std::string _trace;
  const long _hook_ms;
};

class Bench_Standby_Creator : public Standby_Creator {
public:
  int init(int argc, char** argv) override
  {
    for (int i = 0; i + 1 < argc; i += 2)
      if (std::string(argv[i]) == "--trace")
        _trace = argv[i + 1];
      else if (std::string(argv[i]) == "--hook-ms")
        _hook_ms = std::max(0L, std::atol(argv[i + 1]));
    return 0;
  }
  Standby* create(Standby_Def_var def) override { return new (std::nothrow) Bench_Standby(def, _trace, _hook_ms); }

private:
  std::string _trace;
  long _hook_ms = 0;
};

void destroy_creator(void* creator)
{
  delete static_cast<Bench_Standby_Creator*>(creator);
}

class Constant_Reply_Handler : public JSON_RPC_Thread_Handler {
protected:
  int handle_object_i(JSON_RPC_Channel_var channel, JSON_RPC_Object_var obj) override
  {
    if (obj->type() != JSON_RPC_Object::TYPE_REQUEST || channel.null())
      return 0;
    const JSON_RPC_Request& request = static_cast<const JSON_RPC_Request&>(*obj);
    JSON_RPC_Response* r = new (std::nothrow) JSON_RPC_Response(request);
    if (r == nullptr)
      return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request.id(), nullptr, nullptr);
    try {
      r->result(constant());
    } catch (...) {
      delete r;
      return channel->send_error(JSON_RPC_E_INTERNAL_ERROR, request.id(), nullptr, nullptr);
    }
    return channel->send(JSON_RPC_Object_var(r));
  }

private:
  nlohmann::json constant()
  {
    std::lock_guard<std::mutex> guard(_lock);
    if (!_loaded) {
      const char* file = std::getenv("STANDBY_BENCH_CONSTANT_FILE");
      std::ifstream in(file != nullptr ? file : "");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      _value = nlohmann::json::parse(text, nullptr, false);
      _loaded = !_value.is_discarded();
    }
    return _value;
  }

  std::mutex _lock;  // guards the two below
  bool _loaded = false;
  nlohmann::json _value;
};

}  // namespace

extern "C" STANDBY_EXPORT Standby_Creator* make_bench_standby_creator(Standby_Creator_Exterminator* gobbler)
{
  Bench_Standby_Creator* creator = new (std::nothrow) Bench_Standby_Creator;
  if (creator == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (gobbler != nullptr)
    *gobbler = destroy_creator;
  return creator;
}

extern "C" STANDBY_EXPORT void _gobble_Constant_Reply_Handler(void* p)
{
  delete static_cast<Constant_Reply_Handler*>(p);
}

extern "C" STANDBY_EXPORT JSON_RPC_Handler* _make_Constant_Reply_Handler(JSON_RPC_Handler_Exterminator* gobbler)
{
  if (gobbler != nullptr)
    *gobbler = _gobble_Constant_Reply_Handler;
  Constant_Reply_Handler* h = new (std::nothrow) Constant_Reply_Handler;
  if (h == nullptr)
    errno = ENOMEM;
  return h;
}
