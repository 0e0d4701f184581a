// Definition record: the document layout, and the definition file kept by
// save() and remove(), including what a failing write leaves behind.

#include "standby/standby_def.h"
#include "standby/standby_def_reader.h"

#include "contracts/host_settings.h"
#include "runtime/log_capture.h"
#include "runtime/yajl_printer.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Feeds the text in one piece, then calls read(nullptr, 0), which marks the end of input. If any
// step fails the result is an empty Standby_Def_var, so callers check it before they dereference
// it.
Standby_Def_var parse(const std::string& text)
{
  Standby_Def_Reader reader;
  if (!reader.open() || !reader.read(text.data(), text.size()) || !reader.read(nullptr, 0))
    return Standby_Def_var();
  return reader.get();
}

// The expectation is non-fatal: when write() fails the test is marked as failed, but whatever text
// was produced is still returned for comparison.
std::string written(const Standby_Def& def)
{
  YAJL_String_Printer printer;
  EXPECT_TRUE(def.write(printer));
  return printer.str();
}

// A file that cannot be opened yields an empty string, so comparing the result with a real
// document also proves that the file exists.
std::string slurp(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory that cannot be opened gives the same empty list as an empty one. Names come in
// readdir() order, which is unspecified; a test that expects more than one name has to sort first.
std::vector<std::string> list_dir(const std::string& dir)
{
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return names;
  while (const dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
      names.push_back(e->d_name);
  ::closedir(d);
  return names;
}

// Keeps the permission bits and drops the file type. A failed stat() gives 0, which matches none
// of the modes the tests expect.
mode_t mode_of(const std::string& path)
{
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return 0;
  return st.st_mode & 07777;
}

// The id and name are pasted in without JSON escaping, so they must not contain quotes,
// backslashes or control characters.
std::string hourly_doc(const std::string& id, const std::string& name)
{
  return R"({"id":")" + id + R"(","agent":"standby.mssql","name":")" + name +
         R"(","creation_time":"2024-03-01 08:15:00","schedule":{"type":"hourly","interval":4,"start":"01:00:00","end":"02:00:00"},"options":{"compress":true}})";
}

// A private root per test: definitions go to <root>/var/opt/marvane/orvest/standby/standby.
class Standby_Def_Files : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(temp_root_.ok());
    root_ = temp_root_.path();
    // Only the expected location is computed here. The directory is not created, because the tests
    // check that save() makes it, or that a refused save() does not.
    dir_ = root_ + "/var/opt/marvane/orvest/standby/standby";
    // The umask belongs to the whole process and affects the modes of new files. Fixing it at 022
    // keeps the mode checks independent of the caller's shell: 022 takes nothing from 0750 or
    // 0640.
    old_umask_ = ::umask(022);
  }
  void TearDown() override
  {
    ::umask(old_umask_);
  }

  Temp_Root temp_root_{"standby_def_test"};

  std::string root_, dir_;
  // TearDown() also runs when the assertion in SetUp() fails before the umask was saved, so this
  // needs a defined value.
  mode_t old_umask_ = 022;
};

}  // namespace

TEST(Standby_Def, DefaultDefinitionWritesEveryKeyInOrder)
{
  const Standby_Def def;
  // Compared byte for byte, so indentation, key order and the blank line inside an empty array or
  // object are all part of the expected layout.
  const std::string expected =
      "{\n"
      "\t\"id\": \"\",\n"
      "\t\"agent\": \"\",\n"
      "\t\"uid\": \"\",\n"
      "\t\"username\": \"\",\n"
      "\t\"name\": \"\",\n"
      "\t\"creation_time\": \"1970-01-01 00:00:00\",\n"
      "\t\"enabled\": true,\n"
      "\t\"revision\": 1,\n"
      "\t\"entries\": [\n\n\t],\n"
      "\t\"source\": {\n"
      "\t\t\"id\": \"\",\n\t\t\"address\": \"\",\n\t\t\"host_id\": \"\",\n"
      "\t\t\"name\": \"\",\n\t\t\"instance_uuid\": \"\",\n\t\t\"data_dir\": \"\"\n"
      "\t},\n"
      "\t\"target\": {\n"
      "\t\t\"id\": \"\",\n\t\t\"address\": \"\",\n\t\t\"host_id\": \"\",\n"
      "\t\t\"name\": \"\",\n\t\t\"instance_uuid\": \"\",\n\t\t\"data_dir\": \"\"\n"
      "\t},\n"
      "\t\"schedule\": {\n"
      "\t\t\"type\": \"on_demand\"\n"
      "\t},\n"
      "\t\"options\": {\n\n\t}\n"
      "}\n";
  EXPECT_EQ(written(def), expected);
  EXPECT_TRUE(def.options().is_object());
  EXPECT_TRUE(def.enabled());
  EXPECT_EQ(def.job_revision(), 1);
  EXPECT_EQ(def.schedule().type, Standby_Def::Schedule::TYPE_ON_DEMAND);
}

// The keys written depend on the type alone, not on what was read: hourly gets all four even if
// three were absent, and continuous drops an interval and start that were given.
TEST(Standby_Def, ScheduleFormsByType)
{
  struct Case {
    const char* schedule;
    std::vector<std::string> keys;
  };
  // The hours of a time may have more than two digits: 1193046:28:15 is 1193046*3600 + 28*60 + 15
  // = 4294967295 seconds, the largest unsigned 32-bit value.
  const std::vector<Case> cases = {
    {R"({"type":"hourly"})", {"type", "interval", "start", "end"}},
    {R"({"type":"hourly","interval":4,"start":"01:00:00","end":"1193046:28:15"})", {"type", "interval", "start", "end"}},
    {R"({"type":"continuous","interval":4,"start":"01:00:00"})", {"type"}},
    {R"({"type":"on_demand"})", {"type"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule);
    const Standby_Def_var def = parse(std::string(R"({"schedule":)") + c.schedule + "}");
    ASSERT_TRUE(def);
    // ordered_json keeps the keys as they stand in the text; plain nlohmann::json would sort them
    // and hide a wrong order.
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(written(*def));
    std::vector<std::string> keys;
    for (auto it = doc["schedule"].begin(); it != doc["schedule"].end(); ++it)
      keys.push_back(it.key());
    EXPECT_EQ(keys, c.keys);
    const Standby_Def_var again = parse(written(*def));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->schedule().type, def->schedule().type);
    // The other types write no times or interval, so there is nothing to carry through the round
    // trip.
    if (def->schedule().type == Standby_Def::Schedule::TYPE_HOURLY) {
      EXPECT_EQ(again->schedule().interval, def->schedule().interval);
      EXPECT_EQ(again->schedule().start, def->schedule().start);
      EXPECT_EQ(again->schedule().end, def->schedule().end);
    }
  }
  // An hourly schedule with no values writes interval 0, and start and end as strings rather than
  // null.
  const Standby_Def_var zero = parse(R"({"schedule":{"type":"hourly"}})");
  const nlohmann::json doc = nlohmann::json::parse(written(*zero));
  EXPECT_EQ(doc["schedule"]["interval"], 0);
  EXPECT_TRUE(doc["schedule"]["start"].is_string());
  EXPECT_TRUE(doc["schedule"]["end"].is_string());
}

TEST(Standby_Def, TopLevelKeysInTheirOrderAndStringsEscaped)
{
  const Standby_Def_var def =
      parse(R"({"options":{"b":1,"a":[2.5]},"name":"q\"b\\s/c\u0001\t\u00e9","id":"sb-0001","revision":3,"entries":["sales","crm"]})");
  ASSERT_TRUE(def);
  const std::string text = written(*def);
  // In this raw string the backslashes are literal: the quote, backslash, tab and control
  // character must come out escaped, while the slash stays as it is.
  EXPECT_NE(text.find(R"("name": "q\"b\\s/c\u0001\t)"), std::string::npos) << text;
  EXPECT_NE(text.find("\xc3\xa9\""), std::string::npos);
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agent", "uid", "username", "name", "creation_time", "enabled",
                                            "revision", "entries", "source", "target", "schedule", "options"}));
  EXPECT_EQ(doc["revision"], 3);
  EXPECT_EQ(doc["entries"], nlohmann::ordered_json::parse(R"(["sales","crm"])"));
  // The input had b before a: members of options come out sorted by key, not in input order.
  EXPECT_EQ(doc["options"].dump(), R"({"a":[2.5],"b":1})");
}

TEST(Standby_Def, TemporaryFileNamesAndStorableIds)
{
  EXPECT_TRUE(Standby_Def::is_temporary_file_name(".tmp."));
  EXPECT_TRUE(Standby_Def::is_temporary_file_name(".tmp.123.4.abcd"));
  // The prefix needs both dots and must stand at the start, so ".tmp" and "a.tmp." do not count.
  for (const char* name : {".tmp", "tmp.x", ".x", "a.tmp.", "", "sb-0001"})
    EXPECT_FALSE(Standby_Def::is_temporary_file_name(name)) << name;
  EXPECT_FALSE(Standby_Def::is_temporary_file_name(nullptr));

  // Only "." and ".." are special directory names; three dots, a leading dot, blanks and non-ASCII
  // bytes are allowed.
  for (const char* id : {"sb-0001", ".x", "...", "a b", "\xc3\xa9"})
    EXPECT_TRUE(Standby_Def::is_storable_id(id)) << id;
  // The length of 3 keeps the NUL inside the id; without it the string would end at "a" and be
  // storable. The temporary prefix is refused as well, so no definition can pass for a temporary
  // file.
  for (const std::string& id : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                std::string("/"), std::string("a\0b", 3), std::string(".tmp.x")})
    EXPECT_FALSE(Standby_Def::is_storable_id(id)) << id;
}

TEST_F(Standby_Def_Files, SaveCreatesTheDirectoryAndTheFileWithTheirModes)
{
  const Standby_Def_var def = parse(hourly_doc("sb-0001", "sales"));
  ASSERT_TRUE(def);
  Log_Capture log;
  ASSERT_TRUE(def->save());
  EXPECT_EQ(mode_of(dir_), 0750u);
  EXPECT_EQ(mode_of(dir_ + "/sb-0001"), 0640u);
  EXPECT_EQ(slurp(dir_ + "/sb-0001"), written(*def));
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"sb-0001"});
  EXPECT_TRUE(log.records().empty());

  // Reading the file back and writing it again must give the same text, so nothing is lost between
  // save() and the reader.
  const Standby_Def_var back = parse(slurp(dir_ + "/sb-0001"));
  ASSERT_TRUE(back);
  EXPECT_EQ(written(*back), written(*def));
}

TEST_F(Standby_Def_Files, SaveReplacesTheContent)
{
  // The long document goes first: if the shorter one were written over it without truncation, the
  // tail of the 5000 characters would remain.
  const Standby_Def_var big = parse(hourly_doc("sb-1", std::string(5000, 'x')));
  const Standby_Def_var small = parse(hourly_doc("sb-1", "short"));
  ASSERT_TRUE(big && small);
  ASSERT_TRUE(big->save());
  ASSERT_TRUE(small->save());
  EXPECT_EQ(slurp(dir_ + "/sb-1"), written(*small));
  small->enabled(false);
  ASSERT_TRUE(small->save());
  const Standby_Def_var back = parse(slurp(dir_ + "/sb-1"));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->enabled());
  EXPECT_EQ(mode_of(dir_ + "/sb-1"), 0640u);
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"sb-1"});
}

TEST_F(Standby_Def_Files, IdsThatAreNoPlainFileNameTouchNothing)
{
  for (const char* id : {"", ".", "..", "a/b", "../escape", ".tmp.1"}) {
    SCOPED_TRACE(id);
    const Standby_Def_var def = parse(std::string(R"({"id":")") + id + "\"}");
    ASSERT_TRUE(def);
    Log_Capture log;
    EXPECT_FALSE(def->save());
    EXPECT_FALSE(def->remove());
    EXPECT_TRUE(log.records().empty());
    EXPECT_NE(::access(dir_.c_str(), F_OK), 0);   // not even the directory was made
  }
  const Standby_Def_var nul = parse(R"({"id":"a\u0000b"})");
  ASSERT_TRUE(nul);
  EXPECT_FALSE(nul->save());
  EXPECT_FALSE(nul->remove());
  // Checks the whole root, so a file written outside the definition directory would show up too.
  EXPECT_EQ(list_dir(root_), std::vector<std::string>{});
}

TEST_F(Standby_Def_Files, RemoveDeletesTheFileAndReportsAMissingOne)
{
  const Standby_Def_var def = parse(hourly_doc("sb-2", "n"));
  ASSERT_TRUE(def && def->save());
  Log_Capture log;
  EXPECT_TRUE(def->remove());
  EXPECT_NE(::access((dir_ + "/sb-2").c_str(), F_OK), 0);
  EXPECT_TRUE(log.records().empty());

  EXPECT_FALSE(def->remove());
  // The expected text stops after the errno value, leaving out the system's wording of the error.
  EXPECT_EQ(log.count(LM_ERROR, "Failed to remove " + dir_ + "/sb-2: errno=" + std::to_string(ENOENT) + ", "), 1u);
}

TEST_F(Standby_Def_Files, AStaleTemporaryFileDoesNotDisturbASave)
{
  const Standby_Def_var def = parse(hourly_doc("sb-3", "n"));
  ASSERT_TRUE(def && def->save());
  // Stands for the remains of an interrupted save. A new save must neither use this file nor
  // change it.
  const std::string stale = dir_ + "/.tmp.1.1.00000000";
  std::ofstream(stale) << "{\"id\":";
  ASSERT_TRUE(def->save());
  EXPECT_EQ(slurp(dir_ + "/sb-3"), written(*def));
  EXPECT_EQ(slurp(stale), "{\"id\":");
}

TEST_F(Standby_Def_Files, WriteIntoAMissingDirectoryFails)
{
  const Standby_Def def;
  // Unlike save(), write() to a path does not create missing directories.
  EXPECT_FALSE(def.write((root_ + "/no/such/dir/file").c_str()));
  EXPECT_FALSE(def.write(""));
  EXPECT_FALSE(def.write(static_cast<const char*>(nullptr)));
  EXPECT_EQ(list_dir(root_), std::vector<std::string>{});
}

// The old document must survive a write that stops part way (here: the file
// size limit is hit in a child process), and no temporary file stays.
TEST_F(Standby_Def_Files, AWriteThatFailsPartWayKeepsTheOldDocument)
{
  const Standby_Def_var old_def = parse(hourly_doc("sb-4", "old"));
  ASSERT_TRUE(old_def && old_def->save());
  const std::string old_text = slurp(dir_ + "/sb-4");
  // At over 200000 bytes this is far beyond the 4096-byte limit set below, while the old document
  // fits well within it.
  const Standby_Def_var new_def = parse(hourly_doc("sb-4", std::string(200000, 'n')));
  ASSERT_TRUE(new_def);

  // The limit is set in a child because it applies to the whole process, and a lowered hard limit
  // cannot be raised again without privilege.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // SIGXFSZ would by default kill the process at the limit; ignored, it lets write() fail with
  // EFBIG, so save() can handle the error. The result travels in the exit code, since the parent
  // does not see expectations failing in the child: 0 means save() failed as wanted, 1 that it
  // succeeded, 2 that no limit could be set. _exit() also skips the cleanup that belongs to the
  // parent.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = 4096;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
      ::_exit(2);
    const bool saved = new_def->save();
    ::_exit(saved ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so this comes before WEXITSTATUS is used.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "save() must report the failed write";
  EXPECT_EQ(slurp(dir_ + "/sb-4"), old_text);
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"sb-4"});

  ASSERT_TRUE(new_def->save());   // without the limit it goes through
  EXPECT_EQ(slurp(dir_ + "/sb-4"), written(*new_def));
}

// A document the generator cannot finish (nesting beyond its depth limit) is
// never put in place of the old one.
// The reader refuses what the writer could not generate whole: the deepest
// document it takes is saved complete, one level more is refused, and the
// file already saved stays as it was.
TEST_F(Standby_Def_Files, TheDeepestDocumentReadIsWrittenWholeAndADeeperOneKeepsTheOldDocument)
{
  const Standby_Def_var old_def = parse(hourly_doc("sb-5", "old"));
  ASSERT_TRUE(old_def && old_def->save());
  const std::string old_text = slurp(dir_ + "/sb-5");
  const auto nested = [](int depth) {
    // The document's object and its options count as two levels.
    std::string text = R"({"id":"sb-5","options":)";
    // The outer object is one level and the loop adds depth - 1 more. For depth 3 the options are
    // {"a":{"a":1}}, giving three levels in all.
    for (int i = 0; i < depth - 1; ++i)
      text += R"({"a":)";
    text += "1";
    for (int i = 0; i < depth - 1; ++i)
      text += "}";
    return text + "}";
  };
  {
    Log_Capture log;
    EXPECT_FALSE(parse(nested(Standby_Def_Reader::MAX_DEPTH + 1)));
    // The 64 in the message is MAX_DEPTH written out, so a change of that constant must be
    // followed here.
    EXPECT_EQ(log.count(LM_ERROR, "Standby definition nested deeper than 64 levels\n"), 1u);
  }
  EXPECT_EQ(slurp(dir_ + "/sb-5"), old_text);

  const Standby_Def_var deepest = parse(nested(Standby_Def_Reader::MAX_DEPTH));
  ASSERT_TRUE(deepest);
  ASSERT_TRUE(deepest->save());
  // Reading the saved file back shows that it is complete, and that writing added no level that
  // the reader would refuse.
  const Standby_Def_var again = parse(slurp(dir_ + "/sb-5"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->options(), deepest->options());
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"sb-5"});
}
