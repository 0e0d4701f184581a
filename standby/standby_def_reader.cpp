#include "standby/standby_def_reader.h"

#include "contracts/clock.h"
#include "runtime/relative_time.h"
#include "runtime/time_utils.h"
#include "kort/key_value.h"
#include "standby/standby_options_builder.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>
#include <yajl/yajl_parse.h>

#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <charconv>
#include <memory>
#include <new>
#include <system_error>
#include <typeinfo>

namespace {

using Schedule_Type = Standby_Def::Schedule::Type;

// Every word the writer produces reads back as its type.
const kort::Key2_Value_T<Schedule_Type> SCHEDULE_TYPES[] = {
  {"hourly", 6, Standby_Def::Schedule::TYPE_HOURLY},
  {"continuous", 10, Standby_Def::Schedule::TYPE_CONTINUOUS},
  {"on_demand", 9, Standby_Def::Schedule::TYPE_ON_DEMAND},
  {nullptr, 0, Standby_Def::Schedule::TYPE_ON_DEMAND},
};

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

// Paths are compared many times per document: the length first, and no
// strlen of the literal.
template <size_t N>
bool is_text(const std::string& text, const char (&name)[N])
{
  return text.size() == N - 1 && std::memcmp(text.data(), name, N - 1) == 0;
}

// Objects whose members the record takes, by the path that leads to them.
enum Context { CTX_OTHER, CTX_TOP, CTX_SOURCE, CTX_TARGET, CTX_SCHEDULE, CTX_OPTIONS };

// The record's fields, by the context and key of the value.
enum Field {
  F_NONE,
  F_ID, F_AGENT, F_UID, F_USERNAME, F_NAME, F_CREATION_TIME, F_ENTRIES, F_REVISION, F_ENABLED,
  F_R_HOST_ID, F_R_ADDRESS, F_R_ID, F_R_NAME, F_R_INSTANCE_UUID, F_R_DATA_DIR,
  F_S_TYPE, F_S_START, F_S_END, F_S_INTERVAL,
};

// Equality with a literal of known length: compilers turn this memcmp into a
// few loads, where a table of names costs a library call per row.
#define KEY_IS(key, lit) (std::memcmp((key), lit, sizeof lit - 1) == 0)

// Keys by length first: one or two comparisons per key.
Field top_field(const char* k, size_t len)
{
  switch (len) {
  case 2: return KEY_IS(k, "id") ? F_ID : F_NONE;
  case 3: return KEY_IS(k, "uid") ? F_UID : F_NONE;
  case 4: return KEY_IS(k, "name") ? F_NAME : F_NONE;
  case 5: return KEY_IS(k, "agent") ? F_AGENT : F_NONE;
  case 7: return KEY_IS(k, "entries") ? F_ENTRIES : KEY_IS(k, "enabled") ? F_ENABLED : F_NONE;
  case 8: return KEY_IS(k, "username") ? F_USERNAME : KEY_IS(k, "revision") ? F_REVISION : F_NONE;
  case 13: return KEY_IS(k, "creation_time") ? F_CREATION_TIME : F_NONE;
  default: return F_NONE;
  }
}

Field resource_field(const char* k, size_t len)
{
  switch (len) {
  case 2: return KEY_IS(k, "id") ? F_R_ID : F_NONE;
  case 4: return KEY_IS(k, "name") ? F_R_NAME : F_NONE;
  case 7: return KEY_IS(k, "host_id") ? F_R_HOST_ID : KEY_IS(k, "address") ? F_R_ADDRESS : F_NONE;
  case 8: return KEY_IS(k, "data_dir") ? F_R_DATA_DIR : F_NONE;
  case 13: return KEY_IS(k, "instance_uuid") ? F_R_INSTANCE_UUID : F_NONE;
  default: return F_NONE;
  }
}

Field schedule_field(const char* k, size_t len)
{
  switch (len) {
  case 3: return KEY_IS(k, "end") ? F_S_END : F_NONE;
  case 4: return KEY_IS(k, "type") ? F_S_TYPE : F_NONE;
  case 5: return KEY_IS(k, "start") ? F_S_START : F_NONE;
  case 8: return KEY_IS(k, "interval") ? F_S_INTERVAL : F_NONE;
  default: return F_NONE;
  }
}

#undef KEY_IS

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

// For log lines only: a key or value as a C string.
std::string printable(const char* text, size_t len)
{
  try {
    return std::string(text, len);
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

}  // namespace

struct Standby_Def_Reader::Direct {
  static Standby_Def_Reader& r(void* ctx) { return *static_cast<Standby_Def_Reader*>(ctx); }
  static int null(void* ctx) { return r(ctx).Standby_Def_Reader::handle_null_i(); }
  static int boolean(void* ctx, int b) { return r(ctx).Standby_Def_Reader::handle_boolean_i(b != 0); }
  static int number(void* ctx, const char* s, size_t len) { return r(ctx).Standby_Def_Reader::handle_number_i(s, len); }
  static int string(void* ctx, const unsigned char* s, size_t len)
  {
    return r(ctx).Standby_Def_Reader::handle_string_i(reinterpret_cast<const char*>(s), len);
  }
  static int start_map(void* ctx) { return r(ctx).Standby_Def_Reader::handle_start_map_i(); }
  static int map_key(void* ctx, const unsigned char* s, size_t len)
  {
    return r(ctx).Standby_Def_Reader::handle_map_key_i(reinterpret_cast<const char*>(s), len);
  }
  static int end_map(void* ctx) { return r(ctx).Standby_Def_Reader::handle_end_map_i(); }
  static int start_array(void* ctx) { return r(ctx).Standby_Def_Reader::handle_start_array_i(); }
  static int end_array(void* ctx) { return r(ctx).Standby_Def_Reader::handle_end_array_i(); }
  // The hooks catch what they could throw themselves; numbers as text, as
  // in the generic table.
  static const yajl_callbacks CALLBACKS;
};

const yajl_callbacks Standby_Def_Reader::Direct::CALLBACKS = {
  null, boolean, nullptr, nullptr, number, string, start_map, map_key, end_map, start_array, end_array,
};

Standby_Def_Reader::Standby_Def_Reader()
    : _key(_key_inline),
      _key_len(0),
      _level(0),
      _depth(0),
      _is_options(false),
      _chunk(nullptr),
      _chunk_len(0),
      _capture_from(0),
      _capturing(false),
      _context(CTX_OTHER),
      _field(F_NONE)
{
}

Standby_Def_Reader::~Standby_Def_Reader() { close(); }

namespace {

// Each block of the arena starts with its size, for realloc.
const size_t ARENA_HEADER = 16;

size_t round16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }

}  // namespace

void* Standby_Def_Reader::arena_malloc(void* ctx, size_t size)
{
  Arena& a = *static_cast<Arena*>(ctx);
  const size_t need = ARENA_HEADER + round16(size);
  if (size <= Arena::SIZE && need <= Arena::SIZE - a.used) {
    unsigned char* block = a.data + a.used;
    std::memcpy(block, &size, sizeof size);
    a.last = a.used;
    a.used += need;
    return block + ARENA_HEADER;
  }
  return std::malloc(size);
}

void* Standby_Def_Reader::arena_realloc(void* ctx, void* ptr, size_t size)
{
  Arena& a = *static_cast<Arena*>(ctx);
  unsigned char* p = static_cast<unsigned char*>(ptr);
  if (p == nullptr)
    return arena_malloc(ctx, size);
  if (p < a.data || p >= a.data + Arena::SIZE)
    return std::realloc(ptr, size);
  unsigned char* block = p - ARENA_HEADER;
  size_t old = 0;
  std::memcpy(&old, block, sizeof old);
  // The newest block grows where it is while there is room.
  if (static_cast<size_t>(block - a.data) == a.last && size <= Arena::SIZE &&
      ARENA_HEADER + round16(size) <= Arena::SIZE - a.last) {
    std::memcpy(block, &size, sizeof size);
    a.used = a.last + ARENA_HEADER + round16(size);
    return p;
  }
  void* moved = arena_malloc(ctx, size);
  if (moved != nullptr)
    std::memcpy(moved, p, old < size ? old : size);
  return moved;
}

void Standby_Def_Reader::arena_free(void* ctx, void* ptr)
{
  Arena& a = *static_cast<Arena*>(ctx);
  unsigned char* p = static_cast<unsigned char*>(ptr);
  if (p != nullptr && (p < a.data || p >= a.data + Arena::SIZE))
    std::free(ptr);
  // Arena blocks go with the reader.
}

bool Standby_Def_Reader::open()
{
  close();
  yajl_alloc_funcs funcs = {&Standby_Def_Reader::arena_malloc, &Standby_Def_Reader::arena_realloc,
                            &Standby_Def_Reader::arena_free, &_arena};
  if (typeid(*this) == typeid(Standby_Def_Reader))
    _handle.reset(yajl_alloc(&Direct::CALLBACKS, &funcs, this));
  else
    _handle.reset(yajl_alloc(get_yajl_default_callbacks(), &funcs, static_cast<YAJL_Handler*>(this)));
  return static_cast<bool>(_handle);
}

void Standby_Def_Reader::close() { _handle.reset(); }

bool Standby_Def_Reader::read(const char* text, size_t len)
{
  if (!_handle && !open())
    return false;
  yajl_status st;
  if (text != nullptr && len != 0) {
    _chunk = text;
    _chunk_len = len;
    _capture_from = 0;
    st = yajl_parse(_handle.get(), reinterpret_cast<const unsigned char*>(text), len);
    // An options object still open goes on in the next chunk.
    if (st == yajl_status_ok && _capturing && _def) {
      try {
        _def->_options_text.append(text + _capture_from, len - _capture_from);
      } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        st = yajl_status_error;
      }
    }
    if (st == yajl_status_ok)
      keep_key();
    _chunk = nullptr;
    _chunk_len = 0;
  } else {
    st = yajl_complete_parse(_handle.get());
  }
  if (st == yajl_status_ok)
    return true;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse standby definition: key=%s/%s\n"), _path.c_str(),
             printable(_key, _key_len).c_str()));
  keep_key();
  _chunk = nullptr;
  _chunk_len = 0;
  return false;
}

Standby_Def_var Standby_Def_Reader::get() const { return _def; }

inline void Standby_Def_Reader::set_key(const char* key, size_t len)
{
  // A key inside the text being parsed stays there until read() returns,
  // which copies it if it is still the last one.
  if (_chunk != nullptr && key >= _chunk && key + len <= _chunk + _chunk_len) {
    _key = key;
  } else if (len <= sizeof _key_inline) {
    std::memcpy(_key_inline, key, len);
    _key = _key_inline;
  } else {
    _key_long.assign(key, len);
    _key = _key_long.data();
  }
  _key_len = len;
}

void Standby_Def_Reader::keep_key()
{
  if (_key != _key_inline && _key != _key_long.data()) {
    const char* key = _key;
    _chunk = nullptr;
    try {
      set_key(key, _key_len);
    } catch (const std::bad_alloc&) {
      _key = _key_inline;
      _key_len = 0;
    }
  }
}

template <size_t N>
bool Standby_Def_Reader::is_key(const char (&name)[N]) const
{
  return _key_len == N - 1 && std::memcmp(_key, name, N - 1) == 0;
}

void Standby_Def_Reader::find_context()
{
  if (_is_options && _level >= 2)
    _context = CTX_OPTIONS;
  else if (_level == 1)
    _context = CTX_TOP;
  else if (is_text(_path, "source"))
    _context = CTX_SOURCE;
  else if (is_text(_path, "target"))
    _context = CTX_TARGET;
  else if (is_text(_path, "schedule"))
    _context = CTX_SCHEDULE;
  else
    _context = CTX_OTHER;
}

inline void Standby_Def_Reader::find_field()
{
  switch (_context) {
  case CTX_TOP:
    _field = top_field(_key, _key_len);
    break;
  case CTX_SOURCE:
  case CTX_TARGET:
    _field = resource_field(_key, _key_len);
    break;
  case CTX_SCHEDULE:
    _field = schedule_field(_key, _key_len);
    break;
  default:
    _field = F_NONE;
    break;
  }
}

inline Standby_Def::Resource& Standby_Def_Reader::resource()
{
  return _context == CTX_SOURCE ? _def->_source : _def->_target;
}

bool Standby_Def_Reader::too_deep()
{
  if (++_depth <= MAX_DEPTH)
    return false;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby definition nested deeper than %d levels\n"), MAX_DEPTH));
  errno = EINVAL;
  return true;
}

// Options mode at the top level means the "options" key was just read: a
// value other than an object is ignored like any key holding the wrong kind,
// rather than capturing the top-level values and schedule members after it.
inline void Standby_Def_Reader::leave_options_without_object()
{
  if (_is_options && _level == 1)
    _is_options = false;
}

// Text being read keeps the options as their text: the object's bytes from
// its "{", found through yajl's count of the chunk's bytes consumed, which
// stands just past the brace when its event arrives.
void Standby_Def_Reader::begin_options()
{
  // Once a tree exists (forwarded events came first), it takes what follows.
  if (_chunk != nullptr && _handle && _def->_options_tree.load(std::memory_order_relaxed) == nullptr) {
    const size_t consumed = yajl_get_bytes_consumed(_handle.get());
    if (consumed >= 1 && consumed <= _chunk_len && _chunk[consumed - 1] == '{') {
      if (!_def->_options_text.empty())
        _def->_options_text += ' ';
      _capture_from = consumed - 1;
      _capturing = true;
      return;
    }
  }
  if (_def->_options_tree.load(std::memory_order_relaxed) == nullptr) {
    std::unique_ptr<nlohmann::json> tree(new nlohmann::json(nlohmann::json::object()));
    // Text kept by an earlier options object of this document comes first.
    if (!_def->_options_text.empty() && !Standby_Options_Builder::build(_def->_options_text, *tree))
      throw std::bad_alloc();
    _def->_options_text.clear();
    _def->_options_tree.store(tree.release(), std::memory_order_relaxed);
  }
  if (!_builder)
    _builder.reset(new Standby_Options_Builder(*_def->_options_tree.load(std::memory_order_relaxed)));
  _builder->start_map();
}

void Standby_Def_Reader::end_options()
{
  if (!_capturing) {
    if (_builder)
      _builder->end_container();
    return;
  }
  _capturing = false;
  if (_chunk == nullptr || !_handle)
    return;
  const size_t consumed = yajl_get_bytes_consumed(_handle.get());
  if (consumed > _capture_from && consumed <= _chunk_len)
    _def->_options_text.append(_chunk + _capture_from, consumed - _capture_from);
}

bool Standby_Def_Reader::handle_start_map_i()
{
  return guarded([this] {
    if (too_deep())
      return false;
    ++_level;
    if (_level == 1) {
      // One allocation for the record and its count; no memory gives
      // bad_alloc, which guarded() turns into ENOMEM and a cancelled parse.
      _def = std::make_shared<Standby_Def>();
      // Whatever an earlier top-level value left pointed into the record just released.
      _builder.reset();
      _capturing = false;
      _is_options = false;
    }
    // Events forwarded out of balance may take the level below 0.
    if (_level >= 0)
      _path_marks[_level] = _path.size();
    if (_key_len != 0) {
      if (!_path.empty())
        _path += '/';
      _path.append(_key, _key_len);
    }
    if (_is_options && !_capturing) {
      if (_level == 2) {
        try {
          begin_options();
        } catch (...) {
          _is_options = false;
          throw;
        }
      } else
        _builder->start_map();
    }
    if (!_capturing)
      find_context();
    _field = F_NONE;
    return true;
  });
}

bool Standby_Def_Reader::handle_map_key_i(const char* key, size_t len)
{
  return guarded([&] {
    set_key(key, len);
    if (_capturing)
      return true;
    if (_is_options) {
      _builder->key(key, len);
    } else if (_level == 1 && _def && is_key("options")) {
      _is_options = true;
      _field = F_NONE;
    } else {
      find_field();
    }
    return true;
  });
}

bool Standby_Def_Reader::handle_end_map_i()
{
  return guarded([this] {
    if (_depth > 0)
      --_depth;
    // Back to the path before this object began: cutting at the last "/"
    // would go wrong for a key holding "/" or an empty key, and a "/" in an
    // option name would then hide the source, target and schedule members.
    if (_level >= 1)
      _path.resize(_path_marks[_level]);
    _key_len = 0;
    _field = F_NONE;
    --_level;
    if (_is_options) {
      if (_level == 1) {
        end_options();
        _is_options = false;
      } else if (!_capturing) {
        _builder->end_container();
      }
    }
    if (!_capturing)
      find_context();
    if (_level == 0 && _def && _def->_creation_time == 0)
      _def->_creation_time = Clock::instance()->now();
    return true;
  });
}

bool Standby_Def_Reader::handle_start_array_i()
{
  return guarded([this] {
    if (too_deep())
      return false;
    leave_options_without_object();
    if (_is_options && !_capturing)
      _builder->start_array();
    return true;
  });
}

bool Standby_Def_Reader::handle_end_array_i()
{
  if (_depth > 0)
    --_depth;
  if (_is_options && !_capturing)
    _builder->end_container();
  return true;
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

