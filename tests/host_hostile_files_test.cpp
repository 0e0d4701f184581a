// The real standby-host daemon, run as root, against files another local
// user could have prepared: a root or state directory of someone else's,
// links planted where its state files go, creator files and plug-in
// libraries others can change, secrets others can read, FIFOs and odd
// agents. Each stops the start naming what is wrong, or is refused where
// it is met, and nothing outside gets written.

#include "tests/support/host_hostile_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

const uid_t NOBODY = 65534;
const char VICTIM_TEXT[] = "a file of root's that must stay as it is\n";

class Host_Files_Test : public Host_Hostile_Test {
protected:
  std::string root() const { return _host.path("root"); }
  std::string state(const std::string& name = std::string()) const
  {
    return root() + "/var/opt/marvane/orvest/standby" + (name.empty() ? "" : "/" + name);
  }
  // A root-owned file outside the root that the daemon must never write.
  std::string victim() const { return _host.path("victim"); }

  void fresh_root()
  {
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(state());
    ::chmod(root().c_str(), 0755);
    ASSERT_TRUE(write_file(victim(), VICTIM_TEXT));
  }

  // The start fails, its log naming every text of want.
  void expect_refused(const char* what, const std::vector<std::string>& extra, const std::vector<std::string>& want)
  {
    EXPECT_FALSE(_host.start(extra)) << what;
    if (_host.running())
      _host.stop(SIGKILL);
    const std::string log = _host.log() + _host.stderr_text();
    for (const std::string& w : want)
      EXPECT_NE(std::string::npos, log.find(w)) << what << ": wants '" << w << "' in\n" << log;
    if (std::filesystem::exists(victim()))
      {
        EXPECT_EQ(VICTIM_TEXT, read_file(victim())) << what;
      }
    ::unlink(_host.path("host.log").c_str());
    ::unlink(_host.path("daemon.err").c_str());
  }

  bool root_user() const { return ::geteuid() == 0; }
};

// A root or state directory that is not the daemon's, or that others may
// write, and links planted for its state files stop the start.
TEST_F(Host_Files_Test, ForeignDirectoriesAndPlantedLinksStopTheStart)
{
  ASSERT_TRUE(_dir.ok());
  struct Case {
    const char* what;
    bool needs_root;
    std::function<void()> plant;
    std::vector<std::string> want;
  };
  const std::string lock = state("standby-host.lock");
  const Case cases[] = {
    {"root owned by another user", true, [&] { ASSERT_EQ(0, ::chown(root().c_str(), NOBODY, NOBODY)); },
     {root(), "nobody"}},
    {"root writable by others", false, [&] { ASSERT_EQ(0, ::chmod(root().c_str(), 0777)); },
     {root(), "writable by group or others"}},
    {"state directory owned by another user", true,
     [&] {
       std::filesystem::create_directories(state("act"));
       ASSERT_EQ(0, ::chown(state("act").c_str(), NOBODY, NOBODY));
     },
     {state("act"), "nobody"}},
    {"history writable by the group", false,
     [&] {
       std::filesystem::create_directories(state("history"));
       ASSERT_EQ(0, ::chmod(state("history").c_str(), 0770));
     },
     {state("history"), "writable by group or others"}},
    {"directory between root and state owned by another user", true,
     [&] { ASSERT_EQ(0, ::chown((root() + "/var/opt").c_str(), NOBODY, NOBODY)); }, {root() + "/var/opt", "nobody"}},
    {"lock linked to root's file", false, [&] { ASSERT_EQ(0, ::symlink(victim().c_str(), lock.c_str())); },
     {lock, "symbolic link"}},
    {"lock hard-linked to root's file", false, [&] { ASSERT_EQ(0, ::link(victim().c_str(), lock.c_str())); },
     {"standby-host.lock", "2 links"}},
    {"record directory linked elsewhere", false,
     [&] { ASSERT_EQ(0, ::symlink(_host.path("").c_str(), state("act").c_str())); }, {state("act"), "symbolic link"}},
  };
  for (const Case& c : cases)
    {
      if (c.needs_root && !root_user())
        continue;
      fresh_root();
      c.plant();
      expect_refused(c.what, {}, c.want);
    }
  // The same root made right is served.
  fresh_root();
  start();
  EXPECT_TRUE(healthy());
}

// A state file hard-linked to a file outside is refused where the daemon
// meets it, and the outside file keeps its content.
TEST_F(Host_Files_Test, HardLinkedStateFilesAreNotWritten)
{
  start();
  ASSERT_EQ(ID_A, call("standby.submit", host_def(ID_A)).value("result", std::string()));
  ASSERT_TRUE(eventually([&] { return _host.state_of(ID_A) == "idle"; })) << _host.log();
  ASSERT_EQ(0, _host.stop(SIGTERM));

  ASSERT_TRUE(write_file(victim(), VICTIM_TEXT));
  const std::string history = state("history/" + std::string(ID_A));
  ASSERT_EQ(0, ::unlink(history.c_str()));
  ASSERT_EQ(0, ::link(victim().c_str(), history.c_str()));
  start();
  nlohmann::json r = call("standby.sync", ID_A);
  EXPECT_EQ(true, r.value("result", false)) << r.dump();
  EXPECT_TRUE(eventually([&] { return _host.log().find("2 links") != std::string::npos; })) << _host.log();
  EXPECT_NE(std::string::npos, _host.log().find(history)) << _host.log();
  EXPECT_EQ(VICTIM_TEXT, read_file(victim()));
  ASSERT_EQ(0, _host.stop(SIGTERM));

  // A definition the same way is not read.
  const std::string def = state("standby/" + std::string(ID_A));
  const std::string copy = _host.path("def-copy");
  std::filesystem::copy_file(def, copy);
  ASSERT_EQ(0, ::unlink(def.c_str()));
  ASSERT_EQ(0, ::link(copy.c_str(), def.c_str()));
  start();
  EXPECT_NE(std::string::npos, _host.log().find("Refused standby definition")) << _host.log();
  EXPECT_EQ("", _host.state_of(ID_A));
}

// Creator files and plug-in libraries that someone else could change, or
// in a directory someone else could change, stop the start naming file
// and owner.
TEST_F(Host_Files_Test, CreatorFilesAndLibrariesOthersCanChangeAreRefused)
{
  ASSERT_TRUE(_dir.ok());
  const std::string creators = _host.path("creators.json");
  const std::string text = read_file(creators);
  nlohmann::json doc = nlohmann::json::parse(text);
  const std::string lib_dir = _host.path("lib");
  std::filesystem::create_directories(lib_dir);
  ::chmod(lib_dir.c_str(), 0755);
  const std::string lib = lib_dir + "/libhost_standby.so";
  std::filesystem::copy_file(doc[0]["dll"].get<std::string>(), lib);
  doc[0]["dll"] = lib;
  const std::string copied = _host.path("copied-lib.json");
  ASSERT_TRUE(write_file(copied, doc.dump()));
  const std::string shared_dir = _host.path("shared");
  std::filesystem::create_directories(shared_dir);
  const std::string in_shared = shared_dir + "/creators.json";
  ASSERT_TRUE(write_file(in_shared, text));
  ASSERT_EQ(0, ::chmod(shared_dir.c_str(), 0777));

  struct Case {
    const char* what;
    bool needs_root;
    std::string file;
    std::function<void()> plant;
    std::vector<std::string> want;
  };
  const Case cases[] = {
    {"creator file of another user", true, creators, [&] { ASSERT_EQ(0, ::chown(creators.c_str(), NOBODY, NOBODY)); },
     {creators, "nobody"}},
    {"creator file others can write", false, creators, [&] { ASSERT_EQ(0, ::chmod(creators.c_str(), 0666)); },
     {creators, "writable by group or others"}},
    {"creator file in a directory others can write", false, in_shared, [] {},
     {shared_dir, "writable by group or others"}},
    {"library of another user", true, copied, [&] { ASSERT_EQ(0, ::chown(lib.c_str(), NOBODY, NOBODY)); },
     {lib, "nobody", Host_Process::AGENT}},
    {"library others can write", false, copied, [&] { ASSERT_EQ(0, ::chmod(lib.c_str(), 0666)); },
     {lib, "writable by group or others"}},
    {"library in a directory of another user", true, copied,
     [&] { ASSERT_EQ(0, ::chown(lib_dir.c_str(), NOBODY, NOBODY)); }, {lib_dir, "nobody"}},
  };
  for (const Case& c : cases)
    {
      if (c.needs_root && !root_user())
        continue;
      c.plant();
      expect_refused(c.what, {"--creators", c.file}, c.want);
      // Made right again for the next case.
      ::chown(creators.c_str(), 0, 0);
      ::chmod(creators.c_str(), 0644);
      ::chown(lib.c_str(), 0, 0);
      ::chmod(lib.c_str(), 0755);
      ::chown(lib_dir.c_str(), 0, 0);
    }
  // The copied library, made right, loads.
  start({"--creators", copied});
  EXPECT_TRUE(healthy());
}

// Secrets others can read, short tokens, FIFOs where files are named and
// agents that are empty or hold control characters stop the start at once
// with the reason.
TEST_F(Host_Files_Test, SecretsFifosAndOddAgentsAreRefusedAtStart)
{
  ASSERT_TRUE(_dir.ok());
  const std::string open_token = _host.path("open-token");
  ASSERT_TRUE(write_file(open_token, "a-token-long-enough-to-use\n"));
  ASSERT_EQ(0, ::chmod(open_token.c_str(), 0644));
  const std::string short_token = _host.path("short-token");
  ASSERT_TRUE(write_secret_file(short_token, "x\n"));
  const std::string fifo = _host.path("fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string key = _host.path("key.pem");
  ASSERT_TRUE(write_file(key, "-----BEGIN PRIVATE KEY-----\n"));
  ASSERT_EQ(0, ::chmod(key.c_str(), 0640));
  const std::string cert = _host.path("cert.pem");
  ASSERT_TRUE(write_file(cert, "-----BEGIN CERTIFICATE-----\n"));
  nlohmann::json doc = nlohmann::json::parse(read_file(_host.path("creators.json")));
  doc[0]["agent"] = "";
  const std::string empty_agent = _host.path("empty-agent.json");
  ASSERT_TRUE(write_file(empty_agent, doc.dump()));
  doc[0]["agent"] = "standby.mssql.\x1b[2Jhost";
  const std::string control_agent = _host.path("control-agent.json");
  ASSERT_TRUE(write_file(control_agent, doc.dump()));

  struct Case {
    const char* what;
    std::vector<std::string> extra;
    std::vector<std::string> want;
  };
  const Case cases[] = {
    {"token others can read", {"--token-file", open_token}, {open_token, "group or others"}},
    {"token of one byte", {"--token-file", short_token}, {short_token, "too short", "16"}},
    {"token file a FIFO", {"--token-file", fifo}, {fifo, "not a regular file"}},
    {"creator file a FIFO", {"--creators", fifo}, {fifo, "not a regular file"}},
    {"resources a FIFO", {"--resources", fifo}, {fifo, "not a regular file"}},
    {"TLS key the group can read",
     {"--listen-tls", "127.0.0.1:0", "--tls-cert", cert, "--tls-key", key},
     {key, "group or others"}},
    {"empty agent", {"--creators", empty_agent}, {empty_agent, "agent \"\""}},
    {"agent with control characters", {"--creators", control_agent}, {control_agent, "\\x1b"}},
  };
  for (const Case& c : cases)
    expect_refused(c.what, c.extra, c.want);
}

}  // namespace
