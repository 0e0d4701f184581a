// The per-standby store of action outcomes: bounded, numbered, read back
// after a restart, crash-safe, gone with its standby.

#include "runtime/log_capture.h"
#include "standby/standby_history.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

nlohmann::json outcome(int n)
{
  return {{"type", "sync"}, {"result", n % 3 == 0 ? "failed" : "succeeded"}, {"n", n}};
}

std::vector<int> numbers_of(const nlohmann::json& entries)
{
  std::vector<int> out;
  for (const nlohmann::json& e : entries)
    out.push_back(e["n"].get<int>());
  return out;
}

std::string slurp(const std::string& path)
{
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Standby_History_Test : public ::testing::Test {
protected:
  std::string file_of(const std::string& id) const
  {
    return _root.path() + "/var/opt/marvane/orvest/standby/history/" + id;
  }
  bool exists(const std::string& path) const
  {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  Temp_Root _root{"standby_history_test"};
};

TEST_F(Standby_History_Test, NewestFirstWithLimitAndCursor)
{
  Standby_History h("sb-1");
  ASSERT_TRUE(h.load());
  nlohmann::json none;
  ASSERT_TRUE(h.read(10, 0, none));
  EXPECT_EQ(nlohmann::json::array(), none);

  for (int n = 1; n <= 7; ++n)
    ASSERT_TRUE(h.append(outcome(n)));
  nlohmann::json all;
  ASSERT_TRUE(h.read(100, 0, all));
  EXPECT_EQ((std::vector<int>{7, 6, 5, 4, 3, 2, 1}), numbers_of(all));
  EXPECT_EQ(7u, all[0]["seq"].get<ACE_UINT64>());
  EXPECT_EQ("succeeded", all[0]["result"]);   // the outcome is kept as given

  // Pages of three, each from the last seq of the page before.
  std::vector<int> walked;
  ACE_UINT64 before = 0;
  for (int page = 0; page < 10; ++page)
    {
      nlohmann::json p;
      ASSERT_TRUE(h.read(3, before, p));
      if (p.empty())
        break;
      EXPECT_LE(p.size(), 3u);
      for (int n : numbers_of(p))
        walked.push_back(n);
      before = p.back()["seq"].get<ACE_UINT64>();
    }
  EXPECT_EQ((std::vector<int>{7, 6, 5, 4, 3, 2, 1}), walked);

  nlohmann::json zero;
  ASSERT_TRUE(h.read(0, 0, zero));
  EXPECT_TRUE(zero.empty());
  nlohmann::json beyond;
  ASSERT_TRUE(h.read(5, 1, beyond));
  EXPECT_TRUE(beyond.empty());

  // Only objects are outcomes.
  EXPECT_FALSE(h.append(nlohmann::json::array()));
  EXPECT_FALSE(h.append("done"));
}

TEST_F(Standby_History_Test, BoundedAndNumberedOnAcrossRestarts)
{
  {
    Standby_History h("sb-1", 5);
    ASSERT_TRUE(h.load());
    for (int n = 1; n <= 12; ++n)
      ASSERT_TRUE(h.append(outcome(n)));
    nlohmann::json kept;
    ASSERT_TRUE(h.read(100, 0, kept));
    EXPECT_EQ((std::vector<int>{12, 11, 10, 9, 8}), numbers_of(kept));
  }
  // Appends add a line each; the eleventh found ten and cut the file back to
  // the newest five, the twelfth added one: never more than twice the bound.
  const std::string text = slurp(file_of("sb-1"));
  EXPECT_EQ(1 + 6, std::count(text.begin(), text.end(), '\n')) << text;

  // Another process life: the same list, and the numbers go on.
  Standby_History again("sb-1", 5);
  ASSERT_TRUE(again.load());
  nlohmann::json kept;
  ASSERT_TRUE(again.read(100, 0, kept));
  EXPECT_EQ((std::vector<int>{12, 11, 10, 9, 8}), numbers_of(kept));
  ASSERT_TRUE(again.append(outcome(13)));
  ASSERT_TRUE(again.read(1, 0, kept));
  EXPECT_EQ(13u, kept[0]["seq"].get<ACE_UINT64>());

  // The default bound.
  Standby_History big("sb-2");
  EXPECT_EQ(200u, big.capacity());
  for (int n = 1; n <= 205; ++n)
    ASSERT_TRUE(big.append(outcome(n)));
  nlohmann::json all;
  ASSERT_TRUE(big.read(1000, 0, all));
  ASSERT_EQ(200u, all.size());
  EXPECT_EQ(205, all.front()["n"]);
  EXPECT_EQ(6, all.back()["n"]);
}

// The standby numbers its outcomes when their actions start (its callers
// are told the number then): an entry keeps the seq it carries when that is
// beyond the last, so a number lost to a failed append leaves a gap and is
// never given twice; one at or below the last gets the next. next_seq()
// says what an entry without one gets, also after a restart.
TEST_F(Standby_History_Test, KeepsTheNumbersItIsGivenAndNeverOneTwice)
{
  struct Case {
    const char* name;
    long long given;   // 0: none
    ACE_UINT64 stored;
  };
  const Case cases[] = {
    {"none: the next", 0, 1},
    {"the next, given", 2, 2},
    {"beyond: a gap", 5, 5},
    {"used already: the next", 3, 6},
    {"none again", 0, 7},
  };
  {
    Standby_History h("sb-1", 3);
    ASSERT_TRUE(h.load());
    EXPECT_EQ(1u, h.next_seq());
    for (const Case& c : cases)
      {
        SCOPED_TRACE(c.name);
        nlohmann::json e = outcome(static_cast<int>(c.stored));
        if (c.given != 0)
          e["seq"] = static_cast<ACE_UINT64>(c.given);
        ASSERT_TRUE(h.append(e));
        nlohmann::json newest;
        ASSERT_TRUE(h.read(1, 0, newest));
        EXPECT_EQ(c.stored, newest[0]["seq"].get<ACE_UINT64>());
        EXPECT_EQ(c.stored + 1, h.next_seq());
      }
  }
  // Another process life: the numbers go on from the file.
  Standby_History again("sb-1", 3);
  EXPECT_EQ(8u, again.next_seq());
  nlohmann::json e = outcome(9);
  e["seq"] = static_cast<ACE_UINT64>(9);
  ASSERT_TRUE(again.append(e));
  nlohmann::json kept;
  ASSERT_TRUE(again.read(10, 0, kept));
  ASSERT_EQ(3u, kept.size());
  EXPECT_EQ(9u, kept[0]["seq"].get<ACE_UINT64>());
  EXPECT_EQ(7u, kept[1]["seq"].get<ACE_UINT64>());
  EXPECT_EQ(10u, again.next_seq());
}

// What a crash or a damaged file leaves is survived without losing the
// entries that can be read.
TEST_F(Standby_History_Test, CrashLeftoversAndDamagedLines)
{
  {
    Standby_History h("sb-1");
    for (int n = 1; n <= 3; ++n)
      ASSERT_TRUE(h.append(outcome(n)));
  }
  // A crash between writing the temporary and renaming it.
  const std::string tmp = _root.path() + "/var/opt/marvane/orvest/standby/history/.tmp.sb-1";
  {
    std::ofstream t(tmp);
    t << "{\"format\":\"standby-history\",\"version\":1,\"next_seq\":9}\n{\"n\":";
  }
  // And a line damaged by hand, and one cut short at the end.
  {
    std::ofstream f(file_of("sb-1"), std::ios::app);
    f << "not json\n{\"n\": 99, \"se";
  }
  Log_Capture log;
  Standby_History h("sb-1");
  std::vector<int> visited;
  EXPECT_TRUE(h.load([&](const nlohmann::json& e) {
    visited.push_back(e["n"].get<int>());
    return visited.size() < 2;
  }));
  EXPECT_EQ((std::vector<int>{3, 2}), visited);   // newest first, as far as asked
  EXPECT_FALSE(exists(tmp));
  EXPECT_TRUE(log.contains(LM_WARNING, "half-written last line removed"));
  EXPECT_TRUE(log.contains(LM_WARNING, "1 unreadable lines skipped"));
  EXPECT_EQ(std::string::npos, slurp(file_of("sb-1")).find("{\"n\": 99"));
  nlohmann::json kept;
  ASSERT_TRUE(h.read(100, 0, kept));
  EXPECT_EQ((std::vector<int>{3, 2, 1}), numbers_of(kept));
  // The next entry is a line of its own, numbered on from the newest.
  ASSERT_TRUE(h.append(outcome(4)));
  ASSERT_TRUE(h.read(100, 0, kept));
  EXPECT_EQ((std::vector<int>{4, 3, 2, 1}), numbers_of(kept));
  EXPECT_EQ(4u, kept[0]["seq"].get<ACE_UINT64>());
}

// The file between compactions holds more than the bound; readers see the
// bound only, and the numbers run on through a compaction and a restart.
TEST_F(Standby_History_Test, CompactionKeepsTheNewestAndTheNumbering)
{
  Standby_History h("sb-1", 3);
  for (int n = 1; n <= 6; ++n)
    ASSERT_TRUE(h.append(outcome(n)));
  std::string text = slurp(file_of("sb-1"));
  EXPECT_EQ(1 + 6, std::count(text.begin(), text.end(), '\n')) << text;
  nlohmann::json kept;
  ASSERT_TRUE(h.read(100, 0, kept));
  EXPECT_EQ((std::vector<int>{6, 5, 4}), numbers_of(kept));
  ASSERT_TRUE(h.read(100, 5, kept));   // a cursor never reaches past the bound
  EXPECT_EQ((std::vector<int>{4}), numbers_of(kept));

  ASSERT_TRUE(h.append(outcome(7)));   // the seventh line: cut back to three
  text = slurp(file_of("sb-1"));
  EXPECT_EQ(1 + 3, std::count(text.begin(), text.end(), '\n')) << text;

  Standby_History again("sb-1", 3);
  std::vector<ACE_UINT64> seqs;
  ASSERT_TRUE(again.load([&](const nlohmann::json& e) {
    seqs.push_back(e["seq"].get<ACE_UINT64>());
    return true;
  }));
  EXPECT_EQ((std::vector<ACE_UINT64>{7, 6, 5}), seqs);
  ASSERT_TRUE(again.append(outcome(8)));
  ASSERT_TRUE(again.read(1, 0, kept));
  EXPECT_EQ(8u, kept[0]["seq"].get<ACE_UINT64>());
}

// A file that cannot be read is never replaced: its entries stay.
TEST_F(Standby_History_Test, UnreadableFileIsNotOverwritten)
{
  std::filesystem::create_directories(file_of("sb-1"));
  Log_Capture log;
  Standby_History h("sb-1");
  EXPECT_FALSE(h.append(outcome(1)));
  nlohmann::json out;
  EXPECT_FALSE(h.read(10, 0, out));
  EXPECT_TRUE(log.contains(LM_ERROR, "Failed to read standby history"));
  struct stat st;
  ASSERT_EQ(0, ::stat(file_of("sb-1").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(Standby_History_Test, RemovedWithItsStandby)
{
  Standby_History h("sb-1");
  Standby_History other("sb-2");
  ASSERT_TRUE(h.append(outcome(1)));
  ASSERT_TRUE(h.append(outcome(2)));
  ASSERT_TRUE(other.append(outcome(1)));
  ASSERT_TRUE(exists(file_of("sb-1")));

  EXPECT_TRUE(h.remove());
  EXPECT_FALSE(exists(file_of("sb-1")));
  EXPECT_TRUE(exists(file_of("sb-2")));
  nlohmann::json out;
  ASSERT_TRUE(h.read(10, 0, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(h.remove());   // nothing left to remove is fine

  // A standby made again under the same id starts a history of its own.
  Standby_History reborn("sb-1");
  ASSERT_TRUE(reborn.load());
  ASSERT_TRUE(reborn.append(outcome(5)));
  ASSERT_TRUE(reborn.read(10, 0, out));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(1u, out[0]["seq"].get<ACE_UINT64>());
}

// An id that is no plain file name never reaches the file system.
TEST_F(Standby_History_Test, IdsThatAreNoFileNamesAreRefused)
{
  for (const char* id : {"", ".", "..", "a/b", "../escape", ".tmp.sb-1"})
    {
      Standby_History h(id);
      EXPECT_FALSE(h.load()) << id;
      EXPECT_FALSE(h.append(outcome(1))) << id;
      nlohmann::json out;
      EXPECT_FALSE(h.read(10, 0, out)) << id;
      EXPECT_FALSE(h.remove()) << id;
    }
  EXPECT_FALSE(exists(_root.path() + "/var/opt/marvane/orvest/standby/escape"));
  EXPECT_FALSE(exists(_root.path() + "/var/opt/marvane/orvest/standby/history/.tmp.sb-1"));
}

// Appends from several threads while others read: every entry lands once,
// with numbers 1..N, and readers always see a whole list.
TEST_F(Standby_History_Test, ConcurrentAppendsAndReads)
{
  Standby_History h("sb-1", 1000);
  const int writers = 4;
  const int each = 25;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < each; ++i)
        EXPECT_TRUE(h.append(outcome(w * each + i)));
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i)
      {
        nlohmann::json out;
        EXPECT_TRUE(h.read(1000, 0, out));
        for (size_t k = 1; k < out.size(); ++k)
          EXPECT_EQ(out[k - 1]["seq"].get<ACE_UINT64>(), out[k]["seq"].get<ACE_UINT64>() + 1);
      }
  });
  for (std::thread& t : threads)
    t.join();
  nlohmann::json all;
  ASSERT_TRUE(h.read(1000, 0, all));
  ASSERT_EQ(static_cast<size_t>(writers * each), all.size());
  std::set<int> numbers;
  for (size_t k = 0; k < all.size(); ++k)
    {
      EXPECT_EQ(all.size() - k, all[k]["seq"].get<ACE_UINT64>());
      numbers.insert(all[k]["n"].get<int>());
    }
  EXPECT_EQ(static_cast<size_t>(writers * each), numbers.size());
}

}  // namespace
