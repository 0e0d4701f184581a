#include "standby/standby_def_reader.h"

#include "contracts/clock.h"
#include "standby/standby_def_reader_detail.h"
#include "standby/standby_options_builder.h"

#include <ace/Log_Msg.h>
#include <nlohmann/json.hpp>
#include <yajl/yajl_parse.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <typeinfo>

namespace {

using namespace standby_def_reader_detail;

// Paths are compared many times per document: the length first, and no
// strlen of the literal.
template <size_t N>
bool is_text(const std::string& text, const char (&name)[N])
{
  return text.size() == N - 1 && std::memcmp(text.data(), name, N - 1) == 0;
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

bool Standby_Def_Reader::open()
{
  close();
  yajl_alloc_funcs funcs = _arena.funcs();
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

bool Standby_Def_Reader::too_deep()
{
  if (++_depth <= MAX_DEPTH)
    return false;
  ACE_ERROR((LM_ERROR, ACE_TEXT("Standby definition nested deeper than %d levels\n"), MAX_DEPTH));
  errno = EINVAL;
  return true;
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
