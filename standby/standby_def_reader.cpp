#include "standby/standby_def_reader.h"

#include "contracts/clock.h"
#include "contracts/relative_time.h"
#include "contracts/time_utils.h"
#include "kort/key_value.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>
#include <yajl/yajl_parse.h>

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <charconv>
#include <memory>
#include <new>
#include <system_error>

namespace {

using Schedule_Type = Standby_Def::Schedule::Type;

// Every word the writer produces reads back as its type.
const kort::Key2_Value_T<Schedule_Type> SCHEDULE_TYPES[] = {
  {"hourly", 6, Standby_Def::Schedule::TYPE_HOURLY},
  {"continuous", 10, Standby_Def::Schedule::TYPE_CONTINUOUS},
  {"on_demand", 9, Standby_Def::Schedule::TYPE_ON_DEMAND},
  {nullptr, 0, Standby_Def::Schedule::TYPE_ON_DEMAND},
};

// Keys are compared many times per document: the length first, and no
// strlen of the literal (comparing to a char* showed up at the top of the
// reader's profile).
template <size_t N>
bool is_key(const std::string& key, const char (&name)[N])
{
  return key.size() == N - 1 && std::memcmp(key.data(), name, N - 1) == 0;
}

// Runs a hook body; an allocation failure cancels the parse with ENOMEM
// instead of unwinding into yajl.
template <typename F>
bool guarded(F&& body)
{
  try {
    return body();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (const std::exception&) {
    errno = EINVAL;
  }
  return false;
}

// JSON numbers use '.', whatever locale the host has set.
double c_strtod(const std::string& text)
{
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) {
    double value = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

Standby_Def_Reader::Standby_Def_Reader() : _level(0), _is_options(false) {}

Standby_Def_Reader::~Standby_Def_Reader() { close(); }

bool Standby_Def_Reader::open()
{
  close();
  _handle.reset(yajl_alloc(get_yajl_default_callbacks(), nullptr, static_cast<YAJL_Handler*>(this)));
  return static_cast<bool>(_handle);
}

void Standby_Def_Reader::close() { _handle.reset(); }

bool Standby_Def_Reader::read(const char* text, size_t len)
{
  if (!_handle && !open())
    return false;
  yajl_status st;
  if (text != nullptr && len != 0)
    st = yajl_parse(_handle.get(), reinterpret_cast<const unsigned char*>(text), len);
  else
    st = yajl_complete_parse(_handle.get());
  if (st == yajl_status_ok)
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse standby definition: key=%s/%s\n"), _path.c_str(),
             _key.c_str()));
  return false;
}

Standby_Def_var Standby_Def_Reader::get() const { return _def; }

nlohmann::json* Standby_Def_Reader::store_option(nlohmann::json&& value)
{
  if (_options.empty() || _options.back() == nullptr)
    return nullptr;
  nlohmann::json& top = *_options.back();
  if (top.is_object()) {
    // Written files hold members in ascending order: a name after the last
    // one goes in at the end with one comparison, instead of a search down
    // the tree (which led the profile of definitions with large options).
    nlohmann::json::object_t& members = top.get_ref<nlohmann::json::object_t&>();
    if (members.empty() || members.rbegin()->first < _key)
      return &members.emplace_hint(members.end(), _key, std::move(value))->second;
    nlohmann::json& member = members[_key];
    member = std::move(value);
    return &member;
  }
  if (top.is_array()) {
    top.push_back(std::move(value));
    return &top.back();
  }
  return nullptr;
}

// Options mode at the top level means the "options" key was just read: a
// value other than an object is ignored like any key holding the wrong kind,
// rather than capturing the top-level values and schedule members after it.
void Standby_Def_Reader::leave_options_without_object()
{
  if (_is_options && _level == 1) {
    _is_options = false;
    if (!_options.empty())
      _options.pop_back();
  }
}

bool Standby_Def_Reader::handle_start_map_i()
{
  return guarded([this] {
    ++_level;
    if (_level == 1) {
      // One allocation for the record and its count; no memory gives
      // bad_alloc, which guarded() turns into ENOMEM and a cancelled parse.
      _def = std::make_shared<Standby_Def>();
      // Whatever an earlier top-level value left pointed into the record just released.
      _options.clear();
      _is_options = false;
    }
    _path_marks.push_back(_path.size());
    if (!_key.empty()) {
      if (!_path.empty())
        _path += '/';
      _path += _key;
    }
    if (_is_options && _level >= 3)
      _options.push_back(store_option(nlohmann::json::object()));
    return true;
  });
}

bool Standby_Def_Reader::handle_map_key_i(const char* key, size_t len)
{
  return guarded([&] {
    _key.assign(key, len);
    if (_level == 1 && _def && is_key(_key, "options")) {
      _is_options = true;
      _options.push_back(_def->_options.get());
    }
    return true;
  });
}

bool Standby_Def_Reader::handle_end_map_i()
{
  return guarded([this] {
    // Back to the path before this object began: cutting at the last "/"
    // would go wrong for a key holding "/" or an empty key, and a "/" in an
    // option name would then hide the source, target and schedule members.
    if (!_path_marks.empty()) {
      _path.resize(_path_marks.back());
      _path_marks.pop_back();
    } else {
      const size_t slash = _path.rfind('/');
      _path.erase(slash == std::string::npos ? 0 : slash);
    }
    _key.clear();
    --_level;
    if (_level == 1)
      _is_options = false;
    if (_is_options && !_options.empty())
      _options.pop_back();
    if (_level == 0 && _def && _def->_creation_time == 0)
      _def->_creation_time = Clock::instance()->now();
    return true;
  });
}

bool Standby_Def_Reader::handle_start_array_i()
{
  return guarded([this] {
    leave_options_without_object();
    if (_is_options)
      _options.push_back(store_option(nlohmann::json::array()));
    return true;
  });
}

bool Standby_Def_Reader::handle_end_array_i()
{
  if (_is_options && !_options.empty())
    _options.pop_back();
  return true;
}

bool Standby_Def_Reader::handle_string_i(const char* text, size_t len)
{
  return guarded([&] {
    leave_options_without_object();
    if (!_def)
      return true;
    Standby_Def& def = *_def;
    if (_level == 1) {
      if (is_key(_key, "id"))
        def._id.assign(text, len);
      else if (is_key(_key, "agent"))
        def._agent.assign(text, len);
      else if (is_key(_key, "uid"))
        def._uid.assign(text, len);
      else if (is_key(_key, "username"))
        def._username.assign(text, len);
      else if (is_key(_key, "name"))
        def._name.assign(text, len);
      else if (is_key(_key, "creation_time")) {
        time_t t = 0;
        if (!iso8601_to_posix_time(text, len, t)) {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid creation time format: %s\n"), std::string(text, len).c_str()));
          return false;
        }
        def._creation_time = t;
      } else if (is_key(_key, "entries"))
        def._entries.emplace_back(text, len);
      return true;
    }
    if (is_key(_path, "source") || is_key(_path, "target")) {
      Standby_Def::Resource& r = is_key(_path, "source") ? def._source : def._target;
      if (is_key(_key, "host_id"))
        r.host_id.assign(text, len);
      else if (is_key(_key, "address"))
        r.address.assign(text, len);
      else if (is_key(_key, "id"))
        r.id.assign(text, len);
      else if (is_key(_key, "name"))
        r.name.assign(text, len);
      else if (is_key(_key, "instance_uuid"))
        r.instance_uuid.assign(text, len);
      else if (is_key(_key, "data_dir"))
        r.data_dir.assign(text, len);
      return true;
    }
    if (_is_options) {
      store_option(nlohmann::json(std::string(text, len)));
      return true;
    }
    if (is_key(_path, "schedule")) {
      if (is_key(_key, "type")) {
        const kort::Key2_Value_T<Schedule_Type>* row = kort::get_key_value_entry(SCHEDULE_TYPES, text, len);
        if (row->key == nullptr) {
          // Better no standby than an on-demand one for someone who asked for a schedule.
          ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown schedule type: %s\n"), std::string(text, len).c_str()));
          return false;
        }
        def._schedule.type = row->value;
      } else if (is_key(_key, "start")) {
        if (!relative_time_to_seconds(text, len, def._schedule.start)) {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid start time format: %s\n"), std::string(text, len).c_str()));
          return false;
        }
      } else if (is_key(_key, "end")) {
        if (!relative_time_to_seconds(text, len, def._schedule.end)) {
          ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid end time format: %s\n"), std::string(text, len).c_str()));
          return false;
        }
      }
    }
    return true;
  });
}

bool Standby_Def_Reader::handle_integer_i(long long value)
{
  return guarded([&] {
    leave_options_without_object();
    if (!_def)
      return true;
    if (_level == 1 && is_key(_key, "revision")) {
      _def->_job_revision = static_cast<ACE_INT64>(value);
      return true;
    }
    if (_is_options) {
      store_option(nlohmann::json(static_cast<nlohmann::json::number_integer_t>(value)));
      return true;
    }
    if (is_key(_path, "schedule") && is_key(_key, "interval"))
      _def->_schedule.interval = static_cast<ACE_UINT32>(static_cast<unsigned long long>(value));
    return true;
  });
}

// Integers that fit 64 bits only unsigned: kept as such in the options; no
// revision is that large, and the interval keeps its low 32 bits as it does
// for any other integer.
bool Standby_Def_Reader::handle_unsigned_i(unsigned long long value)
{
  return guarded([&] {
    leave_options_without_object();
    if (!_def)
      return true;
    if (_level == 1 && is_key(_key, "revision"))
      return true;
    if (_is_options) {
      store_option(nlohmann::json(static_cast<nlohmann::json::number_unsigned_t>(value)));
      return true;
    }
    if (is_key(_path, "schedule") && is_key(_key, "interval"))
      _def->_schedule.interval = static_cast<ACE_UINT32>(value);
    return true;
  });
}

bool Standby_Def_Reader::handle_double_i(double value)
{
  return guarded([&] {
    leave_options_without_object();
    if (_def && _is_options)
      store_option(nlohmann::json(value));
    return true;
  });
}

bool Standby_Def_Reader::handle_boolean_i(bool value)
{
  return guarded([&] {
    leave_options_without_object();
    if (!_def)
      return true;
    if (_level == 1 && is_key(_key, "enabled")) {
      _def->_enabled = value;
      return true;
    }
    if (_is_options)
      store_option(nlohmann::json(value));
    return true;
  });
}

bool Standby_Def_Reader::handle_null_i()
{
  return guarded([&] {
    leave_options_without_object();
    if (_def && _is_options)
      store_option(nlohmann::json(nullptr));
    return true;
  });
}

// A fraction or an exponent makes a real (1e3 is 1000.0, not 1); an integer
// keeps its integer kind, signed when it fits, else unsigned, and beyond 64
// bits it becomes the nearest real. An option real beyond double's range
// cancels the parse.
bool Standby_Def_Reader::handle_number_i(const char* text, size_t len)
{
  leave_options_without_object();
  bool real = false;
  for (size_t i = 0; i < len; ++i)
    if (text[i] == '.' || text[i] == 'e' || text[i] == 'E')
      real = true;
  if (!real) {
    long long value = 0;
    const std::from_chars_result r = std::from_chars(text, text + len, value, 10);
    if (r.ec == std::errc() && r.ptr == text + len)
      return handle_integer_i(value);
    unsigned long long uvalue = 0;
    const std::from_chars_result u = std::from_chars(text, text + len, uvalue, 10);
    if (u.ec == std::errc() && u.ptr == text + len)
      return handle_unsigned_i(uvalue);
  }
  bool ok = false;
  double value = 0.0;
  // from_chars reads JSON's number form without a locale or a copy; a value
  // out of double's range (it leaves those alone) goes through strtod, whose
  // infinity or denormal result the caller judges as before.
  const std::from_chars_result r = std::from_chars(text, text + len, value);
  if (r.ec == std::errc() && r.ptr == text + len)
    ok = true;
  else
    ok = guarded([&] {
      value = c_strtod(std::string(text, len));
      return true;
    });
  if (!ok)
    return false;
  // A real beyond double's range cannot be kept, and the writer could only
  // put null in its place: refuse it rather than change the options.
  if (_is_options && std::isinf(value)) {
    errno = ERANGE;
    return false;
  }
  return handle_double_i(value);
}
