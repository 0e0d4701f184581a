#ifndef TESTS_SUPPORT_PG_TOOL_HOLDS_H
#define TESTS_SUPPORT_PG_TOOL_HOLDS_H

// Named points inside the PostgreSQL plug-in's actions that a test holds
// and releases (or makes fail), without racing them: a tools directory
// whose pg_ctl is a wrapper around the real one (the other tools are links
// to the real ones). A hold is armed for the next pg_ctl run whose
// arguments hold a text (" promote -D /x/b ", " stop -D /x/a "); the
// wrapper disarms it, marks it reached and waits for its release, before
// the real tool runs or after it (keeping its exit status). A failure is
// armed the same way: the next such run exits 1 without running the tool.
// A daemon killed during a hold takes the waiting wrapper with it.
//
// The server pg_ctl starts is held the same way (hold_server): the real
// pg_ctl runs from a copy beside a postgres wrapper, so a test can hold a
// server after pg_ctl forked it (in a session of its own, out of the
// tool's process group) and before it wrote anything of its own.

#include "tests/support/pg_cluster.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

class Pg_Tool_Holds {
public:
  // The tools' directory is `bin` (default: "holdbin" in pg's directory).
  explicit Pg_Tool_Holds(const Pg_Test_Dir& pg, const std::string& bin = std::string())
    : _bin(bin.empty() ? pg.dir("holdbin") : bin), _holds(pg.dir("holds"))
  {
    _ok = mkdir(_bin.c_str(), 0755) == 0 && mkdir(_holds.c_str(), 0700) == 0 &&
          chown(_holds.c_str(), pg.user().uid, pg.user().gid) == 0;
    for (const char* t : {"pg_controldata", "pg_basebackup", "pg_rewind"})
      _ok = _ok && symlink((std::string(PG_TEST_BIN_DIR "/") + t).c_str(), (_bin + "/" + t).c_str()) == 0;
    // pg_ctl runs the postgres beside its own (real) path.
    const std::string real = _bin + "/.pg";
    std::error_code ec;
    _ok = _ok && mkdir(real.c_str(), 0755) == 0 &&
          std::filesystem::copy_file(PG_TEST_BIN_DIR "/pg_ctl", real + "/pg_ctl", ec) && !ec &&
          chmod((real + "/pg_ctl").c_str(), 0755) == 0;
    const std::string server = real + "/postgres";
    std::ofstream(server)
      << "#!/bin/sh\n"
         "case \"$1\" in -V|--version|-C|--describe-config) exec " PG_TEST_BIN_DIR "/postgres \"$@\" ;; esac\n"
      << hold_function() <<
         "hold server\n"
         "exec " PG_TEST_BIN_DIR "/postgres \"$@\"\n";
    _ok = _ok && chmod(server.c_str(), 0755) == 0;
    const std::string script = _bin + "/pg_ctl";
    std::ofstream(script)
      << "#!/bin/sh\n"
      << hold_function() <<
         "hold fail\n"
         "hold before\n"
      << real << "/pg_ctl \"$@\"\n"
         "rc=$?\n"
         "hold after\n"
         "exit $rc\n";
    _ok = _ok && chmod(script.c_str(), 0755) == 0;
  }

  bool ready() const { return _ok; }
  const std::string& bin_dir() const { return _bin; }

  void hold(const std::string& name, const std::string& args, bool after) { arm(name, args, after ? "after" : "before"); }
  void fail(const std::string& name, const std::string& args) { arm(name, args, "fail"); }
  // Holds the next server pg_ctl starts whose arguments hold `args`
  // (" -D /x/b "), before it runs.
  void hold_server(const std::string& name, const std::string& args) { arm(name, args, "server"); }

  // True once the wrapper reached the point (polls, about 2 minutes at most).
  bool reached(const std::string& name) const
  {
    struct stat st;
    for (int i = 0; i < 6000; ++i)
      {
        if (stat((_holds + "/" + name + ".reached").c_str(), &st) == 0)
          return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    return false;
  }
  void release(const std::string& name) const { std::ofstream(_holds + "/" + name + ".release"); }

private:
  // The shell function both wrappers hold with: hold KIND waits at (or
  // fails at) the first armed point of that kind whose text the arguments
  // hold.
  std::string hold_function() const
  {
    return "H=" + _holds + "\n"
           "args=\" $* \"\n"
           "hold() {\n"
           "  for f in \"$H\"/*.\"$1\"; do\n"
           "    [ -e \"$f\" ] || continue\n"
           "    pat=$(/bin/cat \"$f\")\n"
           "    case \"$args\" in *\"$pat\"*)\n"
           "      n=${f%.*}; /bin/rm -f \"$f\"\n"
           "      [ \"$1\" = fail ] && { : > \"$n.reached\"; exit 1; }\n"
           "      : > \"$n.reached\"\n"
           "      while [ ! -e \"$n.release\" ]; do /bin/sleep 0.02; done ;;\n"
           "    esac\n"
           "  done\n"
           "}\n";
  }

  void arm(const std::string& name, const std::string& args, const char* kind)
  {
    const std::string file = _holds + "/" + name + "." + kind;
    std::ofstream(file) << args;
    chmod(file.c_str(), 0666);
  }

  std::string _bin;
  std::string _holds;
  bool _ok = false;
};

#endif
