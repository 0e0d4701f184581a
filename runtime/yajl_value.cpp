/*
 * Walks a JSON value depth first and emits it through a yajl generator. yajl_gen_value() checks
 * the generator and stops exceptions, while gen() picks the call by type and calls itself for
 * members and elements. Integers and finite doubles are formatted here and handed over as text.
 * The first bad status goes straight up, leaving the maps and arrays opened so far unclosed.
 */
#include "runtime/yajl_value.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>

namespace {

yajl_gen_status gen_double(yajl_gen g, double d) {
  if (!std::isfinite(d)) return yajl_gen_null(g);
  // yajl_gen_double prints %.20g (0.1 -> 0.10000000000000000555): write the
  // shortest text that reads back to the same double instead.
  char buf[40];
  // Two bytes are held back for the ".0" that may be added below.
  auto r = std::to_chars(buf, buf + sizeof buf - 2, d);
  if (r.ec != std::errc()) return yajl_gen_invalid_number;
  size_t len = static_cast<size_t>(r.ptr - buf);
  // 1e+22 has an 'e' and stays as it is; -0.0 prints as "-0" and becomes "-0.0".
  if (std::memchr(buf, '.', len) == nullptr && std::memchr(buf, 'e', len) == nullptr) {
    buf[len++] = '.';  // 3.0 prints as "3": keep it a real for the reader
    buf[len++] = '0';
  }
  return yajl_gen_number(g, buf, len);
}

// yajl_gen_integer takes long long, which cannot hold an unsigned 18446744073709551615; as text
// its 20 digits pass unchanged.
template <typename T>
yajl_gen_status gen_integer(yajl_gen g, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return yajl_gen_number(g, buf, static_cast<size_t>(r.ptr - buf));
}

yajl_gen_status gen_string(yajl_gen g, const std::string& s) {
  return yajl_gen_string(g, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Each level of nesting is one more call on the stack. yajl's open calls refuse to go past its own
// depth limit, and that status ends the recursion.
yajl_gen_status gen(yajl_gen g, const nlohmann::json& v) {
  using value_t = nlohmann::json::value_t;
  yajl_gen_status st = yajl_gen_status_ok;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      return yajl_gen_null(g);
    case value_t::boolean:
      return yajl_gen_bool(g, v.get<bool>() ? 1 : 0);
    case value_t::number_integer:
      return gen_integer(g, v.get<nlohmann::json::number_integer_t>());
    case value_t::number_unsigned:
      return gen_integer(g, v.get<nlohmann::json::number_unsigned_t>());
    case value_t::number_float:
      return gen_double(g, v.get<double>());
    case value_t::string:
      return gen_string(g, v.get_ref<const std::string&>());
    case value_t::object:
      if ((st = yajl_gen_map_open(g)) != yajl_gen_status_ok) return st;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The key must come before its value, since yajl knows a key only by its position in the
        // map.
        if ((st = gen_string(g, it.key())) != yajl_gen_status_ok) return st;
        if ((st = gen(g, it.value())) != yajl_gen_status_ok) return st;
      }
      return yajl_gen_map_close(g);
    case value_t::array:
      if ((st = yajl_gen_array_open(g)) != yajl_gen_status_ok) return st;
      for (const auto& e : v)
        if ((st = gen(g, e)) != yajl_gen_status_ok) return st;
      return yajl_gen_array_close(g);
    case value_t::binary:
      if ((st = yajl_gen_array_open(g)) != yajl_gen_status_ok) return st;
      for (auto b : v.get_binary())
        if ((st = yajl_gen_integer(g, b)) != yajl_gen_status_ok) return st;
      return yajl_gen_array_close(g);
  }
  // Reached only for a type not listed above. Without a default label the compiler can warn when
  // the enum gains one.
  return yajl_gen_in_error_state;
}

}  // namespace

yajl_gen_status yajl_gen_value(yajl_gen g, const nlohmann::json& v) {
  if (g == nullptr) return yajl_gen_in_error_state;
  try {
    return gen(g, v);
  } catch (const std::exception&) {
    // Only a failed allocation can get here; the output is cut short.
    return yajl_gen_in_error_state;
  }
}
