// The intent record of a switch or activation under way: what it keeps,
// that it is replaced whole, and that nothing it cannot read passes.

#include "plugins/pgsql/pgsql_intent.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Takes a Pgsql_Intent_Record through its life on disk: load with no file, store, load again,
// damaged contents, erase. An absent record loads successfully with step NONE, while a damaged one
// makes load() fail, so a caller can tell the two apart. The helper entries() counts what lies in
// the record's directory and gives 0 when that cannot be opened.
size_t entries(const std::string& dir)
{
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    {
      (void)e;
      ++n;
    }
  return n;
}

}  // namespace

TEST(Pgsql_Intent_Record_Test, KeepsEachStepOfASwitchFlushedAndRefusesWhatItCannotRead)
{
  Temp_Root root("pgsql_intent_record");
  Pgsql_Intent_Record record("0c000000-0000-4000-8000-00000000000c");
  EXPECT_EQ(record.path().find(root.path() + "/var/opt/marvane/orvest/"), 0u) << record.path();
  Pgsql_Intent_Record::Intent in;
  std::string why;
  ASSERT_TRUE(record.load(in, why)) << why;
  EXPECT_EQ(in.step, Pgsql_Intent_Record::NONE);

  in.action = "switch";
  in.old_primary = "127.0.0.1:5432";
  in.old_primary_dir = "/srv/pg/a";
  in.new_primary = "127.0.0.1:5433";
  in.new_primary_dir = "/srv/pg/b";
  in.stopped_here = true;
  in.step = Pgsql_Intent_Record::STOPPING;
  EXPECT_EQ(in.text(), "switching: stopping the old primary /srv/pg/a to promote /srv/pg/b");
  in.step = Pgsql_Intent_Record::PROMOTING;
  // The PROMOTING sentence of text() quotes the checkpoint, so it is set before text() and store()
  // are called.
  in.checkpoint = "0/3000028";
  EXPECT_EQ(in.text(), "switching: old primary stopped at checkpoint 0/3000028, promoting /srv/pg/b");
  ASSERT_TRUE(record.store(in, why)) << why;
  Pgsql_Intent_Record::Intent back;
  ASSERT_TRUE(record.load(back, why)) << why;
  EXPECT_EQ(back.text(), in.text());
  EXPECT_EQ(back.action, "switch");
  EXPECT_EQ(back.old_primary, in.old_primary);
  EXPECT_EQ(back.new_primary, in.new_primary);
  EXPECT_TRUE(back.stopped_here);
  // Replaced whole: no temporary file beside it.
  EXPECT_EQ(entries(record.path().substr(0, record.path().rfind('/'))), 1u);

  // In order: empty, cut short, an unknown step, and a known step with both directories but an
  // action that is not accepted.
  const char* const bad[] = {"", "{", "{\"action\": \"switch\", \"step\": \"later\"}",
                             "{\"action\": \"sync\", \"step\": \"promoting\", \"old_primary_dir\": \"/a\", "
                             "\"new_primary_dir\": \"/b\"}"};
  for (const char* text : bad)
    {
      SCOPED_TRACE(text);
      // The temporary stream closes at the end of this statement, so load() sees the whole text.
      std::ofstream(record.path(), std::ios::trunc) << text;
      why.clear();
      EXPECT_FALSE(record.load(back, why));
      EXPECT_NE(why.find(record.path()), std::string::npos) << why;
    }
  // The last damaged text is still on disk here, so erase() has to work without a readable record.
  ASSERT_TRUE(record.erase(why)) << why;
  ASSERT_TRUE(record.load(back, why)) << why;
  EXPECT_EQ(back.step, Pgsql_Intent_Record::NONE);
}
