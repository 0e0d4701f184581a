// The definition reader's value hooks: each value event goes into the
// record's field that its object and key named, or into the options.

#include "standby/standby_def_reader.h"

#include "kort/key_value.h"
#include "runtime/relative_time.h"
#include "runtime/time_utils.h"
#include "standby/standby_def_reader_detail.h"
#include "standby/standby_options_builder.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cmath>
#include <string>

namespace {

using namespace standby_def_reader_detail;
using Schedule_Type = Standby_Def::Schedule::Type;

// Every word the writer produces reads back as its type.
const kort::Key2_Value_T<Schedule_Type> SCHEDULE_TYPES[] = {
  {"hourly", 6, Standby_Def::Schedule::TYPE_HOURLY},
  {"continuous", 10, Standby_Def::Schedule::TYPE_CONTINUOUS},
  {"on_demand", 9, Standby_Def::Schedule::TYPE_ON_DEMAND},
  {nullptr, 0, Standby_Def::Schedule::TYPE_ON_DEMAND},
};

// True when a number's text cannot read as an infinity: fewer than 300
// characters and no large positive exponent. Saves converting every number
// of options kept as text.
bool surely_finite(const char* text, size_t len)
{
  if (len >= 300)
    return false;
  const char* const end = text + len;
  const char* e = text;
  while (e < end && *e != 'e' && *e != 'E')
    ++e;
  if (e == end)
    return true;
  const char* p = e + 1;
  if (p < end && *p == '-')
    return true;
  if (p < end && *p == '+')
    ++p;
  if (end - p > 3)
    return false;
  size_t exponent = 0;
  for (; p < end; ++p)
    exponent = exponent * 10 + static_cast<size_t>(*p - '0');
  return exponent + len < 300;
}

// A field of a fresh record is empty: appending skips the general replace
// (a repeated key replaces as before).
inline void set_text(std::string& field, const char* text, size_t len)
{
  if (field.empty())
    field.append(text, len);
  else
    field.assign(text, len);
}

}  // namespace

inline Standby_Def::Resource& Standby_Def_Reader::resource()
{
  return _context == CTX_SOURCE ? _def->_source : _def->_target;
}

bool Standby_Def_Reader::handle_string_i(const char* text, size_t len)
{
  if (_capturing)
    return true;
  return guarded([&] {
    leave_options_without_object();
    if (!_def)
      return true;
    Standby_Def& def = *_def;
    switch (_field) {
    case F_NONE:
      if (_context == CTX_OPTIONS && _is_options)
        _builder->string(text, len);
      break;
    case F_ID:
      set_text(def._id, text, len);
      break;
    case F_AGENT:
      set_text(def._agent, text, len);
      break;
    case F_UID:
      set_text(def._uid, text, len);
      break;
    case F_USERNAME:
      set_text(def._username, text, len);
      break;
    case F_NAME:
      set_text(def._name, text, len);
      break;
    case F_CREATION_TIME: {
      time_t t = 0;
      if (!iso8601_to_posix_time(text, len, t)) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid creation time format: %s\n"), printable(text, len).c_str()));
        return false;
      }
      def._creation_time = t;
      break;
    }
    case F_ENTRIES:
      if (def._entries.empty())
        def._entries.reserve(2);   // most have one or two
      def._entries.emplace_back(text, len);
      break;
    case F_R_HOST_ID:
      set_text(resource().host_id, text, len);
      break;
    case F_R_ADDRESS:
      set_text(resource().address, text, len);
      break;
    case F_R_ID:
      set_text(resource().id, text, len);
      break;
    case F_R_NAME:
      set_text(resource().name, text, len);
      break;
    case F_R_INSTANCE_UUID:
      set_text(resource().instance_uuid, text, len);
      break;
    case F_R_DATA_DIR:
      set_text(resource().data_dir, text, len);
      break;
    case F_S_TYPE: {
      const kort::Key2_Value_T<Schedule_Type>* row = kort::get_key_value_entry(SCHEDULE_TYPES, text, len);
      if (row->key == nullptr) {
        // Better no standby than an on-demand one for someone who asked for a schedule.
        ACE_ERROR((LM_ERROR, ACE_TEXT("Unknown schedule type: %s\n"), printable(text, len).c_str()));
        return false;
      }
      def._schedule.type = row->value;
      break;
    }
    case F_S_START:
      if (!relative_time_to_seconds(text, len, def._schedule.start)) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid start time format: %s\n"), printable(text, len).c_str()));
        return false;
      }
      break;
    case F_S_END:
      if (!relative_time_to_seconds(text, len, def._schedule.end)) {
        ACE_ERROR((LM_ERROR, ACE_TEXT("Invalid end time format: %s\n"), printable(text, len).c_str()));
        return false;
      }
      break;
    default:
      break;
    }
    return true;
  });
}

bool Standby_Def_Reader::handle_integer_i(long long value)
{
  if (_capturing)
    return true;
  return guarded([&] {
    leave_options_without_object();
    if (!_def)
      return true;
    if (_field == F_REVISION)
      _def->_job_revision = static_cast<ACE_INT64>(value);
    else if (_field == F_S_INTERVAL)
      _def->_schedule.interval = static_cast<ACE_UINT32>(static_cast<unsigned long long>(value));
    else if (_is_options && _context == CTX_OPTIONS)
      _builder->integer(value);
    return true;
  });
}

// Integers that fit 64 bits only unsigned: kept as such in the options; no
// revision is that large, and the interval keeps its low 32 bits as it does
// for any other integer.
bool Standby_Def_Reader::handle_unsigned_i(unsigned long long value)
{
  if (_capturing)
    return true;
  return guarded([&] {
    leave_options_without_object();
    if (!_def)
      return true;
    if (_field == F_S_INTERVAL)
      _def->_schedule.interval = static_cast<ACE_UINT32>(value);
    else if (_field == F_NONE && _is_options && _context == CTX_OPTIONS)
      _builder->unsigned_integer(value);
    return true;
  });
}

bool Standby_Def_Reader::handle_double_i(double value)
{
  if (_capturing)
    return true;
  return guarded([&] {
    leave_options_without_object();
    if (_def && _is_options && _context == CTX_OPTIONS)
      _builder->real(value);
    return true;
  });
}

bool Standby_Def_Reader::handle_boolean_i(bool value)
{
  if (_capturing)
    return true;
  return guarded([&] {
    leave_options_without_object();
    if (!_def)
      return true;
    if (_field == F_ENABLED)
      _def->_enabled = value;
    else if (_is_options && _context == CTX_OPTIONS)
      _builder->boolean(value);
    return true;
  });
}

bool Standby_Def_Reader::handle_null_i()
{
  if (_capturing)
    return true;
  return guarded([&] {
    leave_options_without_object();
    if (_def && _is_options && _context == CTX_OPTIONS)
      _builder->null();
    return true;
  });
}

// A fraction or an exponent makes a real (1e3 is 1000.0, not 1); an integer
// keeps its integer kind, signed when it fits, else unsigned, and beyond 64
// bits it becomes the nearest real. An option real beyond double's range
// cancels the parse, also while the options are kept as text.
bool Standby_Def_Reader::handle_number_i(const char* text, size_t len)
{
  leave_options_without_object();
  if (_capturing && surely_finite(text, len))
    return true;
  Standby_Number n;
  if (!read_standby_number(text, len, n))
    return false;
  if (n.kind == Standby_Number::REAL && _is_options && std::isinf(n.d)) {
    errno = ERANGE;
    return false;
  }
  if (_capturing)
    return true;
  switch (n.kind) {
  case Standby_Number::SIGNED:
    return handle_integer_i(n.s);
  case Standby_Number::UNSIGNED:
    return handle_unsigned_i(n.u);
  case Standby_Number::REAL:
    break;
  }
  return handle_double_i(n.d);
}

