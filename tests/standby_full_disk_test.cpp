// A full disk while a definition is saved (enable, disable, submit): the
// file keeps the previous definition whole, the caller gets false, and the
// standby goes on with what the file holds. The definition directory is a
// small tmpfs, mounted in a mount namespace of the test's own; where that is
// not allowed the tests are skipped.

#include "standby/standby_def_reader.h"
#include "tests/support/manager_fixture.h"
#include "tests/support/minimal_standby.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string file_text(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Standby_Def_var read_text(const std::string& text)
{
  Standby_Def_Reader reader;
  if (!reader.open() || !reader.read(text.data(), text.size()) || !reader.read(nullptr, 0))
    return Standby_Def_var();
  return reader.get();
}

class Standby_Full_Disk_Test : public Manager_Fixture {
protected:
  void SetUp() override
  {
    // A mount namespace needs a single-threaded process: before the
    // fixture starts the reactor.
    if (::unshare(CLONE_NEWNS) != 0)
      GTEST_SKIP() << "no mount namespace for a tmpfs: " << std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
    _dir = defs_dir();
    if (::mount("tmpfs", _dir.c_str(), "tmpfs", 0, "size=64k,mode=0750") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    _mounted = true;
    Manager_Fixture::SetUp();
  }

  void TearDown() override
  {
    if (!_mounted)
      return;
    Manager_Fixture::TearDown();
    ::umount2(_dir.c_str(), MNT_DETACH);
  }

  // Takes every byte left, so the next write into the directory fails.
  void fill_disk()
  {
    const std::string filler = _dir + "/.tmp.filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    char block[4096];
    std::memset(block, 'x', sizeof block);
    size_t chunk = sizeof block;
    while (chunk > 0) {
      if (::write(fd, block, chunk) < 0) {
        ASSERT_EQ(errno, ENOSPC);
        chunk /= 2;
      }
    }
    ::close(fd);
    _filler = filler;
  }
  void free_disk() { ASSERT_EQ(::unlink(_filler.c_str()), 0); }

  std::string path_of(const std::string& id) const { return _dir + "/" + id; }

  bool submit(const nlohmann::json& d)
  {
    Standby_Def_var def = read_standby_def(d);
    EXPECT_TRUE(def);
    return Standby_Manager::instance()->submit_standby(def);
  }

  // The file holds exactly `before`, and it reads back as a definition.
  void expect_intact(const std::string& id, const std::string& before)
  {
    const std::string now = file_text(path_of(id));
    EXPECT_EQ(now, before);
    EXPECT_TRUE(read_text(now)) << now;
  }
  // No failed write left a temporary file behind.
  void expect_only(const std::set<std::string>& ids)
  {
    for (const fs::directory_entry& e : fs::directory_iterator(_dir))
      EXPECT_TRUE(ids.count(e.path().filename().string()) != 0 || e.path() == _filler)
        << "left behind: " << e.path();
  }

  std::string _dir;
  std::string _filler;
  bool _mounted = false;
};

TEST_F(Standby_Full_Disk_Test, enable_and_disable_keep_the_file_and_refuse)
{
  Standby_Manager* m = start();
  ASSERT_TRUE(submit(doc("sb-1")));
  until_event("standby");
  const std::string enabled_text = file_text(path_of("sb-1"));
  ASSERT_TRUE(read_text(enabled_text));

  fill_disk();
  EXPECT_FALSE(m->disable_standby("sb-1"));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Failed to save standby definition sb-1, errno=28"));
  EXPECT_TRUE(find("sb-1")->enabled());
  expect_intact("sb-1", enabled_text);

  free_disk();
  ASSERT_TRUE(m->disable_standby("sb-1"));
  const std::string disabled_text = file_text(path_of("sb-1"));
  ASSERT_TRUE(read_text(disabled_text));
  EXPECT_FALSE(read_text(disabled_text)->enabled());

  fill_disk();
  EXPECT_FALSE(m->enable_standby("sb-1"));
  EXPECT_FALSE(find("sb-1")->enabled());
  expect_intact("sb-1", disabled_text);
  expect_only({"sb-1"});
}

TEST_F(Standby_Full_Disk_Test, submitted_update_keeps_the_file_and_the_standby_on_the_old_definition)
{
  Standby_Manager* m = start();
  ASSERT_TRUE(submit(doc("sb-1")));
  until_event("standby");
  const std::string before = file_text(path_of("sb-1"));

  fill_disk();
  nlohmann::json changed = doc("sb-1");
  changed["name"] = "renamed";
  changed["target"]["id"] = "tgt-moved";
  EXPECT_FALSE(submit(changed));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Failed to save standby definition sb-1, errno=28"));
  expect_intact("sb-1", before);
  expect_only({"sb-1"});
  EXPECT_EQ(find("sb-1")->def()->name(), "pair sb-1");

  // The claims are those of the definition kept: the old target is still
  // taken, the new one free.
  free_disk();
  nlohmann::json other = doc("sb-2");
  other["target"]["id"] = "tgt-sb-1";
  EXPECT_FALSE(submit(other));
  other["target"]["id"] = "tgt-moved";
  EXPECT_TRUE(submit(other));
  (void)m;
}

TEST_F(Standby_Full_Disk_Test, new_submission_is_refused_whole)
{
  Standby_Manager* m = start();
  fill_disk();
  EXPECT_FALSE(submit(doc("sb-1")));
  EXPECT_TRUE(_log.contains(LM_ERROR, "Failed to save standby definition sb-1, errno=28"));
  EXPECT_EQ(find("sb-1"), nullptr);
  EXPECT_FALSE(fs::exists(path_of("sb-1")));
  expect_only({});

  // Nothing stayed claimed: with room the same definition goes in.
  free_disk();
  EXPECT_TRUE(submit(doc("sb-1")));
  EXPECT_TRUE(fs::exists(path_of("sb-1")));
  (void)m;
}

}  // namespace
