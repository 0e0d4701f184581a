/*
 * Turns JSON text holding options objects into an nlohmann tree. build() runs yajl over the text;
 * the C callbacks forward each event to the builder, whose store() puts the value into the
 * container on top of _stack. A name waits in _key until its value arrives, so events must come in
 * document order. Numbers arrive as text and are classified by read_standby_number before they are
 * stored. Failure is false plus errno, and root keeps whatever was added before it.
 */
#include "standby/standby_options_builder.h"

#include <nlohmann/json.hpp>
#include <yajl/yajl_parse.h>

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

namespace {

// JSON numbers use '.', whatever locale the host has set.
double c_strtod(const char* text)
{
  // Made once, on the first call, and kept for the life of the process.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) {
    double value = 0.0;
    std::from_chars(text, text + std::strlen(text), value);
    return value;
  }
  return ::strtod_l(text, nullptr, c_locale);
}

Standby_Options_Builder& builder(void* ctx) { return *static_cast<Standby_Options_Builder*>(ctx); }

// yajl's C frames must never see an exception.
template <typename F>
int guarded(F&& body)
{
  try {
    // A 0 makes yajl stop parsing; build() then returns false, and errno carries the reason.
    return body() ? 1 : 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (const std::exception&) {
    errno = EINVAL;
  }
  return 0;
}

int cb_null(void* ctx) { return guarded([&] { builder(ctx).null(); return true; }); }
int cb_boolean(void* ctx, int b) { return guarded([&] { builder(ctx).boolean(b != 0); return true; }); }
int cb_number(void* ctx, const char* s, size_t len) { return guarded([&] { return builder(ctx).number(s, len); }); }
int cb_string(void* ctx, const unsigned char* s, size_t len)
{
  return guarded([&] { builder(ctx).string(reinterpret_cast<const char*>(s), len); return true; });
}
int cb_start_map(void* ctx) { return guarded([&] { builder(ctx).start_map(); return true; }); }
int cb_map_key(void* ctx, const unsigned char* s, size_t len)
{
  return guarded([&] { builder(ctx).key(reinterpret_cast<const char*>(s), len); return true; });
}
int cb_end(void* ctx) { return guarded([&] { builder(ctx).end_container(); return true; }); }
int cb_start_array(void* ctx) { return guarded([&] { builder(ctx).start_array(); return true; }); }

// The slots are positional. With a number callback set, yajl hands over the raw digits and ignores
// the integer and double slots, so no precision is lost before read_standby_number. Maps and
// arrays share cb_end because both only pop the stack.
const yajl_callbacks BUILD_CALLBACKS = {
  cb_null, cb_boolean, nullptr, nullptr, cb_number, cb_string, cb_start_map, cb_map_key, cb_end, cb_start_array, cb_end,
};

struct Handle_Free {
  void operator()(yajl_handle h) const { yajl_free(h); }
};

}  // namespace

// Tries signed, then unsigned, then double, so integers stay exact where they fit. With 64-bit
// fields, 9223372036854775807 is SIGNED, 9223372036854775808 is UNSIGNED and 18446744073709551616
// becomes REAL. Returns false only when memory runs out.
bool read_standby_number(const char* text, size_t len, Standby_Number& out)
{
  const char* const end = text + len;
  bool real = false;
  for (const char* p = text; p < end; ++p)
    if (*p == '.' || *p == 'e' || *p == 'E') {
      real = true;
      break;
    }
  if (!real) {
    const std::from_chars_result r = std::from_chars(text, end, out.s, 10);
    if (r.ec == std::errc() && r.ptr == end) {
      out.kind = Standby_Number::SIGNED;
      return true;
    }
    const std::from_chars_result u = std::from_chars(text, end, out.u, 10);
    if (u.ec == std::errc() && u.ptr == end) {
      out.kind = Standby_Number::UNSIGNED;
      return true;
    }
  }
  out.kind = Standby_Number::REAL;
  // from_chars reads JSON's number form without a locale or a copy; a value
  // out of double's range (it leaves those alone) goes through strtod, whose
  // infinity or denormal result the caller judges.
  const std::from_chars_result r = std::from_chars(text, end, out.d);
  if (r.ec == std::errc() && r.ptr == end)
    return true;
  char small[64];
  // strtod needs a terminator, which takes one of the 64 bytes: up to 63 characters avoid the
  // heap.
  if (len < sizeof small) {
    std::memcpy(small, text, len);
    small[len] = '\0';
    out.d = c_strtod(small);
    return true;
  }
  try {
    out.d = c_strtod(std::string(text, len).c_str());
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

Standby_Options_Builder::Standby_Options_Builder(nlohmann::json& root) : _root(root) {}

// With push, the stored container becomes the target of later events. For {"a":{"b":1}} the stack
// holds root, then also the object under a, which receives b; two ends empty it. The pointers stay
// valid because a parent gains nothing while its child is open.
void Standby_Options_Builder::store(nlohmann::json&& value, bool push)
{
  if (_stack.empty()) {
    // Only an options object itself opens at the top; it adds to root.
    if (push && value.is_object())
      _stack.push_back(&_root);
    return;
  }
  nlohmann::json& top = *_stack.back();
  nlohmann::json* stored = nullptr;
  if (top.is_object()) {
    // Written files hold members in ascending order: a name after the last
    // one goes in at the end with one comparison, instead of a search down
    // the tree.
    nlohmann::json::object_t& members = top.get_ref<nlohmann::json::object_t&>();
    if (members.empty() || members.rbegin()->first < _key) {
      stored = &members.emplace_hint(members.end(), _key, std::move(value))->second;
    } else {
      // Out-of-order or repeated names land here, since emplace_hint would not overwrite. The last
      // value wins whole: a later object replaces an earlier one of the same name, without
      // merging.
      stored = &members[_key];
      *stored = std::move(value);
    }
  } else {
    top.push_back(std::move(value));
    stored = &top.back();
  }
  if (push)
    _stack.push_back(stored);
}

void Standby_Options_Builder::start_map() { store(nlohmann::json::object(), true); }
void Standby_Options_Builder::start_array() { store(nlohmann::json::array(), true); }

void Standby_Options_Builder::end_container()
{
  // An array opened at the top was never pushed, yet its end still arrives.
  if (!_stack.empty())
    _stack.pop_back();
}

void Standby_Options_Builder::key(const char* text, size_t len) { _key.assign(text, len); }
void Standby_Options_Builder::null() { store(nlohmann::json(nullptr), false); }
void Standby_Options_Builder::boolean(bool value) { store(nlohmann::json(value), false); }
void Standby_Options_Builder::integer(long long value)
{
  store(nlohmann::json(static_cast<nlohmann::json::number_integer_t>(value)), false);
}
void Standby_Options_Builder::unsigned_integer(unsigned long long value)
{
  store(nlohmann::json(static_cast<nlohmann::json::number_unsigned_t>(value)), false);
}
void Standby_Options_Builder::real(double value) { store(nlohmann::json(value), false); }
void Standby_Options_Builder::string(const char* text, size_t len) { store(nlohmann::json(std::string(text, len)), false); }

bool Standby_Options_Builder::number(const char* text, size_t len)
{
  Standby_Number n;
  // guarded() turns this into ENOMEM and stops the parse.
  if (!read_standby_number(text, len, n))
    throw std::bad_alloc();
  switch (n.kind) {
  case Standby_Number::SIGNED:
    integer(n.s);
    return true;
  case Standby_Number::UNSIGNED:
    unsigned_integer(n.u);
    return true;
  case Standby_Number::REAL:
    // 1e999 becomes infinity, which JSON cannot express, so it is refused; a value too small for
    // double is kept as zero or a denormal.
    if (std::isinf(n.d)) {
      errno = ERANGE;
      return false;
    }
    real(n.d);
    return true;
  }
  return false;
}

// root must already be an object: nlohmann would turn a null one into an array at the first value.
bool Standby_Options_Builder::build(const std::string& text, nlohmann::json& root)
{
  Standby_Options_Builder b(root);
  std::unique_ptr<yajl_handle_t, Handle_Free> h(yajl_alloc(&BUILD_CALLBACKS, nullptr, &b));
  if (!h) {
    errno = ENOMEM;
    return false;
  }
  // The reader checked this text when it read it; the objects follow one another.
  yajl_config(h.get(), yajl_allow_multiple_values, 1);
  yajl_config(h.get(), yajl_dont_validate_strings, 1);
  // Cleared so that a zero after a failed parse means yajl itself rejected the text, reported as
  // EINVAL; otherwise the callback's errno stands.
  errno = 0;
  if (yajl_parse(h.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) != yajl_status_ok ||
      yajl_complete_parse(h.get()) != yajl_status_ok) {
    if (errno == 0)
      errno = EINVAL;
    return false;
  }
  return true;
}
