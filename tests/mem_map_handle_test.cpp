// The activity record's file and the mapped-file handle behind it.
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
// The three 16-byte ids start at 4, 20 and 36 and end at 52. Four bytes of padding then bring the
// 8-byte start_time to 56, and the last 4-byte field at 92 ends the record at 96.
static_assert(offsetof(Standby_Activity, version) == 0 && offsetof(Standby_Activity, id) == 4
                && offsetof(Standby_Activity, def_id) == 20 && offsetof(Standby_Activity, uid) == 36
                && offsetof(Standby_Activity, start_time) == 56 && offsetof(Standby_Activity, last_run_time) == 64
                && offsetof(Standby_Activity, type) == 72 && offsetof(Standby_Activity, state) == 76
                && offsetof(Standby_Activity, init_state) == 80 && offsetof(Standby_Activity, source) == 84
                && offsetof(Standby_Activity, target) == 88 && offsetof(Standby_Activity, progress) == 92,
              "record offsets");

// Reads the file through ordinary file calls, not through the mapping, so tests see what other
// readers of the file would. A file that cannot be opened gives an empty string.
std::string read_file(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The directory iterator's own descriptor is counted too. It is there in each call, so two counts
// can be compared although neither is exact.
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

// Gives each test a temporary root of its own and the directory beneath it where the records are
// expected.
class Mem_Map_Handle_Test : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(temp_root_.ok());
    root_ = temp_root_.path();
    // This is the configured prefix under the temporary root, with "standby" in the place of
    // $COMPONENT.
    act_dir_ = root_ + "/var/opt/marvane/orvest/standby/act";
  }

  Temp_Root temp_root_{"mem_map_handle_test"};
  std::string root_;
  std::string act_dir_;
};

TEST_F(Mem_Map_Handle_Test, new_file_is_4096_zero_bytes_holding_the_record_at_its_offsets)
{
  ::umask(022);
  Standby_Activity_Handle h;
  // The arguments are the id, create, close-on-exec and the mode. The directory does not exist
  // yet, so the open has to make it as well.
  ASSERT_EQ(h.open("sb-1", true, true, 0750), 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(std::string(h.filename()), act_dir_ + "/sb-1");

  std::string bytes = read_file(act_dir_ + "/sb-1");
  ASSERT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(bytes, std::string(4096, '\0'));

  struct stat st;
  ASSERT_EQ(::stat(act_dir_.c_str(), &st), 0);
  // The umask 022 takes away write permission for group and others, which 0750 does not grant, so
  // the directory keeps the full mode.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((act_dir_ + "/sb-1").c_str(), &st), 0);
  // The file gets the mode without its execute bits: 0750 & 0666 is 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  Standby_Activity* a = h.get();
  a->version = 1;
  // Each id gets its own run of values, from 0x10, 0x20 and 0x30, so swapped or overlapping fields
  // would show in the bytes.
  for (int i = 0; i < 16; ++i)
    {
      a->id[i] = static_cast<unsigned char>(0x10 + i);
      a->def_id[i] = static_cast<unsigned char>(0x20 + i);
      a->uid[i] = static_cast<unsigned char>(0x30 + i);
    }
  // The eight bytes all differ, so the file shows their order: the lowest, 0x08, belongs at offset
  // 56 and the highest, 0x01, at 63.
  a->start_time = 0x0102030405060708LL;
  a->last_run_time = 1700000000;
  a->state = JOB_STATE_SYNCING;
  a->init_state = STATE_ERROR;
  a->source = Role_Primary;
  a->target = Role_Standby;
  a->progress = 42;
  ASSERT_EQ(h.sync(), 0);

  // Stores land in the file itself (shared mapping), in native little-endian order.
  bytes = read_file(act_dir_ + "/sb-1");
  ASSERT_EQ(bytes.size(), 4096u);
  // The cast avoids negative values for bytes above 0x7f where char is signed.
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
  // The record takes 96 of the 4096 bytes, and the 4000 after it must stay zero.
  EXPECT_EQ(bytes.substr(96), std::string(4096 - 96, '\0'));

  // A second mapping of the same file sees the same record.
  Standby_Activity_Handle again;
  // The first handle is still open, so two mappings of the file exist at once. This open may not
  // create the file.
  ASSERT_EQ(again.open("sb-1", false, false, 0750), 0);
  EXPECT_EQ(again->progress, 42);
  EXPECT_EQ(again->source, Role_Primary);
}

TEST_F(Mem_Map_Handle_Test, open_forms)
{
  // One row per way of calling open(), with the file found beforehand and the outcome expected.
  // Fields that do not belong to the row's form are ignored.
  struct Case {
    const char* what;
    int form;              // 1: (id, create, cloexec), 2: + basename, 3: (id, flags), 4: + basename
    const char* basename;  // forms 2 and 4
    bool create;           // forms 1 and 2
    int flags;             // forms 3 and 4
    size_t existing;       // bytes of a file made before the open; (size_t)-1: none
    int rc;
    size_t mapped;         // size of the file afterwards (0: not looked at)
  };
  // A marker for no file at all, needed because 0 already means a file that exists and is empty.
  const size_t none = static_cast<size_t>(-1);
  // With create, a file of 100 bytes is extended to 4096. Without it, a file must already hold the
  // 96-byte record, so 0 and 10 bytes fail, while 8192 bytes are accepted and keep their size.
  const Case cases[] = {
    {"create", 1, nullptr, true, 0, none, 0, 4096},
    {"create with cloexec off", 1, nullptr, true, 0, none, 0, 4096},
    {"create in subdirectory", 2, "rec", true, 0, none, 0, 4096},
    {"flags create", 3, nullptr, false, O_RDWR | O_CREAT | O_CLOEXEC, none, 0, 4096},
    {"flags create in subdirectory", 4, "rec", false, O_RDWR | O_CREAT, none, 0, 4096},
    {"missing file without create", 1, nullptr, false, 0, none, -1, 0},
    {"missing file in subdirectory without create", 2, "rec", false, 0, none, -1, 0},
    {"missing file, flags without create", 3, nullptr, false, O_RDWR, none, -1, 0},
    {"existing file without create maps it whole", 1, nullptr, false, 0, 8192, 0, 8192},
    {"short file grows to 4096 with create", 1, nullptr, true, 0, 100, 0, 4096},
    {"empty file without create", 3, nullptr, false, O_RDWR, 0, -1, 0},
    {"file shorter than the record without create", 3, nullptr, false, O_RDWR, 10, -1, 0},
    {"read-only flags", 3, nullptr, false, O_RDONLY, 4096, 0, 4096},
    {"read-only flags in subdirectory", 4, "rec", false, O_RDONLY, 4096, 0, 4096},
  };
  int n = 0;
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.what);
      // A new id for each row keeps a file made by one case from being found by the next.
      std::string id = "sb-" + std::to_string(++n);
      // With a basename the id becomes a directory: the third case uses act/sb-3/rec, where the
      // first uses act/sb-1.
      std::string dir = c.basename ? act_dir_ + "/" + id : act_dir_;
      std::string path = dir + "/" + (c.basename ? c.basename : id);
      if (c.existing != none)
        {
          std::filesystem::create_directories(dir);
          std::ofstream(path, std::ios::binary) << std::string(c.existing, 'x');
        }
      Log_Capture log;
      Standby_Activity_Handle h;
      // No case expects -2, so a row whose form matches no branch fails the comparison below.
      int rc = -2;
      switch (c.form)
        {
        // Close-on-exec is turned off by the words "cloexec off" in the row's description, so
        // rewording that row changes what is tested.
        case 1: rc = h.open(id.c_str(), c.create, std::strstr(c.what, "cloexec off") == nullptr, 0750); break;
        case 2: rc = h.open(id.c_str(), c.basename, c.create, true, 0750); break;
        case 3: rc = h.open(id.c_str(), c.flags, 0750); break;
        case 4: rc = h.open(id.c_str(), c.basename, c.flags, 0750); break;
        }
      EXPECT_EQ(rc, c.rc);
      EXPECT_EQ(static_cast<bool>(h), c.rc == 0);
      EXPECT_EQ(h.get() != nullptr, c.rc == 0);
      if (c.rc == 0)
        {
          EXPECT_EQ(std::string(h.filename()), path);
          EXPECT_EQ(std::filesystem::file_size(path), c.mapped);
          if (c.existing != none && c.existing > 0)
            {
              // The old first byte is still there, so the open did not truncate the file. It is
              // only read, because some rows map the file read-only and a store would fault.
              EXPECT_EQ(reinterpret_cast<const char*>(h.get())[0], 'x');
            }
        }
      else
        {
          // One failure must log exactly one error, with the full path in it.
          EXPECT_EQ(log.count(LM_ERROR, "Failed to memory map " + path + ", errno="), 1u);
          // get() turns a failed mapping into null, but operator-> hands out the raw MAP_FAILED
          // value. Callers therefore have to test the handle or get() before they use the arrow.
          EXPECT_EQ(h.operator->(), MAP_FAILED);
        }
    }
}

// A record's constructor tells a new file from one that is there but
// damaged by what the open found before it mapped (and grew) the file.
TEST_F(Mem_Map_Handle_Test, open_tells_what_was_there_before_the_mapping)
{
  // Existence and size are expected as they were before the open, and the last field as the
  // mapping leaves them. A 10-byte file reports 10 and ends at 4096.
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
      // Both members start with values the case does not expect, so they pass only if open()
      // really fills them in.
      found.existed = !c.existed;
      found.size = -1;
      Standby_Activity_Handle h;
      ASSERT_EQ(h.open(id.c_str(), true, true, 0750, found), 0);
      EXPECT_EQ(found.existed, c.existed);
      EXPECT_EQ(found.size, c.size);
      EXPECT_EQ(std::filesystem::file_size(path), c.after);
      // Mapped at the record's size, the file's bytes in place.
      h->progress = 5;
      ASSERT_EQ(h.sync(), 0);
      // Offset 92 is the progress field. In the 10-byte file that offset lies past the old end, so
      // the store also proves the file was extended.
      EXPECT_EQ(read_file(path)[92], 5);
      if (c.existing > 0)
        {
          EXPECT_EQ(reinterpret_cast<const char*>(h.get())[0], 'x');
        }
    }

  // A failed open finds nothing.
  std::filesystem::create_directories(act_dir_ + "/a-directory");
  Log_Capture log;
  Standby_Activity_Handle::Found found;
  Standby_Activity_Handle h;
  // The directory has the name the record file would have, so it cannot be opened for writing and
  // the open fails.
  EXPECT_EQ(h.open("a-directory", true, true, 0750, found), -1);
  EXPECT_FALSE(found.existed);
  EXPECT_EQ(log.count(LM_ERROR, "Failed to memory map " + act_dir_ + "/a-directory, errno="), 1u);
}

TEST_F(Mem_Map_Handle_Test, descriptor_is_closed_once_the_file_is_mapped)
{
  // Counted before the first open, so that one descriptor kept per handle would raise the later
  // count by 20.
  size_t before = open_descriptors();
  // The handles are held by pointer, so a growing vector moves the pointers and leaves the handles
  // where they are.
  std::vector<std::unique_ptr<Standby_Activity_Handle>> handles;
  for (int i = 0; i < 20; ++i)
    {
      handles.emplace_back(new Standby_Activity_Handle);
      ASSERT_EQ(handles.back()->open(("sb-" + std::to_string(i)).c_str(), true, true, 0750), 0);
    }
  EXPECT_EQ(open_descriptors(), before);
  // The mapping keeps working without its descriptor.
  handles[3]->get()->progress = 7;
  EXPECT_EQ(handles[3]->sync(), 0);
  EXPECT_EQ(read_file(act_dir_ + "/sb-3")[92], 7);
}

// An id or basename must be a single path component. Null and empty names are reported as
// emergencies, while dots and slashes are refused without a log entry of the kinds checked here.
TEST_F(Mem_Map_Handle_Test, names_that_are_not_plain_file_names_are_refused_without_touching_the_file_system)
{
  struct Case {
    const char* id;
    const char* basename;  // "-": the forms without a basename
    const char* emergency; // expected emergency text, or null
  };
  const Case cases[] = {
    {nullptr, "-", "id is NULL or \"\""},
    {"", "-", "id is NULL or \"\""},
    {".", "-", nullptr},
    {"..", "-", nullptr},
    {"a/b", "-", nullptr},
    {"/etc", "-", nullptr},
    {"../x", "-", nullptr},
    {nullptr, "rec", "id is NULL or \"\""},
    {"", "rec", "id is NULL or \"\""},
    {"..", "rec", nullptr},
    {"sb", nullptr, "basename is NULL or \"\""},
    {"sb", "", "basename is NULL or \"\""},
    {"sb", ".", nullptr},
    {"sb", "..", nullptr},
    {"sb", "x/y", nullptr},
  };
  for (const Case& c : cases)
    {
      // The null names need a substitute here, since a std::string must not be built from a null
      // pointer.
      SCOPED_TRACE(std::string(c.id ? c.id : "(null)") + " / " + (c.basename ? c.basename : "(null)"));
      // A null basename is itself a case for the forms that take one. Only "-" selects the forms
      // without it.
      bool sub = c.basename == nullptr || std::strcmp(c.basename, "-") != 0;
      // Each name goes through the boolean form and the flags form. Both ask for creation, so a
      // name that slipped through would leave something on disk.
      for (int flags_form = 0; flags_form < 2; ++flags_form)
        {
          Log_Capture log;
          Standby_Activity_Handle h;
          int rc;
          if (!sub)
            rc = flags_form ? h.open(c.id, O_RDWR | O_CREAT, 0750) : h.open(c.id, true, true, 0750);
          else
            rc = flags_form ? h.open(c.id, c.basename, O_RDWR | O_CREAT, 0750)
                            : h.open(c.id, c.basename, true, true, 0750);
          EXPECT_EQ(rc, -1);
          EXPECT_FALSE(h);
          EXPECT_EQ(h.get(), nullptr);
          if (c.emergency)
            {
              EXPECT_TRUE(log.contains(LM_EMERGENCY, std::string("Unexpected error in ")));
              EXPECT_TRUE(log.contains(LM_EMERGENCY, std::string(c.emergency) + ":\n"));
            }
          else
            {
              // The empty text matches any message, so this says that nothing was logged at
              // emergency level.
              EXPECT_FALSE(log.contains(LM_EMERGENCY, ""));
              EXPECT_EQ(log.count(LM_ERROR, "Failed to memory map"), 0u);
            }
        }
    }
  // Not even the record directory was made.
  EXPECT_TRUE(std::filesystem::is_empty(root_));
}

TEST_F(Mem_Map_Handle_Test, close_sync_and_remove)
{
  Standby_Activity_Handle h;
  // A handle that was never opened has nothing to sync or remove and says so with -1, while
  // closing it succeeds.
  EXPECT_EQ(h.sync(), -1);
  EXPECT_EQ(h.remove(), -1);
  EXPECT_EQ(h.close(), 0);

  ASSERT_EQ(h.open("sb", true, true, 0750), 0);
  h->state = JOB_STATE_IDLE;
  EXPECT_EQ(h.sync(), 0);
  EXPECT_EQ(h.close(), 0);
  EXPECT_FALSE(h);
  EXPECT_EQ(h.get(), nullptr);
  EXPECT_EQ(h.sync(), -1);
  EXPECT_EQ(h.remove(), -1);  // nothing mapped: the file is not touched
  ASSERT_TRUE(std::filesystem::exists(act_dir_ + "/sb"));

  // Reopened, the record is still there; then removed for good.
  ASSERT_EQ(h.open("sb", false, true, 0750), 0);
  // The value was stored before the close, so it must have come back from the file.
  EXPECT_EQ(h->state, JOB_STATE_IDLE);
  // Removing takes away both the mapping and the file, so the handle is empty afterwards and a
  // second remove fails.
  EXPECT_EQ(h.remove(), 0);
  EXPECT_FALSE(h);
  EXPECT_EQ(h.get(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(act_dir_ + "/sb"));
  EXPECT_EQ(h.remove(), -1);

  // The destructor unmaps and leaves the file.
  {
    Standby_Activity_Handle d;
    ASSERT_EQ(d.open("kept", true, true, 0750), 0);
  }
  EXPECT_EQ(std::filesystem::file_size(act_dir_ + "/kept"), 4096u);

  // Opening again on a mapped handle replaces the mapping.
  ASSERT_EQ(h.open("kept", true, true, 0750), 0);
  // No close is needed in between. The handle now answers for the second file.
  ASSERT_EQ(h.open("other", true, true, 0750), 0);
  EXPECT_EQ(std::string(h.filename()), act_dir_ + "/other");
}

TEST_F(Mem_Map_Handle_Test, ten_thousand_records_fit_under_a_descriptor_limit_of_1024)
{
  // The limit is lowered in a child process, because it applies to the whole process and would
  // stay in force for later tests.
  pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0)
    {
      // Soft and hard limit are set together. 10000 handles can stay open under 1024 only if none
      // keeps a descriptor.
      struct rlimit lim = {1024, 1024};
      // The child leaves through _exit with a code for each failure: 2 for the limit, 3 for an
      // open, 4 for a wrong value. A normal return would run the fixture's clean-up and the rest
      // of the test program a second time.
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
        ::_exit(2);
      const int n = 10000;
      std::vector<std::unique_ptr<Standby_Activity_Handle>> handles;
      handles.reserve(n);
      for (int i = 0; i < n; ++i)
        {
          handles.emplace_back(new Standby_Activity_Handle);
          if (handles.back()->open(("sb-" + std::to_string(i)).c_str(), true, true, 0750) != 0)
            ::_exit(3);
          handles.back()->get()->progress = i % 100;
        }
      // The values are checked in a second pass, when the 10000 mappings exist at the same time.
      for (int i = 0; i < n; ++i)
        if (handles[i]->get()->progress != i % 100)
          ::_exit(4);
      ::_exit(0);
    }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only if the child exited by itself and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's store is visible from the parent through the file: 9999 % 100 is 99, small enough
  // to fit in the single byte read.
  EXPECT_EQ(read_file(act_dir_ + "/sb-9999")[92], 99);
}

TEST(Role_Desc, names_and_out_of_range_values)
{
  const char* names[] = {"None", "Primary", "Standby", "Error", "Offline"};
  // The role values index both tables directly, so a role added or moved in the enum needs its
  // text at the same position.
  for (int r = Role_None; r <= Role_Offline; ++r)
    {
      EXPECT_STREQ(ROLE_DESC[r], names[r]);
      EXPECT_STREQ(role_desc(r), names[r]);
    }
  EXPECT_STREQ(role_desc(-1), "Unknown");
  // With five names the last index is 4, so 5 is the first value past the end. role_desc() checks
  // the range, which indexing ROLE_DESC does not.
  EXPECT_STREQ(role_desc(5), "Unknown");
  EXPECT_STREQ(Standby_Activity_Path_Conf::prefix, "/var/opt/marvane/orvest/$COMPONENT/act");
}

}  // namespace
