#ifndef STANDBY_STANDBY_DEF_CHECK_H
#define STANDBY_STANDBY_DEF_CHECK_H

#include "standby/standby_def.h"
#include "standby/standby_def_errors.h"
#include "standby/standby_export.h"

#include <cstddef>
#include <string>
#include <vector>

// Checks a submitted definition against its format while its parse events
// stream by, beside the reader: keys the format does not have, values of
// another JSON type than the key takes, times and schedule words the reader
// cannot convert. check_def() then checks what needs the whole record: an
// id that cannot be a file name, a schedule the scheduler cannot make.
//
// What is under "options" belongs to the plug-in and is not looked at here.
// A top-level array is looked through, as the reader reads it.
class STANDBY_EXPORT Standby_Def_Check {
public:
  enum Kind { KIND_NULL, KIND_BOOLEAN, KIND_INTEGER, KIND_REAL, KIND_STRING };

  Standby_Def_Check();

  // A scalar; text holds a string's bytes or a number's text.
  void value(Kind kind, const char* text, size_t len);
  void start_map();
  void key(const char* text, size_t len);
  void end_map();
  void start_array();
  void end_array();

  // Errors found so far; a caller may count them before and after an event.
  const Standby_Def_Errors& errors() const { return _errors; }
  Standby_Def_Errors& errors() { return _errors; }

  // The checks on the record the reader built.
  static void check_def(const Standby_Def& def, Standby_Def_Errors& errors);

private:
  enum Expect { EXPECT_ANY, EXPECT_DEFINITION, EXPECT_RESOURCE, EXPECT_SCHEDULE, EXPECT_OPTIONS, EXPECT_STRING_LIST,
                EXPECT_STRING, EXPECT_BOOLEAN, EXPECT_INTEGER, EXPECT_UNKNOWN };

  struct Frame {
    bool array;
    Expect expect;       // what this container holds (a definition, a resource, ...)
    std::string path;    // the container's own path
    std::string key;     // object: the member being read
    size_t index;        // array: the next element's index
  };

  // Where the next value goes, and what it must be; false when it is inside
  // something already refused (nothing more is said about it).
  bool next(std::string& path, Expect& expect, std::string& name);
  void after_value();
  void refuse(const std::string& path, Expect expect, const std::string& name, const char* got);
  void check_string(const std::string& path, const std::string& name, const char* text, size_t len);
  void check_integer(const std::string& path, const std::string& name, const char* text, size_t len);

  std::vector<Frame> _stack;
  int _skip;             // depth inside a refused container
  Standby_Def_Errors _errors;
};

#endif
