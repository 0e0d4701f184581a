/*
 * Pins the bit layout of the packed 64-bit code and the lookups from names to the numbers that go
 * into it. The layout tests pack fields through the constructor and take the result of error()
 * apart. The lookup tests pass a pointer and a length, as a caller does that cuts the module out
 * of an agent text.
 */
#include "contracts/error_id.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Error_ID, PacksEveryFieldInItsBits)
{
  const Error_ID id(Error_ID::LV_ERROR, Error_ID::FL_STANDBY, Module::ST_MSSQL, Error_ID::MT_STANDBY,
                    19, Error_ID::FLAG_COMMON);
  const ACE_UINT64 code = id.error();
  EXPECT_EQ(7u, code >> 60);
  EXPECT_EQ(6u, (code >> 36) & 0xFF);
  EXPECT_EQ(2u, (code >> 28) & 0xFF);
  EXPECT_EQ(3u, (code >> 20) & 0xFF);
  EXPECT_EQ(19u, code & 0xFFFFF);
  EXPECT_NE(0u, code & (1ULL << 44));
  // Bits 45 to 59, between the common flag and the level, stay zero.
  EXPECT_EQ(0u, code & 0x0FFFE00000000000ULL);
  EXPECT_EQ(0x7000106020300013ULL, code);
}

TEST(Error_ID, FieldsWiderThanTheirBitsAreMasked)
{
  const Error_ID id(0x1F, 0x1FF, 0x1FF, 0x1FF, 0x1FFFFF, ~0ULL);
  // Unmasked, the ninth bit of the type would land in bit 28, the module's lowest. Of the all-ones
  // flags only bit 44 remains.
  EXPECT_EQ(0xF0001FFFFFFFFFFFULL, id.error());
}

TEST(Error_ID, NamesToNumbers)
{
  // A second argument of 0 finds the same number as 7, the letters in the name; name_to_module
  // below gives 0 for length 0.
  EXPECT_EQ(3u, Error_ID::name_to_msg_type("standby", 0));
  EXPECT_EQ(3u, Error_ID::name_to_msg_type("standby", 7));
  EXPECT_EQ(0u, Error_ID::name_to_msg_type("other", 0));

  // Names are slices of an agent text, not terminated.
  const char agent[] = "standby.mssql.x";
  EXPECT_EQ(2u, Module::name_to_module(Error_ID::FL_STANDBY, agent + 8, 5));
  // The whole name has to match: mysqlx does not pass for mysql.
  const struct { const char* name; ACE_UINT64 module; } cases[] = {
      {"oracle", Module::ST_ORACLE}, {"mssql", Module::ST_MSSQL}, {"mysql", Module::ST_MYSQL},
      {"pgsql", Module::ST_PGSQL}, {"mysqlx", Module::ST_UNKNOWN}, {"other", Module::ST_UNKNOWN}};
  for (const auto& c : cases)
    EXPECT_EQ(c.module, Module::name_to_module(Error_ID::FL_STANDBY, c.name, std::strlen(c.name))) << c.name;
  EXPECT_EQ(0u, Module::name_to_module(Error_ID::FL_STANDBY, agent + 8, 4));  // "mssq"
  EXPECT_EQ(0u, Module::name_to_module(Error_ID::FL_STANDBY, agent, 0));
  // The facility counts as well: mssql is 2 under FL_STANDBY but 0 under facility 1.
  EXPECT_EQ(0u, Module::name_to_module(1, "mssql", 5));
}

TEST(Error_ID, PgsqlAgentSliceIsModuleFour)
{
  const char agent[] = "standby.pgsql.stream";
  EXPECT_EQ(4u, Module::name_to_module(Error_ID::FL_STANDBY, agent + 8, 5));
}
