#ifndef RUNTIME_YAJL_GEN_H
#define RUNTIME_YAJL_GEN_H

#include "runtime/runtime_export.h"

#include <yajl/yajl_gen.h>

#include <cstddef>
#include <string>

// Streams keys and values into a yajl generator. The first failing status is
// kept and every later call is skipped, so a writer can stream a whole
// document and test status() once at the end.
class RUNTIME_EXPORT YAJL_Gen {
public:
  explicit YAJL_Gen(yajl_gen g, bool own = false);  // own: yajl_gen_free on destruction
  YAJL_Gen(const YAJL_Gen&) = delete;
  YAJL_Gen& operator=(const YAJL_Gen&) = delete;
  ~YAJL_Gen();

  yajl_gen get() const;
  yajl_gen_status status() const;  // first non-ok status seen, yajl_gen_status_ok otherwise

  YAJL_Gen& operator<<(const char* s);  // a null pointer writes null
  YAJL_Gen& operator<<(const std::string& s);
  YAJL_Gen& operator<<(bool b);
  YAJL_Gen& operator<<(int i);
  YAJL_Gen& operator<<(long l);
  YAJL_Gen& operator<<(long long ll);
  YAJL_Gen& operator<<(unsigned int u);
  YAJL_Gen& operator<<(unsigned long ul);  // above LLONG_MAX written as its exact digits

  YAJL_Gen& string(const char* s, size_t len);
  YAJL_Gen& number(const char* s, size_t len);
  YAJL_Gen& null();
  YAJL_Gen& open_map();
  YAJL_Gen& close_map();
  YAJL_Gen& open_array();
  YAJL_Gen& close_array();

private:
  YAJL_Gen& apply(yajl_gen_status st);

  yajl_gen gen_;
  bool own_;
  yajl_gen_status status_;
};

// Opens a map on construction and closes it on destruction.
class RUNTIME_EXPORT YAJL_Map_Guard {
public:
  explicit YAJL_Map_Guard(YAJL_Gen& gen);
  YAJL_Map_Guard(const YAJL_Map_Guard&) = delete;
  YAJL_Map_Guard& operator=(const YAJL_Map_Guard&) = delete;
  ~YAJL_Map_Guard();

private:
  YAJL_Gen& gen_;
};

// Opens an array on construction and closes it on destruction.
class RUNTIME_EXPORT YAJL_Array_Guard {
public:
  explicit YAJL_Array_Guard(YAJL_Gen& gen);
  YAJL_Array_Guard(const YAJL_Array_Guard&) = delete;
  YAJL_Array_Guard& operator=(const YAJL_Array_Guard&) = delete;
  ~YAJL_Array_Guard();

private:
  YAJL_Gen& gen_;
};

#endif
