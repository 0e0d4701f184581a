#ifndef STANDBY_STANDBY_DEF_READER_H
#define STANDBY_STANDBY_DEF_READER_H

#include "standby/standby_def.h"
#include "standby/standby_export.h"

#include "contracts/yajl_handler.h"

#include <cstddef>
#include <string>
#include <vector>

// Builds a Standby_Def from the parse events of a definition document, as
// they come: the text may arrive in any number of chunks, or a caller (the
// submit handler) may forward events itself without read(). Only the
// "options" subtree is built up as a tree.
//
// Use: open(), read() the text, read(nullptr, 0) to finish, get(). A reader
// serves one document: open() renews only the parser.
//
// Numbers: text with a fraction or an exponent is a real; other integers are
// 64-bit signed, or unsigned when only that fits (options only); integers
// beyond 64 bits are taken as reals. An option real beyond double's range
// (1e999) fails the parse, since it could not be written back. An "options"
// value that is not an object is ignored, like any key of the wrong kind.
class STANDBY_EXPORT Standby_Def_Reader : public YAJL_Handler {
public:
  Standby_Def_Reader();
  ~Standby_Def_Reader() override;
  Standby_Def_Reader(const Standby_Def_Reader&) = delete;
  Standby_Def_Reader& operator=(const Standby_Def_Reader&) = delete;

  bool open();     // a new parser with yajl's default options; false when none can be made
  void close();
  // Feeds bytes; a null pointer or zero length finishes the parse. False on a
  // syntax error, text cut short or a rejected value (logged).
  bool read(const char* text, size_t len);
  // The definition built from the last top-level object; null if none was seen.
  Standby_Def_var get() const;

protected:
  bool handle_null_i() override;
  bool handle_boolean_i(bool value) override;
  bool handle_integer_i(long long value) override;
  bool handle_double_i(double value) override;
  bool handle_number_i(const char* text, size_t len) override;
  bool handle_string_i(const char* text, size_t len) override;
  bool handle_start_map_i() override;
  bool handle_map_key_i(const char* key, size_t len) override;
  bool handle_end_map_i() override;
  bool handle_start_array_i() override;
  bool handle_end_array_i() override;

private:
  // Puts value into the innermost options container (member _key of an
  // object, or appended to an array); returns where it now lives.
  nlohmann::json* store_option(nlohmann::json&& value);
  bool handle_unsigned_i(unsigned long long value);
  // Called by every value event: an "options" key whose value is not an
  // object gives no options, and leaves options mode at once.
  void leave_options_without_object();

  auto_yajl_handle _handle;
  Standby_Def_var _def;
  std::string _key;
  std::string _path;
  std::vector<size_t> _path_marks;          // length of _path before each enclosing object began
  int _level;
  bool _is_options;
  std::vector<nlohmann::json*> _options;   // innermost container last; all inside _def's options
};

#endif
