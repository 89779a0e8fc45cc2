// The allocator and the timeout check of guarded Duktape heaps. Each block
// carries its size in a 16-byte header, so the cap counts what the heap
// holds at any moment.
#include "pkg/infra/plugin/duktape/duk_heap_guard.h"

#include <cstdlib>
#include <cstring>

#include "duktape.h"

namespace tarnel::plugin {
namespace {
constexpr size_t kGuardHeader = 16;

size_t& blockSize(void* block) { return *static_cast<size_t*>(block); }
}  // namespace

void* DukGuardedAlloc(void* udata, size_t size) {
  auto* g = static_cast<DukHeapGuard*>(udata);
  if (size == 0) return nullptr;
  if (g->cap != 0 && (size > g->cap || g->used > g->cap - size)) {
    g->capHit = true;
    return nullptr;
  }
  void* block = std::malloc(size + kGuardHeader);
  if (block == nullptr) return nullptr;
  blockSize(block) = size;
  g->used += size;
  return static_cast<char*>(block) + kGuardHeader;
}

void DukGuardedFree(void* udata, void* ptr) {
  if (ptr == nullptr) return;
  auto* g = static_cast<DukHeapGuard*>(udata);
  void* block = static_cast<char*>(ptr) - kGuardHeader;
  g->used -= blockSize(block);
  std::free(block);
}

void* DukGuardedRealloc(void* udata, void* ptr, size_t size) {
  if (ptr == nullptr) return DukGuardedAlloc(udata, size);
  if (size == 0) {
    DukGuardedFree(udata, ptr);
    return nullptr;
  }
  auto* g = static_cast<DukHeapGuard*>(udata);
  void* block = static_cast<char*>(ptr) - kGuardHeader;
  const size_t old = blockSize(block);
  if (size > old && g->cap != 0 && (size - old > g->cap || g->used > g->cap - (size - old))) {
    g->capHit = true;
    return nullptr;
  }
  void* grown = std::realloc(block, size + kGuardHeader);
  if (grown == nullptr) return nullptr;
  blockSize(grown) = size;
  g->used = g->used - old + size;
  return static_cast<char*>(grown) + kGuardHeader;
}

}  // namespace tarnel::plugin

// Called by the interpreter every few thousand instructions.
int tarnel_duk_exec_timeout_check(void* udata) {
  auto* g = static_cast<tarnel::plugin::DukHeapGuard*>(udata);
  return g != nullptr && g->stop.load(std::memory_order_relaxed) ? 1 : 0;
}
