/*
 * Wraps yajl's C generator in chainable writers that share one sticky status. The << overloads
 * convert their argument and end in a yajl call made only while that status is ok. The guards use
 * the same writers, so opening and closing obey the same rule. Keys and values go through the same
 * calls: yajl tells them apart by position, and in a map it wants a string as key.
 */
#include "runtime/yajl_gen.h"

#include <charconv>
#include <climits>
#include <cstring>

// With own false the generator stays the caller's and must outlive the writes made here. A null g
// is accepted; the first write then records yajl_gen_in_error_state.
YAJL_Gen::YAJL_Gen(yajl_gen g, bool own) : gen_(g), own_(own), status_(yajl_gen_status_ok) {}

YAJL_Gen::~YAJL_Gen() {
  if (own_ && gen_ != nullptr) yajl_gen_free(gen_);
}

yajl_gen YAJL_Gen::get() const { return gen_; }

yajl_gen_status YAJL_Gen::status() const { return status_; }

YAJL_Gen& YAJL_Gen::apply(yajl_gen_status st) {
  if (status_ == yajl_gen_status_ok) status_ = st;
  return *this;
}

// Each writer first checks that nothing failed before: after an error yajl's
// state no longer matches the document, and the first status is the useful one.
#define YAJL_GEN_WRITE(call)                                              \
  do {                                                                    \
    if (status_ != yajl_gen_status_ok) return *this;                      \
    if (gen_ == nullptr) return apply(yajl_gen_in_error_state);          \
    return apply(call);                                                   \
  } while (0)

YAJL_Gen& YAJL_Gen::string(const char* s, size_t len) {
  YAJL_GEN_WRITE(yajl_gen_string(gen_, reinterpret_cast<const unsigned char*>(s), len));
}

// The text reaches yajl as it is, so it must already be a valid JSON number.
YAJL_Gen& YAJL_Gen::number(const char* s, size_t len) { YAJL_GEN_WRITE(yajl_gen_number(gen_, s, len)); }

YAJL_Gen& YAJL_Gen::null() { YAJL_GEN_WRITE(yajl_gen_null(gen_)); }
YAJL_Gen& YAJL_Gen::open_map() { YAJL_GEN_WRITE(yajl_gen_map_open(gen_)); }
YAJL_Gen& YAJL_Gen::close_map() { YAJL_GEN_WRITE(yajl_gen_map_close(gen_)); }
YAJL_Gen& YAJL_Gen::open_array() { YAJL_GEN_WRITE(yajl_gen_array_open(gen_)); }
YAJL_Gen& YAJL_Gen::close_array() { YAJL_GEN_WRITE(yajl_gen_array_close(gen_)); }

YAJL_Gen& YAJL_Gen::operator<<(const char* s) {
  if (s == nullptr) return null();
  return string(s, std::strlen(s));
}

YAJL_Gen& YAJL_Gen::operator<<(const std::string& s) { return string(s.data(), s.size()); }

YAJL_Gen& YAJL_Gen::operator<<(bool b) { YAJL_GEN_WRITE(yajl_gen_bool(gen_, b ? 1 : 0)); }

YAJL_Gen& YAJL_Gen::operator<<(int i) { return *this << static_cast<long long>(i); }
YAJL_Gen& YAJL_Gen::operator<<(long l) { return *this << static_cast<long long>(l); }
YAJL_Gen& YAJL_Gen::operator<<(long long ll) { YAJL_GEN_WRITE(yajl_gen_integer(gen_, ll)); }
YAJL_Gen& YAJL_Gen::operator<<(unsigned int u) { return *this << static_cast<long long>(u); }

YAJL_Gen& YAJL_Gen::operator<<(unsigned long ul) {
  if (ul <= static_cast<unsigned long>(LLONG_MAX)) return *this << static_cast<long long>(ul);
  // yajl_gen_integer takes long long: give the larger values as digits.
  char buf[32];
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so it fits in buf.
  auto r = std::to_chars(buf, buf + sizeof buf, ul);
  return number(buf, static_cast<size_t>(r.ptr - buf));
}

#undef YAJL_GEN_WRITE

YAJL_Map_Guard::YAJL_Map_Guard(YAJL_Gen& gen) : gen_(gen) { gen_.open_map(); }
// After an error close_map does nothing, so a map that failed to open is not closed. The YAJL_Gen
// must outlive its guard.
YAJL_Map_Guard::~YAJL_Map_Guard() { gen_.close_map(); }

YAJL_Array_Guard::YAJL_Array_Guard(YAJL_Gen& gen) : gen_(gen) { gen_.open_array(); }
YAJL_Array_Guard::~YAJL_Array_Guard() { gen_.close_array(); }
