// Every way a sync of the SQLite plug-in can fail ends the action as a
// failure with a log line that names the cause, and leaves both files (and
// their directory) exactly as they were.

#include "tests/support/sqlite_fixture.h"

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>

namespace {

// Root writes anywhere; without these capabilities the calling thread (and
// the threads it starts, such as the action and hook threads of an action
// it requests) obeys file permissions like anyone else.
class Without_File_Override {
public:
  Without_File_Override()
  {
    _ok = ::syscall(SYS_capget, &_header, _saved) == 0;
    __user_cap_data_struct reduced[2] = {_saved[0], _saved[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    _ok = _ok && ::syscall(SYS_capset, &_header, reduced) == 0;
  }
  Without_File_Override(const Without_File_Override&) = delete;
  Without_File_Override& operator=(const Without_File_Override&) = delete;
  ~Without_File_Override() { ::syscall(SYS_capset, &_header, _saved); }
  bool ok() const { return _ok; }

private:
  __user_cap_header_struct _header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct _saved[2] = {};
  bool _ok;
};

class Sqlite_Failures_Test;

struct Failure_Case {
  const char* name;
  // Brings the files into the failing condition; false skips the case.
  std::function<bool(Sqlite_Failures_Test&)> setup;
  // Undoes what setup holds (locks, limits), after the action ended.
  std::function<void(Sqlite_Failures_Test&)> cleanup;
  const char* log;   // in the failure line, after the paths are filled in
};

class Sqlite_Failures_Test : public Sqlite_Fixture, public ::testing::WithParamInterface<Failure_Case> {
public:
  // For the cases' functions.
  using Sqlite_Fixture::primary;
  using Sqlite_Fixture::standby;
  using Sqlite_Fixture::_data;

  void TearDown() override
  {
    close_holder();
    Sqlite_Fixture::TearDown();
  }

  // A connection of "another application" that holds a lock.
  bool hold(const std::string& path, const char* statements)
  {
    close_holder();
    return sqlite3_open(path.c_str(), &_holder) == SQLITE_OK &&
           sqlite3_exec(_holder, statements, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  void close_holder()
  {
    if (_holder != nullptr)
      sqlite3_close_v2(_holder);
    _holder = nullptr;
  }

  // Files grow no larger than this while it is set (a full disk, as seen
  // by the one writing).
  void limit_file_size(rlim_t bytes)
  {
    ::getrlimit(RLIMIT_FSIZE, &_saved_limit);
    _saved_xfsz = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit l = {bytes, _saved_limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  void unlimit_file_size()
  {
    ::setrlimit(RLIMIT_FSIZE, &_saved_limit);
    std::signal(SIGXFSZ, _saved_xfsz);
  }

  std::map<std::string, std::string> snapshot() const
  {
    std::map<std::string, std::string> files;
    for (const std::string& name : listing(_data))
      files[name] = content(_data + "/" + name);
    return files;
  }

  std::string fill(std::string text) const
  {
    for (const auto& r : {std::make_pair(std::string("$PRIMARY"), primary()),
                          std::make_pair(std::string("$STANDBY"), standby()),
                          std::make_pair(std::string("$DATA"), _data)})
      for (size_t at; (at = text.find(r.first)) != std::string::npos;)
        text.replace(at, r.first.size(), r.second);
    return text;
  }

  sqlite3* _holder = nullptr;
  std::unique_ptr<Without_File_Override> _no_override;
  struct rlimit _saved_limit = {};
  void (*_saved_xfsz)(int) = SIG_DFL;
};

TEST_P(Sqlite_Failures_Test, SyncFailsAndLeavesBothFilesAsTheyWere)
{
  const Failure_Case& c = GetParam();
  // Rollback-journal mode: reading the primary then leaves nothing beside
  // it, so the whole directory can be compared.
  ASSERT_TRUE(make_primary(primary(), 1000, false));
  ASSERT_TRUE(start());
  ASSERT_EQ(JOB_STATE_COMPLETED, submit(doc("s1")));
  ASSERT_TRUE(add_rows(primary(), 10));   // so that a sync would change the standby

  if (!c.setup(*this))
    {
      c.cleanup(*this);
      GTEST_SKIP() << c.name << ": cannot be set up here";
    }
  std::map<std::string, std::string> before = snapshot();
  _log.clear();
  bool requested = Standby_Manager::instance()->sync_standby("s1");
  Job_State end = requested ? finished() : JOB_STATE_NONE;
  std::map<std::string, std::string> after = snapshot();
  c.cleanup(*this);

  EXPECT_TRUE(requested);
  EXPECT_EQ(JOB_STATE_ERROR, end);
  EXPECT_TRUE(_log.contains(LM_ERROR, "Standby s1: sync failed: ")) << c.name;
  EXPECT_TRUE(_log.contains(LM_ERROR, fill(c.log))) << c.name << ": expected \"" << fill(c.log) << "\"";
  EXPECT_TRUE(before == after) << c.name << ": the files changed";
  EXPECT_EQ("Primary/Standby", roles("s1"));
  EXPECT_EQ("error", info("s1")["state"]);
}

// A b-tree page of the primary overwritten: the backup copies pages as they
// are, the check of the copy finds the damage.
bool damage_a_page(const std::string& path)
{
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f)
    return false;
  f.seekp(9 * 4096 + 100);
  std::string junk(3000, '\x5a');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  return static_cast<bool>(f);
}

const Failure_Case CASES[] = {
  {"missing primary", [](Sqlite_Failures_Test& t) { return ::unlink(t.primary().c_str()) == 0; },
   [](Sqlite_Failures_Test&) {}, "cannot read primary $PRIMARY: unable to open database file"},
  {"primary is not a database",
   [](Sqlite_Failures_Test& t) {
     std::ofstream(t.primary(), std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
     return true;
   },
   [](Sqlite_Failures_Test&) {}, "cannot read primary $PRIMARY: file is not a database"},
  {"primary with a damaged page", [](Sqlite_Failures_Test& t) { return damage_a_page(t.primary()); },
   [](Sqlite_Failures_Test&) {}, "the copy of $PRIMARY is not sound: "},
  {"primary locked by another application",
   [](Sqlite_Failures_Test& t) { return t.hold(t.primary(), "BEGIN EXCLUSIVE"); },
   [](Sqlite_Failures_Test& t) { t.close_holder(); }, "cannot read primary $PRIMARY: database is locked"},
  {"standby being written by another application",
   [](Sqlite_Failures_Test& t) { return t.hold(t.standby(), "BEGIN; INSERT INTO t(v) VALUES('other');"); },
   [](Sqlite_Failures_Test& t) { t.close_holder(); },
   "standby $STANDBY is in use or was not closed cleanly ($STANDBY-journal is not empty)"},
  {"disk full",
   [](Sqlite_Failures_Test& t) {
     t.limit_file_size(64 * 1024);
     return true;
   },
   [](Sqlite_Failures_Test& t) { t.unlimit_file_size(); }, "cannot copy $PRIMARY to $STANDBY: "},
  {"standby directory not writable",
   [](Sqlite_Failures_Test& t) {
     t._no_override.reset(new Without_File_Override);
     return t._no_override->ok() && ::chmod(t._data.c_str(), 0555) == 0;
   },
   [](Sqlite_Failures_Test& t) {
     ::chmod(t._data.c_str(), 0755);
     t._no_override.reset();
   },
   "cannot create a temporary copy in $DATA: Permission denied"},
};

INSTANTIATE_TEST_SUITE_P(Causes, Sqlite_Failures_Test, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Failure_Case>& param) {
                           std::string n = param.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch)))
                               ch = '_';
                           return n;
                         });

} // namespace
