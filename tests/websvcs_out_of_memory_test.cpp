// The handlers' answer when their reply cannot be allocated. This program
// replaces the non-throwing operator new, which the module's request paths
// use, so that a test can make the allocation of one reply by a handler
// fail.

#include "standby/websvcs_control_handler.h"
#include "standby/websvcs_def_params_handler.h"
#include "standby/websvcs_list_handler.h"
#include "tests/support/websvcs_fixture.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <new>

namespace {

std::atomic<size_t> g_fail_size{0};
std::atomic<int> g_fail_count{0};

// True when the code at caller belongs to a handler's reply path: other
// threads (reactor, action threads) allocate objects of the same size.
bool from_handler(void* caller)
{
  Dl_info info;
  if (::dladdr(caller, &info) == 0 || info.dli_sname == nullptr)
    return false;
  const char* name = info.dli_sname;
  if (std::strstr(name, "websvcs_new_response") != nullptr)   // the handlers' shared reply maker
    return true;
  return std::strstr(name, "Standby_") != nullptr &&
         (std::strstr(name, "handle_object_i") != nullptr || std::strstr(name, "complete") != nullptr);
}

// True when this allocation is one the test asked to fail.
bool take_failure(size_t size, void* caller)
{
  if (size != g_fail_size.load() || g_fail_count.load() <= 0 || !from_handler(caller))
    return false;
  int n = g_fail_count.load();
  while (n > 0)
    if (g_fail_count.compare_exchange_weak(n, n - 1))
      return true;
  return false;
}

// The next non-throwing allocation of a reply object fails.
void fail_next_reply()
{
  g_fail_size = sizeof(JSON_RPC_Response);
  g_fail_count = 1;
}

} // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
  if (take_failure(size, __builtin_return_address(0)))
    return nullptr;
  try
    {
      return ::operator new(size);
    }
  catch (...)
    {
      return nullptr;
    }
}

namespace {

class Out_Of_Memory_Test : public Websvcs_Fixture {
protected:
  void SetUp() override
  {
    Websvcs_Fixture::SetUp();
    if (HasFatalFailure())
      return;
    _control = _make_Standby_Control_Handler(&_control_gobbler);
    _list = _make_Standby_List_Handler(&_list_gobbler);
    _submit = _make_Standby_Def_Params_Handler_Creator(&_submit_gobbler);
    ASSERT_TRUE(_control != nullptr && _list != nullptr && _submit != nullptr);
    ASSERT_EQ(0, _dispatcher.add_route("standby.enable", static_cast<JSON_RPC_Thread_Handler*>(_control)));
    ASSERT_EQ(0, _dispatcher.add_route("standby.list", static_cast<JSON_RPC_Thread_Handler*>(_list)));
    ASSERT_EQ(0, _dispatcher.add_route("standby.submit", _submit));
  }

  void TearDown() override
  {
    g_fail_count = 0;
    for (JSON_RPC_Handler* h : {_control, _list})
      if (h != nullptr)
        h->fini();
    if (_control != nullptr)
      _control_gobbler(_control);
    if (_list != nullptr)
      _list_gobbler(_list);
    if (_submit != nullptr)
      _submit_gobbler(_submit);
    Websvcs_Fixture::TearDown();
  }

  JSON_RPC_Handler* _control = nullptr;
  JSON_RPC_Handler* _list = nullptr;
  JSON_RPC_Params_Handler_Creator* _submit = nullptr;
  JSON_RPC_Handler_Exterminator _control_gobbler = nullptr, _list_gobbler = nullptr, _submit_gobbler = nullptr;
};

TEST_F(Out_Of_Memory_Test, EachHandlerAnswersInternalError)
{
  const nlohmann::json OUT_OF_MEMORY = error(JSON_RPC_E_INTERNAL_ERROR, "Internal error, out of memory.");

  // The definition is submitted; only its answer is lost.
  fail_next_reply();
  EXPECT_EQ(OUT_OF_MEMORY, send(call_text("standby.submit", def_doc("sb-1"))));
  EXPECT_EQ(0, g_fail_count.load());
  EXPECT_TRUE(registered("sb-1"));
  ASSERT_TRUE(await_standby_event());

  // The operation does not run when its outcome could not be told.
  int enabled = _script.calls(Standby_Script::HOOK_ENABLE);
  fail_next_reply();
  EXPECT_EQ(OUT_OF_MEMORY, send(call_text("standby.enable", "sb-1")));
  EXPECT_EQ(0, g_fail_count.load());
  EXPECT_EQ(enabled, _script.calls(Standby_Script::HOOK_ENABLE));

  fail_next_reply();
  EXPECT_EQ(OUT_OF_MEMORY, send(call_text("standby.list", "sb-1")));
  EXPECT_EQ(0, g_fail_count.load());

  // Memory back: the same calls are answered.
  EXPECT_EQ(result(true), without_seq(send(call_text("standby.enable", "sb-1"))));
  EXPECT_EQ(1u, send(call_text("standby.list", "sb-1"))["result"].size());
}

} // namespace
