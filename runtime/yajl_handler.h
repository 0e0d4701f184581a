#ifndef RUNTIME_YAJL_HANDLER_H
#define RUNTIME_YAJL_HANDLER_H

#include "runtime/runtime_export.h"

#include <yajl/yajl_parse.h>

#include <cstddef>
#include <memory>

// Receiver of yajl parse events. The public entry points are what the
// callback table (and anything that forwards events) calls; they never let an
// exception out into yajl's C frames: one thrown by a hook is logged and
// cancels the parse. A hook that returns false cancels the parse as well
// (yajl_status_client_canceled).
class RUNTIME_EXPORT YAJL_Handler {
public:
  YAJL_Handler() = default;
  YAJL_Handler(const YAJL_Handler&) = delete;
  YAJL_Handler& operator=(const YAJL_Handler&) = delete;
  virtual ~YAJL_Handler();

  bool handle_null();
  bool handle_boolean(bool value);
  bool handle_integer(long long value);
  bool handle_double(double value);
  bool handle_number(const char* text, size_t len);
  bool handle_string(const char* text, size_t len);
  bool handle_start_map();
  bool handle_map_key(const char* key, size_t len);
  bool handle_end_map();
  bool handle_start_array();
  bool handle_end_array();

protected:
  // Defaults accept and ignore, except handle_number_i: text without '.',
  // 'e' or 'E' that fits long long goes to handle_integer_i, any other
  // number to handle_double_i (beyond double's range: false).
  virtual bool handle_null_i();
  virtual bool handle_boolean_i(bool value);
  virtual bool handle_integer_i(long long value);
  virtual bool handle_double_i(double value);
  virtual bool handle_number_i(const char* text, size_t len);
  virtual bool handle_string_i(const char* text, size_t len);
  virtual bool handle_start_map_i();
  virtual bool handle_map_key_i(const char* key, size_t len);
  virtual bool handle_end_map_i();
  virtual bool handle_start_array_i();
  virtual bool handle_end_array_i();
};

// Callback table for yajl_alloc with a YAJL_Handler* as context. Numbers are
// delivered as their text to handle_number, so integers beyond 64 bits and
// exponent forms reach the handler unrounded.
RUNTIME_EXPORT const yajl_callbacks* get_yajl_default_callbacks();

struct RUNTIME_EXPORT YAJL_Handle_Delete {
  void operator()(yajl_handle h) const;  // yajl_free
};
using auto_yajl_handle = std::unique_ptr<yajl_handle_t, YAJL_Handle_Delete>;

#endif
