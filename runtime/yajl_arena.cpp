/*
 * Hands out memory by moving _used forward through _data, and turns to malloc when a request does
 * not fit. Realloc and free tell the two kinds apart by address alone, so a pointer into _data
 * must not reach std::realloc or std::free. _last marks the one block that can change size in
 * place.
 */
#include "runtime/yajl_arena.h"

#include <cstdlib>
#include <cstring>

namespace {

// Each block of the arena starts with its size, for realloc.
const size_t ARENA_HEADER = 16;

size_t round16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }

}  // namespace

yajl_alloc_funcs YAJL_Arena::funcs()
{
  yajl_alloc_funcs f = {&YAJL_Arena::arena_malloc, &YAJL_Arena::arena_realloc, &YAJL_Arena::arena_free, this};
  return f;
}

void* YAJL_Arena::arena_malloc(void* ctx, size_t size)
{
  YAJL_Arena& a = *static_cast<YAJL_Arena*>(ctx);
  // A 100-byte request takes 16 + 112 = 128 bytes, which keeps _used a multiple of 16 and the
  // returned address 16-aligned. A size near SIZE_MAX wraps need to a small number, so the next
  // line tests size as well.
  const size_t need = ARENA_HEADER + round16(size);
  if (size <= SIZE && need <= SIZE - a._used) {
    unsigned char* block = a._data + a._used;
    std::memcpy(block, &size, sizeof size);
    a._last = a._used;
    a._used += need;
    return block + ARENA_HEADER;
  }
  return std::malloc(size);
}

void* YAJL_Arena::arena_realloc(void* ctx, void* ptr, size_t size)
{
  YAJL_Arena& a = *static_cast<YAJL_Arena*>(ctx);
  unsigned char* p = static_cast<unsigned char*>(ptr);
  if (p == nullptr)
    return arena_malloc(ctx, size);
  if (p < a._data || p >= a._data + SIZE)
    return std::realloc(ptr, size);
  unsigned char* block = p - ARENA_HEADER;
  size_t old = 0;
  std::memcpy(&old, block, sizeof old);
  // The newest block grows where it is while there is room.
  if (static_cast<size_t>(block - a._data) == a._last && size <= SIZE &&
      ARENA_HEADER + round16(size) <= SIZE - a._last) {
    std::memcpy(block, &size, sizeof size);
    a._used = a._last + ARENA_HEADER + round16(size);
    return p;
  }
  // The old block's room is not reused; if this fails, the old block stays valid, as with realloc.
  void* moved = arena_malloc(ctx, size);
  if (moved != nullptr)
    std::memcpy(moved, p, old < size ? old : size);
  return moved;
}

void YAJL_Arena::arena_free(void* ctx, void* ptr)
{
  YAJL_Arena& a = *static_cast<YAJL_Arena*>(ctx);
  unsigned char* p = static_cast<unsigned char*>(ptr);
  if (p != nullptr && (p < a._data || p >= a._data + SIZE))
    std::free(ptr);
  // Arena blocks go with the arena.
}
