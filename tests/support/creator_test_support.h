#ifndef TESTS_SUPPORT_CREATOR_TEST_SUPPORT_H
#define TESTS_SUPPORT_CREATOR_TEST_SUPPORT_H

#include "tests/support/temp_dir.h"

#include <string>
#include <vector>

class Standby_Creator;

// One record of a creator configuration file.
struct Creator_Record {
  std::string agent;
  std::string dll;
  std::string init;
  std::string params;
};

// A private directory that also writes creator configuration files.
class Creator_Temp_Dir : public Temp_Dir {
public:
  Creator_Temp_Dir() : Temp_Dir("creator-test") {}

  // Writes records as a configuration file named name; returns its path.
  std::string write_config(const std::string& name, const std::vector<Creator_Record>& records) const;
};

// Full path of lib<name>.so in the build's library directory.
std::string plugin_path(const std::string& name);

// The counters of libtest_creators.so, reached by symbol.
class Test_Creators_Probe {
public:
  Test_Creators_Probe();   // opens the library (a reference of its own)
  Test_Creators_Probe(const Test_Creators_Probe&) = delete;
  Test_Creators_Probe& operator=(const Test_Creators_Probe&) = delete;
  ~Test_Creators_Probe();

  bool ok() const;
  int made() const;
  int destroyed() const;
  std::string args(const Standby_Creator* creator) const;  // "<argc>:<word>|..."

private:
  void* _handle;
  int (*_made)();
  int (*_destroyed)();
  const char* (*_args)(const Standby_Creator*);
};

// True when the library at path is mapped into the process.
bool library_loaded(const std::string& path);

#endif
