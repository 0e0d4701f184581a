// The MariaDB plug-in's own files under the daemon's root: its copy record
// and its tool group files are used only when they are the daemon's own
// (no link, one name, its user). A planted link must neither be written
// through nor name a process group for the next start to kill.
#include "plugins/mariadb/mariadb_copy_record.h"
#include "plugins/mariadb/mariadb_tool.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace {

std::string read_text(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

Mariadb_Copy_Record::Copy a_copy(const std::string& dir)
{
  Mariadb_Copy_Record::Copy c;
  c.status = Mariadb_Copy_Record::COMPLETE;
  c.data_dir = dir;
  c.option_file = dir + ".cnf";
  c.server_id = 2;
  c.marker = "standby r1 copy 1";
  return c;
}

TEST(Mariadb_State_Files_Test, TheCopyRecordIsNeverReadOrWrittenThroughALink)
{
  Temp_Root root("maria_state");
  Mariadb_Copy_Record record("r1");
  std::string why;
  ASSERT_TRUE(record.store(a_copy("/srv/mysql/b"), why)) << why;
  const std::string outside = root.path() + "/outside";
  ASSERT_TRUE(static_cast<bool>(std::ofstream(outside) << "not the plug-in's\n"));

  struct Case {
    const char* what;
    std::function<int()> plant;   // 0 when planted
    const char* refusal;
  };
  const std::string tmp = record.path() + ".tmp";
  const Case writes[] = {
    {"the temporary file hard-linked to a file outside", [&] { return link(outside.c_str(), tmp.c_str()); },
     "has 2 links"},
    {"the temporary file a symbolic link", [&] { return symlink(outside.c_str(), tmp.c_str()); },
     "is a symbolic link"},
  };
  for (const Case& c : writes)
    {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(c.plant(), 0);
      why.clear();
      EXPECT_FALSE(record.store(a_copy("/srv/mysql/other"), why));
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
      EXPECT_EQ(read_text(outside), "not the plug-in's\n") << "written through the link";
      Mariadb_Copy_Record::Copy back;
      ASSERT_TRUE(record.load(back, why)) << why;
      EXPECT_EQ(back.data_dir, "/srv/mysql/b") << "the record was replaced";
      ASSERT_EQ(unlink(tmp.c_str()), 0);
    }

  // A record that another name also reaches, or that is a link to a record
  // elsewhere, names no server of this standby's.
  const std::string other = root.path() + "/other.json";
  const Case reads[] = {
    {"the record hard-linked", [&] { return link(record.path().c_str(), other.c_str()); }, "has 2 links"},
    {"the record a symbolic link",
     [&] {
       unlink(other.c_str());
       return rename(record.path().c_str(), other.c_str()) || symlink(other.c_str(), record.path().c_str());
     },
     "is a symbolic link"},
  };
  for (const Case& c : reads)
    {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(c.plant(), 0);
      Mariadb_Copy_Record::Copy back;
      why.clear();
      EXPECT_FALSE(record.load(back, why));
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
      EXPECT_EQ(back.status, Mariadb_Copy_Record::NONE);
    }
  // Its replacement goes on: the link itself is replaced, not followed.
  ASSERT_TRUE(record.store(a_copy("/srv/mysql/c"), why)) << why;
  Mariadb_Copy_Record::Copy back;
  ASSERT_TRUE(record.load(back, why)) << why;
  EXPECT_EQ(back.data_dir, "/srv/mysql/c");
  EXPECT_NE(read_text(other).find("/srv/mysql/b"), std::string::npos);

  if (geteuid() == 0)
    {
      ASSERT_EQ(chown(record.path().c_str(), 65534, 65534), 0);
      why.clear();
      EXPECT_FALSE(record.load(back, why));
      EXPECT_NE(why.find("is owned by"), std::string::npos) << why;
    }
}

// A child leading a process group of its own, sleeping until it is killed;
// killed and reaped at the end of the test if still there.
class Sleeping_Group {
public:
  Sleeping_Group() : _pid(fork())
  {
    if (_pid == 0)
      {
        setpgid(0, 0);
        execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        _exit(127);
      }
    if (_pid > 0)
      setpgid(_pid, _pid);
    // Until it runs sleep, it would be reported under the test's name.
    for (int i = 0; i < 500 && _pid > 0 && comm() != "sleep"; ++i)
      usleep(10000);
  }
  ~Sleeping_Group()
  {
    if (_pid > 0 && !_reaped && kill(_pid, SIGKILL) == 0)
      waitpid(_pid, nullptr, 0);
  }
  pid_t pid() const { return _pid; }
  bool alive()
  {
    if (_reaped || waitpid(_pid, &_status, WNOHANG) == 0)
      return !_reaped;
    _reaped = true;
    return false;
  }
  // Waits for its end: true when SIGKILL ended it.
  bool killed()
  {
    if (!_reaped && waitpid(_pid, &_status, 0) == _pid)
      _reaped = true;
    return _reaped && WIFSIGNALED(_status) && WTERMSIG(_status) == SIGKILL;
  }

private:
  std::string comm() const
  {
    std::string text;
    std::getline(std::ifstream("/proc/" + std::to_string(_pid) + "/comm"), text);
    return text;
  }

  pid_t _pid;
  bool _reaped = false;
  int _status = 0;
};

TEST(Mariadb_State_Files_Test, AToolGroupFileThatIsNotOursKillsNothing)
{
  Temp_Dir registry("maria_tools");
  Temp_Dir elsewhere("maria_tools_elsewhere");
  Sleeping_Group group;
  const pid_t victim = group.pid();
  ASSERT_GT(victim, 0);
  // What record_group writes, for the victim's group.
  const std::string line = std::to_string(victim) + " 0\n";
  const std::string outside = elsewhere.path() + "/group";
  ASSERT_TRUE(static_cast<bool>(std::ofstream(outside) << line));
  const std::string in_registry = registry.path() + "/" + std::to_string(victim);

  struct Case {
    const char* what;
    std::function<int()> plant;
  };
  const Case cases[] = {
    {"a symbolic link to a file naming the group", [&] { return symlink(outside.c_str(), in_registry.c_str()); }},
    {"a hard link to such a file", [&] { return link(outside.c_str(), in_registry.c_str()); }},
    {"a file of another user",
     [&] {
       if (geteuid() != 0)
         return -2;
       std::ofstream(in_registry) << line;
       return chown(in_registry.c_str(), 65534, 65534);
     }},
  };
  for (const Case& c : cases)
    {
      SCOPED_TRACE(c.what);
      const int planted = c.plant();
      if (planted == -2)
        continue;   // needs root
      ASSERT_EQ(planted, 0);
      std::string report;
      EXPECT_EQ(Mariadb_Tool::reap_orphans(registry.path(), report), 0) << report;
      EXPECT_TRUE(group.alive()) << "a planted group file had a group killed";
      EXPECT_FALSE(exists(in_registry)) << "the planted file stays for the next start";
      EXPECT_EQ(read_text(outside), line) << "the file linked to was changed";
    }

  // The daemon's own file for that group ends it.
  ASSERT_TRUE(static_cast<bool>(std::ofstream(in_registry) << line));
  std::string report;
  EXPECT_EQ(Mariadb_Tool::reap_orphans(registry.path(), report), 1) << report;
  EXPECT_NE(report.find("sleep (pid " + std::to_string(victim) + ")"), std::string::npos) << report;
  EXPECT_TRUE(group.killed());
}

}  // namespace
