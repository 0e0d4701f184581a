#ifndef KORT_KEY_VALUE_H
#define KORT_KEY_VALUE_H

#include <cstddef>
#include <cstring>

// Constant name tables: rows {name, value} or {name, length, value}, ended by
// a row whose name is null. Tables are short and built at compile time, so a
// linear scan is all they need.
namespace kort {

template <typename V>
struct Key_Value_T
{
  const char* key;
  V value;
};

template <typename V>
struct Key2_Value_T
{
  const char* key;
  size_t length;
  V value;
};

// First row whose name equals `name` byte for byte, or the terminating row.
template <typename V>
const Key_Value_T<V>* get_key_value_entry(const Key_Value_T<V>* table, const char* name)
{
  const Key_Value_T<V>* row = table;
  for (; row->key != nullptr; ++row)
    if (name != nullptr && std::strcmp(row->key, name) == 0)
      break;
  return row;
}

// First row whose length equals `length` and whose name equals the `length`
// bytes at `name` (which need not be terminated), or the terminating row.
template <typename V>
const Key2_Value_T<V>* get_key_value_entry(const Key2_Value_T<V>* table, const char* name, size_t length)
{
  const Key2_Value_T<V>* row = table;
  for (; row->key != nullptr; ++row)
    if (row->length == length && (length == 0 || std::memcmp(row->key, name, length) == 0))
      break;
  return row;
}

// First row holding `value`, or the terminating row.
template <typename V>
const Key2_Value_T<V>* get_key_value_entry(const Key2_Value_T<V>* table, V value)
{
  const Key2_Value_T<V>* row = table;
  for (; row->key != nullptr; ++row)
    if (row->value == value)
      break;
  return row;
}

template <typename V>
const Key_Value_T<V>* get_key_value_entry(const Key_Value_T<V>* table, V value)
{
  const Key_Value_T<V>* row = table;
  for (; row->key != nullptr; ++row)
    if (row->value == value)
      break;
  return row;
}

}  // namespace kort

#endif
