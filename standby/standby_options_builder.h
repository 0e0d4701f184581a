#ifndef STANDBY_STANDBY_OPTIONS_BUILDER_H
#define STANDBY_STANDBY_OPTIONS_BUILDER_H

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <vector>

// Builds a definition's options tree from the parse events of its "options"
// object (its own braces included); several such objects add to one tree.
// Objects hold one member per name, the last one read wins, in ascending byte
// order of the names; arrays keep their order. Used by the reader for events
// forwarded to it and by Standby_Def for the options text it keeps.
//
// Hooks may throw std::bad_alloc; the callers turn it into a cancelled parse.
class Standby_Options_Builder {
public:
  explicit Standby_Options_Builder(nlohmann::json& root);   // root: an object
  Standby_Options_Builder(const Standby_Options_Builder&) = delete;
  Standby_Options_Builder& operator=(const Standby_Options_Builder&) = delete;

  void start_map();
  void start_array();
  void end_container();
  void key(const char* text, size_t len);
  void null();
  void boolean(bool value);
  void integer(long long value);
  void unsigned_integer(unsigned long long value);
  void real(double value);
  void string(const char* text, size_t len);
  // False for a real beyond double's range (it could not be written back).
  bool number(const char* text, size_t len);

  // Parses text (option objects one after the other, as the reader kept
  // them) into root. False when yajl refuses it or memory runs out (errno).
  static bool build(const std::string& text, nlohmann::json& root);

private:
  void store(nlohmann::json&& value, bool push);

  nlohmann::json& _root;
  std::vector<nlohmann::json*> _stack;   // innermost container last
  std::string _key;
};

// How the reader reads a number's text: a fraction or an exponent makes a
// real; an integer is signed when it fits, else unsigned, and beyond 64 bits
// the nearest real. Out of double's range a real reads as an infinity.
struct Standby_Number {
  enum Kind { SIGNED, UNSIGNED, REAL } kind;
  long long s;
  unsigned long long u;
  double d;
};
// False only when memory ran out on the rare slow path (errno ENOMEM).
bool read_standby_number(const char* text, size_t len, Standby_Number& out);

#endif
