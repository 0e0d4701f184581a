// Name tables: lookups by exact name (terminated or as a slice) and by value,
// each ending on the terminating row when nothing matches.

#include "kort/key_value.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Two enumerators share the value 1, so a lookup by that value matches more than one row and has
// to settle on the first.
enum Colour : int { COLOUR_NONE = 0, COLOUR_RED = 1, COLOUR_GREEN = 2, COLOUR_RED_AGAIN = 1 };

const kort::Key_Value_T<Colour> colours[] = {
  {"red", COLOUR_RED},
  {"green", COLOUR_GREEN},
  {"red", COLOUR_RED_AGAIN},   // a later duplicate is never reached
  {nullptr, COLOUR_NONE},
};

// The middle number is the length of the key, 3 for "red" and 5 for "green", which lets a slice be
// compared without a terminator.
const kort::Key2_Value_T<Colour> colours2[] = {
  {"red", 3, COLOUR_RED},
  {"green", 5, COLOUR_GREEN},
  {nullptr, 0, COLOUR_NONE},
};

TEST(Key_Value_Test, ByExactName)
{
  EXPECT_EQ(&colours[0], kort::get_key_value_entry(colours, "red"));
  EXPECT_EQ(&colours[1], kort::get_key_value_entry(colours, "green"));
  for (const char* other : {"", "re", "reds", "RED", "green "})
    EXPECT_EQ(&colours[3], kort::get_key_value_entry(colours, other)) << other;
  // The cast gives the null pointer the type of a name. A null name ends on the last row like an
  // unknown one.
  EXPECT_EQ(&colours[3], kort::get_key_value_entry(colours, static_cast<const char*>(nullptr)));
}

TEST(Key_Value_Test, ByNameSliceOfALongerText)
{
  const char text[] = "greenish red";
  // The first 5 characters are "green" and the 3 from offset 9 are "red". Four characters give
  // "gree", which must not match as a prefix.
  EXPECT_EQ(&colours2[1], kort::get_key_value_entry(colours2, text, 5));
  EXPECT_EQ(&colours2[0], kort::get_key_value_entry(colours2, text + 9, 3));
  EXPECT_EQ(&colours2[2], kort::get_key_value_entry(colours2, text, 4));
  EXPECT_EQ(&colours2[2], kort::get_key_value_entry(colours2, text, std::strlen(text)));
  EXPECT_EQ(&colours2[2], kort::get_key_value_entry(colours2, text, 0));
}

TEST(Key_Value_Test, ByValue)
{
  EXPECT_EQ(&colours[0], kort::get_key_value_entry(colours, COLOUR_RED));
  EXPECT_EQ(&colours2[1], kort::get_key_value_entry(colours2, COLOUR_GREEN));
  // A miss is recognised by the null key of the returned row, not by a null row pointer.
  EXPECT_EQ(nullptr, kort::get_key_value_entry(colours2, static_cast<Colour>(7))->key);
}

} // namespace
