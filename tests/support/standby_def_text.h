/*
 * Supports round-trip checks: text is parsed into a definition, the definition is printed back to
 * text, and two JSON values are compared down to the first difference. The helpers share no state,
 * since each call makes its own reader or printer. The comparison reports the path of the
 * mismatch, such as options/a[2], so a failure deep in a document can be located.
 */
#ifndef TESTS_SUPPORT_STANDBY_DEF_TEXT_H
#define TESTS_SUPPORT_STANDBY_DEF_TEXT_H

// Definition text read as the manager reads it and written back, and a JSON
// comparison strict about number kinds, for the definition reader's tests.

#include "runtime/yajl_printer.h"
#include "standby/standby_def.h"
#include "standby/standby_def_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

struct Parsed {
  bool ok = false;
  Standby_Def_var def;
};

// The manager's sequence: open, the whole text, finish, get.
inline Parsed parse(const std::string& text)
{
  Parsed p;
  Standby_Def_Reader reader;
  if (!reader.open())
    return p;
  // The empty read marks the end of the text and is skipped once the first read has failed.
  p.ok = reader.read(text.data(), text.size()) && reader.read(nullptr, 0);
  p.def = reader.get();
  return p;
}

inline std::string written(const Standby_Def& def)
{
  YAJL_String_Printer printer;
  EXPECT_TRUE(def.write(printer));
  return printer.str();
}

// Same JSON kind all the way down: json's own == takes 3 and 3.0 as equal.
inline ::testing::AssertionResult same_json(const nlohmann::json& a, const nlohmann::json& b,
                                             const std::string& where = "options")
{
  // Signed and unsigned integers are also distinct types here: json(3) built from an int differs
  // from a parsed 3, though both dump as 3.
  if (a.type() != b.type())
    return ::testing::AssertionFailure() << where << ": " << a.type_name() << " vs " << b.type_name()
                                         << " (" << a.dump() << " vs " << b.dump() << ")";
  if (a.is_object()) {
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << where << ": " << a.size() << " members vs " << b.size();
    // Keys iterate in sorted order and the sizes match, so both iterators can advance together.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key())
        return ::testing::AssertionFailure() << where << ": key " << ia.key() << " vs " << ib.key();
      auto r = same_json(ia.value(), ib.value(), where + "/" + ia.key());
      if (!r)
        return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_array()) {
    if (a.size() != b.size())
      return ::testing::AssertionFailure() << where << ": " << a.size() << " elements vs " << b.size();
    for (size_t i = 0; i < a.size(); ++i) {
      auto r = same_json(a[i], b[i], where + "[" + std::to_string(i) + "]");
      if (!r)
        return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    // Equal bytes let a NaN match itself; == lets 0.0 match -0.0.
    if (std::memcmp(&x, &y, sizeof x) == 0 || x == y)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << where << ": " << a.dump() << " vs " << b.dump();
  }
  if (a != b)
    return ::testing::AssertionFailure() << where << ": " << a.dump() << " vs " << b.dump();
  return ::testing::AssertionSuccess();
}

#endif
