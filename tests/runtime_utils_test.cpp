#include "runtime/fd_utils.h"
#include "runtime/owned_files.h"
#include "runtime/rand.h"
#include "runtime/utf8_text.h"
#include "runtime/uuid_utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(UUID_Utils, parses_text_in_order) {
  unsigned char out[16];
  ASSERT_EQ(uuid_string_to_binary("1b4e28ba-2fa1-11d2-883f-0016d3cca427", out), 0);
  const unsigned char expected[16] = {0x1b, 0x4e, 0x28, 0xba, 0x2f, 0xa1, 0x11, 0xd2,
                                      0x88, 0x3f, 0x00, 0x16, 0xd3, 0xcc, 0xa4, 0x27};
  EXPECT_EQ(std::memcmp(out, expected, 16), 0);
  ASSERT_EQ(uuid_string_to_binary("1B4E28BA-2FA1-11D2-883F-0016D3CCA427", out), 0);
  EXPECT_EQ(std::memcmp(out, expected, 16), 0);
}

// The cases are empty text, plain words, one digit short, one digit too many, no dashes, and a
// last character that is not hex. The buffer is filled with 0xff first, so a zero result proves
// that the failed call cleared it.
TEST(UUID_Utils, rejects_and_zeroes) {
  const char* cases[] = {"", "not-a-uuid", "1b4e28ba-2fa1-11d2-883f-0016d3cca42",
                         "1b4e28ba-2fa1-11d2-883f-0016d3cca4271", "1b4e28ba2fa111d2883f0016d3cca427",
                         "1b4e28ba-2fa1-11d2-883f-0016d3cca42g"};
  const unsigned char zero[16] = {};
  for (const char* text : cases) {
    unsigned char out[16];
    std::memset(out, 0xff, sizeof out);
    EXPECT_EQ(uuid_string_to_binary(text, out), -1) << text;
    EXPECT_EQ(std::memcmp(out, zero, 16), 0) << text;
  }
  unsigned char out[16];
  EXPECT_EQ(uuid_string_to_binary(nullptr, out), -1);
}

TEST(UUID_Utils, generates_distinct_rfc4122) {
  unsigned char a[16], b[16];
  ASSERT_EQ(uuid_binary(a), 0);
  ASSERT_EQ(uuid_binary(b), 0);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  EXPECT_EQ(a[8] & 0xc0, 0x80);  // RFC 4122 variant
}

// Ids come from a pool refilled a page at a time: across refills, threads
// and a fork none may repeat, and each is a version-4 RFC 4122 UUID.
TEST(UUID_Utils, unique_across_threads_refills_and_fork) {
  typedef std::array<unsigned char, 16> Id;
  const int threads = 4, per_thread = 2000;
  // Sized before the threads start, and each thread appends only to made[t], so no lock is needed.
  std::vector<std::vector<Id>> made(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&made, t] {
      for (int i = 0; i < per_thread; ++i) {
        Id id;
        // A failed call adds nothing, so it shows up below as a set smaller than 4 * 2000 = 8000,
        // just as a repeated id does.
        if (uuid_binary(id.data()) == 0) made[t].push_back(id);
      }
    });
  for (auto& th : pool) th.join();

  std::set<Id> seen;
  for (const auto& ids : made)
    for (const Id& id : ids) {
      EXPECT_EQ(id[6] & 0xf0, 0x40);
      EXPECT_EQ(id[8] & 0xc0, 0x80);
      seen.insert(id);
    }
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * per_thread));

  // The child takes ids from what would be the parent's next bytes, unless
  // it starts from a pool of its own.
  const int after_fork = 64;
  // The child writes 64 * 16 = 1024 bytes, which fit in a Linux pipe's default buffer, so it can
  // finish before the parent starts to read.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    for (int i = 0; i < after_fork; ++i) {
      Id id{};
      uuid_binary(id.data());
      if (write(fds[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) _exit(1);
    }
    // _exit skips the exit handlers and stdio buffers inherited from the parent, so the child
    // neither runs them nor prints test output twice.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early makes read return 0, and the
  // assertion below fails instead of the test hanging.
  close(fds[1]);
  for (int i = 0; i < after_fork; ++i) {
    Id id;
    ASSERT_EQ(uuid_binary(id.data()), 0);
    seen.insert(id);
  }
  for (int i = 0; i < after_fork; ++i) {
    Id id;
    size_t got = 0;
    // A read from a pipe may return fewer bytes than asked for, so the id is put together in a
    // loop.
    while (got < id.size()) {
      const ssize_t n = read(fds[0], id.data() + got, id.size() - got);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    EXPECT_TRUE(seen.insert(id).second) << "the child repeated an id";
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FD_Utils, sets_close_on_exec) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Opened without O_CLOEXEC, so the flag must start clear; otherwise the later check would prove
  // nothing.
  ASSERT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(enable_fd_cloexec(fd), 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  // The number no longer names an open descriptor, so the call has to report failure.
  EXPECT_EQ(enable_fd_cloexec(fd), -1);
  EXPECT_EQ(enable_fd_cloexec(ACE_INVALID_HANDLE), -1);
}

TEST(Rand, non_negative_and_varied_across_threads) {
  const int threads = 4, per_thread = 1000;
  std::vector<std::vector<int>> values(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&values, t] {
      for (int i = 0; i < per_thread; ++i) values[t].push_back(kort::rand());
    });
  for (auto& th : pool) th.join();
  // One set for all threads: four threads drawing the same sequence would give at most 1000
  // distinct values, far below the limit.
  std::set<int> distinct;
  for (const auto& v : values)
    for (int x : v) {
      EXPECT_GE(x, 0);
      distinct.insert(x);
    }
  // 4000 draws from 2^31 values: collisions are rare, a stuck engine is not.
  EXPECT_GT(distinct.size(), 3900u);
}

}  // namespace

// Strict UTF-8: shortest forms, no surrogates, nothing beyond U+10FFFF.
TEST(Utf8_Text, OnlyWellFormedUtf8IsValid)
{
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
    {"plain", true},         {"caf\xc3\xa9", true},     {"\xf0\x9f\x98\x80", true}, {"\xef\xbf\xbd", true},
    {"\xc0\xaf", false},     {"\xc0\x80", false},       {"\xe0\x80\xaf", false},   {"\xed\xa0\x80", false},
    {"\xed\xbf\xbf", false}, {"\xf4\x90\x80\x80", false}, {"\x80", false},          {"\xc3", false},
    {"\xff", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.valid, valid_utf8(c.text, std::strlen(c.text))) << c.text;
}

// Strings with a surrogate escape that has no pair, by their number, also
// when the text comes in pieces.
TEST(Utf8_Text, UnpairedSurrogateEscapesAreFoundByString)
{
  const std::string text = "{\"a\": \"\\ud800\", \"b\\\\ud800\": \"\\ud83d\\ude00\", \"c\": \"\\udc00\", "
                           "\"d\": \"\\ud800\\u0041\", \"e\": \"x\\ud800\\n\", \"f\": \"\\\"\\ud800\"}";
  for (size_t piece : {text.size(), size_t(1), size_t(5)})
    {
      Surrogate_Escape_Scanner scan;
      for (size_t at = 0; at < text.size(); at += piece)
        scan.scan(text.data() + at, std::min(piece, text.size() - at));
      // 0 "a", 1 its value, 2 "b\\ud800" (an escaped backslash), 3 its pair,
      // 4 "c", 5 a lone low one, 6 "d", 7 a high before another escape,
      // 8 "e", 9 a high before "\n", 10 "f", 11 a high after an escaped quote.
      EXPECT_EQ((std::vector<size_t>{1, 5, 7, 9, 11}), scan.unpaired()) << piece;
    }
}

namespace {

std::string file_text(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// A record replaced whole: the new text or the old one, never through a
// link planted as its temporary file; a removal of nothing is no failure.
TEST(Owned_Files, replace_and_remove_keep_to_the_file_they_name) {
  char tmpl[] = "/tmp/owned_files_test.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  const std::string path = dir + "/rec.json";
  const std::string victim = dir + "/victim";
  std::string why;
  ASSERT_TRUE(replace_owned_file(path, "one\n", why)) << why;
  ASSERT_TRUE(replace_owned_file(path, "two\n", why)) << why;
  EXPECT_EQ("two\n", file_text(path));
  struct stat st;
  EXPECT_NE(0, stat((path + ".tmp").c_str(), &st));

  { std::ofstream(victim) << "keep\n"; }
  ASSERT_EQ(0, symlink(victim.c_str(), (path + ".tmp").c_str()));
  EXPECT_FALSE(replace_owned_file(path, "three\n", why));
  EXPECT_NE(std::string::npos, why.find("refused " + path + ".tmp")) << why;
  EXPECT_EQ("keep\n", file_text(victim));
  EXPECT_EQ("two\n", file_text(path));
  unlink((path + ".tmp").c_str());

  EXPECT_TRUE(remove_owned_file(path, why)) << why;
  EXPECT_NE(0, stat(path.c_str(), &st));
  EXPECT_TRUE(remove_owned_file(path, why)) << why;
  unlink(victim.c_str());
  rmdir(dir.c_str());
}
