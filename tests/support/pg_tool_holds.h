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

#include "tests/support/pg_cluster.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
    const std::string script = _bin + "/pg_ctl";
    std::ofstream(script)
      << "#!/bin/sh\n"
         "H=" << _holds << "\n"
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
         "}\n"
         "hold fail\n"
         "hold before\n"
         PG_TEST_BIN_DIR "/pg_ctl \"$@\"\n"
         "rc=$?\n"
         "hold after\n"
         "exit $rc\n";
    _ok = _ok && chmod(script.c_str(), 0755) == 0;
  }

  bool ready() const { return _ok; }
  const std::string& bin_dir() const { return _bin; }

  void hold(const std::string& name, const std::string& args, bool after) { arm(name, args, after ? "after" : "before"); }
  void fail(const std::string& name, const std::string& args) { arm(name, args, "fail"); }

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
