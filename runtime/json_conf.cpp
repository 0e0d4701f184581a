/*
 * Reads a JSON array of records and hands them one at a time to a handler object. The loader is a
 * friend that writes a record's four strings into the handler's fields and then calls
 * handle_record(), so those fields hold one record at a time. An unusable file ends the load with
 * -1, while a bad record costs only itself.
 */
#include "runtime/json_conf.h"

#include "runtime/json_depth.h"

#include <ace/Log_Msg.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <new>

namespace {

// The string member name of record, or null when it is absent or no string.
const std::string* string_member(const nlohmann::json& record, const std::string& name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool read_file(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

// A null key gives an empty name whatever key_len says; otherwise exactly key_len bytes are
// copied, with no NUL needed.
JSON_Base_Conf::JSON_Base_Conf(const char* key, size_t key_len)
    : key_(key != nullptr ? std::string(key, key_len) : std::string()) {}

JSON_Base_Conf::~JSON_Base_Conf() = default;

const std::string& JSON_Base_Conf::key() const { return key_; }
const std::string& JSON_Base_Conf::uri() const { return uri_; }
const std::string& JSON_Base_Conf::dll() const { return dll_; }
const std::string& JSON_Base_Conf::init() const { return init_; }
const std::string& JSON_Base_Conf::params() const { return params_; }

int load_json_config(const char* path, JSON_Base_Conf& conf) {
  if (path == nullptr) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("No configuration file given\n")));
    return -1;
  }
  try {
    std::string text;
    // Cleared so that %m below cannot report an error left by an earlier call.
    errno = 0;
    if (!read_file(path, text)) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Unable to read configuration file '%C': %m\n"), path));
      return -1;
    }
    if (!json_depth_within(text)) {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Configuration file '%C' nests deeper than %B levels\n"), path,
                 JSON_MAX_DEPTH));
      return -1;
    }
    // With exceptions off, a syntax error yields a discarded value, which is no array and so takes
    // the same exit.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_array()) {
      ACE_ERROR((LM_ERROR,
                 ACE_TEXT("Configuration file '%C' is not a JSON array of records\n"), path));
      return -1;
    }
    static const char* const names[] = {"dll", "init", "params"};
    int loaded = 0;
    size_t index = 0;
    for (const auto& record : doc) {
      // Counted before the checks, so logged positions start at 1 and include skipped records.
      ++index;
      if (!record.is_object()) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Configuration file '%C': record %B is not an object, skipped\n"),
                   path, index));
        continue;
      }
      const std::string* values[4] = {string_member(record, conf.key_), string_member(record, names[0]),
                                      string_member(record, names[1]), string_member(record, names[2])};
      bool complete = true;
      // Slot 0 is the key member and a later slot i is names[i - 1], so a missing "init" shows at
      // i = 2. The loop goes on after a miss to log the others too.
      for (size_t i = 0; i < 4; ++i) {
        if (values[i] != nullptr) continue;
        ACE_ERROR((LM_ERROR,
                   ACE_TEXT("Configuration file '%C': record %B has no string member \"%C\", skipped\n"),
                   path, index, i == 0 ? conf.key_.c_str() : names[i - 1]));
        complete = false;
      }
      if (!complete) continue;
      // Copied only once all four are present, so the handler sees no mix of two records.
      conf.uri_ = *values[0];
      conf.dll_ = *values[1];
      conf.init_ = *values[2];
      conf.params_ = *values[3];
      // Caught inside the loop, so even a bad_alloc from the handler leaves later records to load.
      try {
        if (conf.handle_record()) ++loaded;
      } catch (const std::exception& e) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Configuration file '%C': record %B failed: %C\n"), path,
                   index, e.what()));
      } catch (...) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Configuration file '%C': record %B failed\n"), path,
                   index));
      }
    }
    return loaded;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Out of memory reading configuration file '%C'\n"), path));
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read configuration file '%C': %C\n"), path, e.what()));
  }
  return -1;
}
