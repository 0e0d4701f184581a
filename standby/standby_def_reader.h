#ifndef STANDBY_STANDBY_DEF_READER_H
#define STANDBY_STANDBY_DEF_READER_H

#include "standby/standby_def.h"
#include "standby/standby_export.h"

#include "runtime/yajl_arena.h"
#include "runtime/yajl_handler.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class Standby_Options_Builder;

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
//
// Text given to read() keeps its "options" objects as text in the record,
// which builds the tree on first use (Standby_Def::options()); events
// forwarded without read() build the tree as they come.
//
// Objects and arrays nest at most MAX_DEPTH deep, the document's own object
// included: deeper input is refused (logged) before anything recursive
// (writing the definition, copying its options) could exhaust a stack.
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

  static constexpr int MAX_DEPTH = 64;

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
  // yajl's callbacks straight to this class's hooks, for a reader of exactly
  // this class (a derived one keeps its overrides through the generic table).
  struct Direct;

  bool handle_unsigned_i(unsigned long long value);
  // Called by every value event: an "options" key whose value is not an
  // object gives no options, and leaves options mode at once.
  void leave_options_without_object();
  void set_key(const char* key, size_t len);
  void keep_key();   // the last key into our own buffer before its chunk goes
  template <size_t N>
  bool is_key(const char (&name)[N]) const;
  // The options object begins (start_map at level 2) or ends.
  void begin_options();
  void end_options();
  bool too_deep();
  // Where value events of the current object go, worked out once per
  // object and per key rather than per value.
  void find_context();
  void find_field();
  Standby_Def::Resource& resource();

  // The parser's own memory; before _handle, which is freed into it.
  YAJL_Arena _arena;
  auto_yajl_handle _handle;
  Standby_Def_var _def;
  // The last key: in the chunk being parsed, or inline when it fits (every
  // key the record knows does), or in _key_long.
  const char* _key;
  size_t _key_len;
  std::string _key_long;
  std::string _path;
  int _level;
  int _depth;                               // objects and arrays
  bool _is_options;
  // Options read as text: the chunk being parsed, and where the options
  // object began in it while one is open (_capturing).
  const char* _chunk;
  size_t _chunk_len;
  size_t _capture_from;
  bool _capturing;
  // Options from forwarded events: built into the record's tree.
  std::unique_ptr<Standby_Options_Builder> _builder;
  int _context;                             // enum in the .cpp
  int _field;
  char _key_inline[64];
  size_t _path_marks[MAX_DEPTH + 1];        // length of _path before each enclosing object began
};

#endif
