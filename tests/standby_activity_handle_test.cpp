// The activity record's file and the handle that reads it and writes it
// through.
#include "contracts/host_settings.h"
#include "runtime/log_capture.h"
#include "standby/standby_activity_handle.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// The layout is a file format: it must hold wherever the header is used.
static_assert(sizeof(Standby_Activity) == 96, "record size");
static_assert(offsetof(Standby_Activity, version) == 0 && offsetof(Standby_Activity, id) == 4
                && offsetof(Standby_Activity, def_id) == 20 && offsetof(Standby_Activity, uid) == 36
                && offsetof(Standby_Activity, start_time) == 56 && offsetof(Standby_Activity, last_run_time) == 64
                && offsetof(Standby_Activity, type) == 72 && offsetof(Standby_Activity, state) == 76
                && offsetof(Standby_Activity, init_state) == 80 && offsetof(Standby_Activity, source) == 84
                && offsetof(Standby_Activity, target) == 88 && offsetof(Standby_Activity, progress) == 92,
              "record offsets");

std::string read_file(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t lines_of(const char* path)
{
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    ++n;
  return n;
}

size_t open_descriptors()
{
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    {
      (void)e;
      ++n;
    }
  return n;
}

class Activity_Handle_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(temp_root_.ok());
    root_ = temp_root_.path();
    act_dir_ = root_ + "/var/opt/marvane/orvest/standby/act";
  }

  Temp_Root temp_root_{"activity_handle_test"};
  std::string root_;
  std::string act_dir_;
};

TEST_F(Activity_Handle_Test, new_file_is_4096_zero_bytes_holding_the_record_at_its_offsets)
{
  ::umask(022);
  Standby_Activity_Handle h;
  ASSERT_EQ(h.open("sb-1", true, 0750), 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(std::string(h.filename()), act_dir_ + "/sb-1");

  std::string bytes = read_file(act_dir_ + "/sb-1");
  ASSERT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(bytes, std::string(4096, '\0'));

  struct stat st;
  ASSERT_EQ(::stat(act_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((act_dir_ + "/sb-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The opener's plain stores, written in one go.
  Standby_Activity* a = h.get();
  a->version = 1;
  for (int i = 0; i < 16; ++i)
    {
      a->id[i] = static_cast<unsigned char>(0x10 + i);
      a->def_id[i] = static_cast<unsigned char>(0x20 + i);
      a->uid[i] = static_cast<unsigned char>(0x30 + i);
    }
  a->start_time = 0x0102030405060708LL;
  a->last_run_time = 1700000000;
  a->state = JOB_STATE_SYNCING;
  a->init_state = STATE_ERROR;
  a->source = Role_Primary;
  a->target = Role_Standby;
  a->progress = 42;
  ASSERT_EQ(h.store(true), 0);

  // In the file, in native little-endian order.
  bytes = read_file(act_dir_ + "/sb-1");
  ASSERT_EQ(bytes.size(), 4096u);
  auto u8 = [&](size_t off) { return static_cast<unsigned char>(bytes[off]); };
  EXPECT_EQ(u8(0), 1);
  for (size_t i = 0; i < 16; ++i)
    {
      EXPECT_EQ(u8(4 + i), 0x10 + i);
      EXPECT_EQ(u8(20 + i), 0x20 + i);
      EXPECT_EQ(u8(36 + i), 0x30 + i);
    }
  EXPECT_EQ(bytes.substr(52, 4), std::string(4, '\0'));  // padding
  EXPECT_EQ(u8(56), 0x08);
  EXPECT_EQ(u8(63), 0x01);
  EXPECT_EQ(u8(72), 0);             // type: never written
  EXPECT_EQ(u8(76), JOB_STATE_SYNCING);
  EXPECT_EQ(u8(80), STATE_ERROR);
  EXPECT_EQ(u8(84), Role_Primary);
  EXPECT_EQ(u8(88), Role_Standby);
  EXPECT_EQ(u8(92), 42);
  EXPECT_EQ(bytes.substr(96), std::string(4096 - 96, '\0'));

  // A second handle on the same file reads the same record.
  Standby_Activity_Handle again;
  ASSERT_EQ(again.open("sb-1", false, 0750), 0);
  EXPECT_EQ(again->progress, 42);
  EXPECT_EQ(again->source, Role_Primary);
}

// Every record_store reaches the file before it returns, without a sync:
// a reader of the file sees each value as it is stored.
TEST_F(Activity_Handle_Test, every_store_is_in_the_file_when_it_returns)
{
  Standby_Activity_Handle h;
  ASSERT_EQ(h.open("live", true, 0750), 0);
  ASSERT_EQ(h.store(false), 0);
  const std::string path = act_dir_ + "/live";
  auto at = [&](size_t off, size_t n) { return read_file(path).substr(off, n); };
  auto bytes_of = [](const void* v, size_t n) { return std::string(static_cast<const char*>(v), n); };

  record_store(h->progress, ACE_INT32(17));
  ACE_INT32 p = 17;
  EXPECT_EQ(at(92, 4), bytes_of(&p, 4));
  record_store(h->source, Role_Standby);
  record_store(h->target, Role_Primary);
  Role s = Role_Standby, t = Role_Primary;
  EXPECT_EQ(at(84, 4), bytes_of(&s, 4));
  EXPECT_EQ(at(88, 4), bytes_of(&t, 4));
  time_t now = 1767225600;
  record_store(h->start_time, now);
  EXPECT_EQ(at(56, 8), bytes_of(&now, 8));
  record_store(h->state, JOB_STATE_COMPLETED);
  Job_State js = JOB_STATE_COMPLETED;
  EXPECT_EQ(at(76, 4), bytes_of(&js, 4));
  EXPECT_EQ(read_file(path).size(), 4096u);

  // A store into a copy of the record is no store into the file.
  Standby_Activity copy = *h.get();
  record_store(copy.progress, ACE_INT32(99));
  EXPECT_EQ(at(92, 4), bytes_of(&p, 4));

  // A plain store the owner never wrote goes to the file when the record is let go.
  h->progress = 55;
  EXPECT_EQ(at(92, 4), bytes_of(&p, 4));
  EXPECT_EQ(h.close(), 0);
  ACE_INT32 later = 55;
  EXPECT_EQ(at(92, 4), bytes_of(&later, 4));

  // After close, stores go nowhere.
  Standby_Activity_Handle again;
  ASSERT_EQ(again.open("live", false, 0750), 0);
  EXPECT_EQ(again->progress, 55);
  EXPECT_EQ(again->start_time, now);
}

TEST_F(Activity_Handle_Test, open_forms)
{
  struct Case {
    const char* what;
    bool create;
    size_t existing;       // bytes of a file made before the open; (size_t)-1: none
    int rc;
    size_t after;          // size of the file afterwards (0: not looked at)
    const char* error;     // the line of a failed open, after the path
  };
  const size_t none = static_cast<size_t>(-1);
  const Case cases[] = {
    {"create", true, none, 0, 4096, nullptr},
    {"missing file without create", false, none, -1, 0, "Failed to open "},
    {"existing longer file without create", false, 8192, 0, 8192, nullptr},
    {"short file grows to 4096 with create", true, 100, 0, 4096, nullptr},
    {"empty file without create", false, 0, -1, 0, "Failed to read "},
    {"file shorter than the record without create", false, 10, -1, 0, "Failed to read "},
  };
  int n = 0;
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.what);
      std::string id = "sb-" + std::to_string(++n);
      std::string path = act_dir_ + "/" + id;
      if (c.existing != none)
        {
          std::filesystem::create_directories(act_dir_);
          std::ofstream(path, std::ios::binary) << std::string(c.existing, 'x');
        }
      Log_Capture log;
      Standby_Activity_Handle h;
      EXPECT_EQ(h.open(id.c_str(), c.create, 0750), c.rc);
      EXPECT_EQ(static_cast<bool>(h), c.rc == 0);
      EXPECT_EQ(h.get() != nullptr, c.rc == 0);
      if (c.rc == 0)
        {
          EXPECT_EQ(std::string(h.filename()), path);
          EXPECT_EQ(std::filesystem::file_size(path), c.after);
          if (c.existing != none && c.existing > 0)
            {
              EXPECT_EQ(reinterpret_cast<const char*>(h.get())[0], 'x');
            }
        }
      else
        {
          EXPECT_EQ(log.count(LM_ERROR, std::string(c.error) + path), 1u);
        }
    }
}

// A record's constructor tells a new file from one that is there but
// damaged by what the open found before it grew the file.
TEST_F(Activity_Handle_Test, open_tells_what_was_there_before)
{
  struct Case {
    const char* what;
    long long existing;   // bytes of a file made before; -1: none
    bool existed;
    long long size;
    size_t after;         // the file's size afterwards
  };
  const Case cases[] = {
    {"no file", -1, false, 0, 4096},
    {"a record", 4096, true, 4096, 4096},
    {"an empty file", 0, true, 0, 4096},
    {"a file shorter than the record", 10, true, 10, 4096},
    {"a short file", 100, true, 100, 4096},
    {"a longer file", 8192, true, 8192, 8192},
  };
  int n = 0;
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.what);
      const std::string id = "found-" + std::to_string(++n);
      const std::string path = act_dir_ + "/" + id;
      if (c.existing >= 0)
        {
          std::filesystem::create_directories(act_dir_);
          std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(c.existing), 'x');
        }
      Standby_Activity_Handle::Found found;
      found.existed = !c.existed;
      found.size = -1;
      Standby_Activity_Handle h;
      ASSERT_EQ(h.open(id.c_str(), true, 0750, found), 0);
      EXPECT_EQ(found.existed, c.existed);
      EXPECT_EQ(found.size, c.size);
      EXPECT_EQ(std::filesystem::file_size(path), c.after);
      // The file's bytes read as far as they go, the rest zero.
      if (c.existing > 0)
        {
          EXPECT_EQ(reinterpret_cast<const char*>(h.get())[0], 'x');
        }
      if (c.existing >= 0 && c.existing < 96)
        {
          EXPECT_EQ(reinterpret_cast<const char*>(h.get())[95], '\0');
        }
      record_store(h->progress, ACE_INT32(5));
      ASSERT_EQ(h.sync(), 0);
      EXPECT_EQ(read_file(path)[92], 5);
    }
}

// The file must be the daemon's own: nothing that a link or another user
// put in its place is read or written. The line names the path.
TEST_F(Activity_Handle_Test, files_that_are_not_the_daemons_own_are_refused)
{
  std::filesystem::create_directories(act_dir_);
  const std::string outside = root_ + "/outside";
  std::ofstream(outside, std::ios::binary) << std::string(4096, 'o');
  struct Case {
    const char* id;
    const char* line;      // after "Refused the record <path>: "
  };
  std::filesystem::create_symlink(outside, act_dir_ + "/a-symlink");
  std::filesystem::create_symlink(root_ + "/nowhere", act_dir_ + "/a-dangling-symlink");
  std::filesystem::create_hard_link(outside, act_dir_ + "/a-hard-link");
  ASSERT_EQ(::mkfifo((act_dir_ + "/a-fifo").c_str(), 0640), 0);
  std::vector<Case> cases = {
    {"a-symlink", "it is a symbolic link"},
    {"a-dangling-symlink", "it is a symbolic link"},
    {"a-hard-link", "it has 2 links, not one"},
    {"a-fifo", "not a regular file"},
  };
  if (::geteuid() == 0)
    {
      std::ofstream(act_dir_ + "/not-ours", std::ios::binary) << std::string(4096, '\0');
      ASSERT_EQ(::chown((act_dir_ + "/not-ours").c_str(), 65534, 65534), 0);
      cases.push_back({"not-ours", "owned by user 65534, not the daemon's user 0"});
    }
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.id);
      for (bool create : {true, false})
        {
          Log_Capture log;
          Standby_Activity_Handle::Found found;
          Standby_Activity_Handle h;
          EXPECT_EQ(h.open(c.id, create, 0750, found), -1);
          EXPECT_FALSE(h);
          EXPECT_EQ(log.count(LM_ERROR, "Refused the record " + act_dir_ + "/" + c.id + ": " + c.line), 1u);
        }
    }
  // Nothing was written through any of them, nothing made where the dangling one points.
  EXPECT_EQ(read_file(outside), std::string(4096, 'o'));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/nowhere"));
}

// A record whose file is deleted is not written again: not when the
// standby stores into it later, nor into a file made at its path since (the
// standby was removed and submitted again meanwhile).
TEST_F(Activity_Handle_Test, a_deleted_record_is_not_written_again)
{
  Standby_Activity_Handle h;
  ASSERT_EQ(h.open("deleted", true, 0750), 0);
  ASSERT_EQ(h.store(false), 0);
  const std::string path = act_dir_ + "/deleted";
  ASSERT_EQ(h.unlink(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  std::ofstream(path, std::ios::binary) << std::string(4096, '\0');
  Log_Capture log;
  record_store(h->progress, ACE_INT32(4));
  EXPECT_EQ(h->progress, 4);
  EXPECT_EQ(h.sync(), -1);
  EXPECT_EQ(h.close(), 0);
  EXPECT_EQ(read_file(path), std::string(4096, '\0'));
  EXPECT_EQ(log.count(LM_ERROR, ""), 0u);
}

// A file deleted behind the standby's back: a plain store goes nowhere,
// quietly (as a store into the pages of a deleted file did), a flush says it
// failed.
TEST_F(Activity_Handle_Test, a_record_deleted_by_someone_else)
{
  Standby_Activity_Handle h;
  ASSERT_EQ(h.open("gone", true, 0750), 0);
  ASSERT_EQ(h.store(false), 0);
  const std::string path = act_dir_ + "/gone";
  ASSERT_EQ(::unlink(path.c_str()), 0);
  Log_Capture log;
  record_store(h->progress, ACE_INT32(3));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(log.count(LM_ERROR, ""), 0u);
  EXPECT_EQ(h.sync(), -1);
  EXPECT_EQ(log.count(LM_ERROR, "Failed to open " + path + ", errno=2"), 1u);
}

TEST_F(Activity_Handle_Test, no_descriptor_and_no_mapping_is_kept_per_record)
{
  const size_t descriptors = open_descriptors();
  const size_t mappings = lines_of("/proc/self/maps");
  std::vector<std::unique_ptr<Standby_Activity_Handle>> handles;
  for (int i = 0; i < 200; ++i)
    {
      handles.emplace_back(new Standby_Activity_Handle);
      ASSERT_EQ(handles.back()->open(("sb-" + std::to_string(i)).c_str(), true, 0750), 0);
      ASSERT_EQ(handles.back()->store(false), 0);
    }
  EXPECT_EQ(open_descriptors(), descriptors);
  // Heap growth may add a mapping or two, never one per record.
  EXPECT_LT(lines_of("/proc/self/maps"), mappings + 20);
  record_store(handles[3]->get()->progress, ACE_INT32(7));
  EXPECT_EQ(read_file(act_dir_ + "/sb-3")[92], 7);
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(Activity_Handle_Test, names_that_are_not_plain_file_names_are_refused_without_touching_the_file_system)
{
  struct Case {
    const char* id;
    bool emergency;        // the null and empty ids: an emergency line
  };
  const Case cases[] = {
    {nullptr, true}, {"", true}, {".", false}, {"..", false}, {"a/b", false}, {"/etc", false}, {"../x", false},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.id ? c.id : "(null)");
      Log_Capture log;
      Standby_Activity_Handle h;
      EXPECT_EQ(h.open(c.id, true, 0750), -1);
      EXPECT_FALSE(h);
      EXPECT_EQ(h.get(), nullptr);
      if (c.emergency)
        {
          EXPECT_TRUE(log.contains(LM_EMERGENCY, std::string("Unexpected error in ")));
          EXPECT_TRUE(log.contains(LM_EMERGENCY, std::string("id is NULL or \"\":\n")));
        }
      else
        {
          EXPECT_FALSE(log.contains(LM_EMERGENCY, ""));
          EXPECT_EQ(log.count(LM_ERROR, std::string("Refused the record \"") + c.id + "\": not a plain file name"),
                    1u);
        }
    }
  // Not even the record directory was made.
  EXPECT_TRUE(std::filesystem::is_empty(root_));
}

TEST_F(Activity_Handle_Test, close_and_sync)
{
  Standby_Activity_Handle h;
  EXPECT_EQ(h.sync(), -1);
  EXPECT_EQ(h.store(false), -1);
  EXPECT_EQ(h.close(), 0);

  ASSERT_EQ(h.open("sb", true, 0750), 0);
  record_store(h->state, JOB_STATE_IDLE);
  EXPECT_EQ(h.sync(), 0);
  EXPECT_EQ(h.close(), 0);
  EXPECT_FALSE(h);
  EXPECT_EQ(h.get(), nullptr);
  EXPECT_EQ(h.sync(), -1);
  ASSERT_TRUE(std::filesystem::exists(act_dir_ + "/sb"));

  // Reopened, the record is still there.
  ASSERT_EQ(h.open("sb", false, 0750), 0);
  EXPECT_EQ(h->state, JOB_STATE_IDLE);

  // The destructor leaves the file.
  {
    Standby_Activity_Handle d;
    ASSERT_EQ(d.open("kept", true, 0750), 0);
  }
  EXPECT_EQ(std::filesystem::file_size(act_dir_ + "/kept"), 4096u);

  // Opening again on an open handle replaces the record.
  ASSERT_EQ(h.open("kept", true, 0750), 0);
  ASSERT_EQ(h.open("other", true, 0750), 0);
  EXPECT_EQ(std::string(h.filename()), act_dir_ + "/other");
}

TEST_F(Activity_Handle_Test, ten_thousand_records_fit_under_a_descriptor_limit_of_1024)
{
  pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0)
    {
      struct rlimit lim = {1024, 1024};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
        ::_exit(2);
      const int n = 10000;
      std::vector<std::unique_ptr<Standby_Activity_Handle>> handles;
      handles.reserve(n);
      for (int i = 0; i < n; ++i)
        {
          handles.emplace_back(new Standby_Activity_Handle);
          if (handles.back()->open(("sb-" + std::to_string(i)).c_str(), true, 0750) != 0)
            ::_exit(3);
          handles.back()->get()->progress = i % 100;
          if (handles.back()->store(false) != 0)
            ::_exit(5);
        }
      for (int i = 0; i < n; ++i)
        if (handles[i]->get()->progress != i % 100)
          ::_exit(4);
      ::_exit(0);
    }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(act_dir_ + "/sb-9999")[92], 99);
}

TEST(Role_Desc, names_and_out_of_range_values)
{
  const char* names[] = {"None", "Primary", "Standby", "Error", "Offline"};
  for (int r = Role_None; r <= Role_Offline; ++r)
    {
      EXPECT_STREQ(ROLE_DESC[r], names[r]);
      EXPECT_STREQ(role_desc(r), names[r]);
    }
  EXPECT_STREQ(role_desc(-1), "Unknown");
  EXPECT_STREQ(role_desc(5), "Unknown");
  EXPECT_STREQ(Standby_Activity_Path_Conf::prefix, "/var/opt/marvane/orvest/$COMPONENT/act");
}

}  // namespace
