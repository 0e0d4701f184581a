#ifndef RUNTIME_YAJL_ARENA_H
#define RUNTIME_YAJL_ARENA_H

#include "runtime/runtime_export.h"

#include <yajl/yajl_common.h>

#include <cstddef>

// Memory for one yajl parser (its handle, lexer, buffers and stack) from a
// block inside the owner, bump-allocated, instead of a malloc and a free
// each per document; what does not fit goes to the heap. Blocks are given
// back all at once with the arena, so it serves one parser, which must be
// freed before the arena goes (declare the arena before the handle).
class RUNTIME_EXPORT YAJL_Arena {
public:
  static constexpr size_t SIZE = 3072;

  YAJL_Arena() = default;
  YAJL_Arena(const YAJL_Arena&) = delete;
  YAJL_Arena& operator=(const YAJL_Arena&) = delete;

  // For yajl_alloc: functions that allocate from this arena.
  yajl_alloc_funcs funcs();

private:
  static void* arena_malloc(void* ctx, size_t size);
  static void* arena_realloc(void* ctx, void* ptr, size_t size);
  static void arena_free(void* ctx, void* ptr);

  alignas(16) unsigned char _data[SIZE];
  size_t _used = 0;
  size_t _last = 0;   // offset of the newest block, for realloc in place
};

#endif
