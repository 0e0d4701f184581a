#ifndef RUNTIME_JSON_CONF_H
#define RUNTIME_JSON_CONF_H

#include "runtime/runtime_export.h"

#include <cstddef>
#include <string>

// One record handler for load_json_config. The loader fills uri_ (the value of
// the member named key_), dll_, init_ and params_ and then calls
// handle_record() once per record.
class RUNTIME_EXPORT JSON_Base_Conf {
public:
  JSON_Base_Conf(const char* key, size_t key_len);
  JSON_Base_Conf(const JSON_Base_Conf&) = delete;
  JSON_Base_Conf& operator=(const JSON_Base_Conf&) = delete;
  virtual ~JSON_Base_Conf();

  // Acts on the current record; true when it was taken.
  virtual bool handle_record() = 0;

  const std::string& key() const;
  const std::string& uri() const;
  const std::string& dll() const;
  const std::string& init() const;
  const std::string& params() const;

protected:
  std::string key_, uri_, dll_, init_, params_;

  friend RUNTIME_EXPORT int load_json_config(const char* path, JSON_Base_Conf& conf);
};

// Reads a configuration file shaped
//   [ { "<key>": "...", "dll": "...", "init": "...", "params": "..." }, ... ]
// (other members ignored). A file that cannot be read or is not such an
// array is logged at LM_ERROR and loads nothing: -1. A record that is not an
// object or lacks one of the four string members is logged at LM_ERROR and
// skipped; the others still load. Returns the number of records for which
// handle_record() returned true. An exception from handle_record() is logged
// and counts as false.
RUNTIME_EXPORT int load_json_config(const char* path, JSON_Base_Conf& conf);

#endif
