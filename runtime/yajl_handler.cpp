/*
 * Turns yajl's C callbacks into virtual calls on a YAJL_Handler. An event passes from a cb_
 * function to the public handle_ method, which runs the matching _i hook inside guarded(); the
 * returned bool becomes yajl's int, where 0 cancels the parse. Numbers arrive as text, and the
 * default handle_number_i sorts them into the integer and double hooks.
 */
#include "runtime/yajl_handler.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <new>

namespace {

// yajl calls back through C frames: nothing may be thrown across them.
template <typename F>
bool guarded(const char* event, F&& f) {
  // bad_alloc is caught before std::exception, its base, so that it gets its own message and
  // errno. The handlers all fall through to the return false below, which stops the parse rather
  // than going on after a half-handled event.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Out of memory in yajl %C event\n"), event));
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Exception in yajl %C event: %C\n"), event, e.what()));
  } catch (...) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown exception in yajl %C event\n"), event));
  }
  return false;
}

// The cast is right only for a pointer that was a YAJL_Handler* when it became void*. A derived
// pointer may hold another address when its class has several bases, so convert it before giving
// it to yajl.
YAJL_Handler* handler(void* ctx) { return static_cast<YAJL_Handler*>(ctx); }

int cb_null(void* ctx) { return handler(ctx)->handle_null(); }
int cb_boolean(void* ctx, int b) { return handler(ctx)->handle_boolean(b != 0); }
int cb_number(void* ctx, const char* s, size_t len) { return handler(ctx)->handle_number(s, len); }
// yajl's text has no closing NUL and is good only during the callback, so a hook must go by len
// and copy what it keeps.
int cb_string(void* ctx, const unsigned char* s, size_t len) {
  return handler(ctx)->handle_string(reinterpret_cast<const char*>(s), len);
}
int cb_start_map(void* ctx) { return handler(ctx)->handle_start_map(); }
int cb_map_key(void* ctx, const unsigned char* s, size_t len) {
  return handler(ctx)->handle_map_key(reinterpret_cast<const char*>(s), len);
}
int cb_end_map(void* ctx) { return handler(ctx)->handle_end_map(); }
int cb_start_array(void* ctx) { return handler(ctx)->handle_start_array(); }
int cb_end_array(void* ctx) { return handler(ctx)->handle_end_array(); }

// With yajl_number set, yajl never calls the integer and double callbacks.
const yajl_callbacks default_callbacks = {
    cb_null,     cb_boolean, nullptr,        nullptr,    cb_number,      cb_string,
    cb_start_map, cb_map_key, cb_end_map, cb_start_array, cb_end_array,
};

}  // namespace

YAJL_Handler::~YAJL_Handler() = default;

bool YAJL_Handler::handle_null() {
  return guarded("null", [&] { return handle_null_i(); });
}
bool YAJL_Handler::handle_boolean(bool value) {
  return guarded("boolean", [&] { return handle_boolean_i(value); });
}
// The default number hook does not come through here: it calls handle_integer_i directly, as it
// already runs inside guarded().
bool YAJL_Handler::handle_integer(long long value) {
  return guarded("integer", [&] { return handle_integer_i(value); });
}
bool YAJL_Handler::handle_double(double value) {
  return guarded("double", [&] { return handle_double_i(value); });
}
// An override of handle_number_i sees the original digits and replaces the sorting below, so the
// integer and double hooks then run for parsed numbers only if it calls them.
bool YAJL_Handler::handle_number(const char* text, size_t len) {
  return guarded("number", [&] { return handle_number_i(text, len); });
}
bool YAJL_Handler::handle_string(const char* text, size_t len) {
  return guarded("string", [&] { return handle_string_i(text, len); });
}
bool YAJL_Handler::handle_start_map() {
  return guarded("start map", [&] { return handle_start_map_i(); });
}
bool YAJL_Handler::handle_map_key(const char* key, size_t len) {
  return guarded("map key", [&] { return handle_map_key_i(key, len); });
}
bool YAJL_Handler::handle_end_map() {
  return guarded("end map", [&] { return handle_end_map_i(); });
}
bool YAJL_Handler::handle_start_array() {
  return guarded("start array", [&] { return handle_start_array_i(); });
}
bool YAJL_Handler::handle_end_array() {
  return guarded("end array", [&] { return handle_end_array_i(); });
}

bool YAJL_Handler::handle_null_i() { return true; }
bool YAJL_Handler::handle_boolean_i(bool) { return true; }
bool YAJL_Handler::handle_integer_i(long long) { return true; }
bool YAJL_Handler::handle_double_i(double) { return true; }
bool YAJL_Handler::handle_string_i(const char*, size_t) { return true; }
bool YAJL_Handler::handle_start_map_i() { return true; }
bool YAJL_Handler::handle_map_key_i(const char*, size_t) { return true; }
bool YAJL_Handler::handle_end_map_i() { return true; }
bool YAJL_Handler::handle_start_array_i() { return true; }
bool YAJL_Handler::handle_end_array_i() { return true; }

bool YAJL_Handler::handle_number_i(const char* text, size_t len) {
  if (text == nullptr || len == 0) return false;
  const char* end = text + len;
  bool real = false;
  for (const char* p = text; p < end; ++p)
    if (*p == '.' || *p == 'e' || *p == 'E') real = true;
  if (!real) {
    // "42" leaves here as an integer. "9223372036854775809", two past LLONG_MAX, gives
    // result_out_of_range and falls through to the double below, which rounds it to
    // 9223372036854775808.
    long long ll = 0;
    auto r = std::from_chars(text, end, ll);
    if (r.ec == std::errc() && r.ptr == end) return handle_integer_i(ll);
  }
  // Unlike strtod, from_chars needs no NUL and ignores the locale.
  double d = 0;
  auto r = std::from_chars(text, end, d);
  // "1e400" ends here with result_out_of_range, and the false cancels the parse. The r.ptr test
  // refuses text with something left after the number, such as "1.5x".
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(d)) return false;
  return handle_double_i(d);
}

// The table is constant and holds no parser state, so parsers can share it; the handler comes in
// only through the context.
const yajl_callbacks* get_yajl_default_callbacks() { return &default_callbacks; }

void YAJL_Handle_Delete::operator()(yajl_handle h) const {
  if (h != nullptr) yajl_free(h);
}
