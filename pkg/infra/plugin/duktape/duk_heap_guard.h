// The user data of every Duktape heap the plugins make: a stop flag that
// the interpreter's execution-timeout check reads (so another task can end
// a running script at its next step, in a way the script cannot catch for
// good: the check keeps firing), and an allocation cap for the heap.
//
// `stop` may be set from any task; the counters belong to the heap's one
// running task.
#pragma once

#include <atomic>
#include <cstddef>

namespace tarnel::plugin {

struct DukHeapGuard {
  std::atomic<bool> stop{false};
  size_t cap = 0;  // bytes the heap may hold; 0: no cap
  size_t used = 0;
  bool capHit = false;
  void* env = nullptr;  // the run's own data, for the host callbacks
};

// The allocator of a guarded heap (udata is the DukHeapGuard).
void* DukGuardedAlloc(void* udata, size_t size);
void* DukGuardedRealloc(void* udata, void* ptr, size_t size);
void DukGuardedFree(void* udata, void* ptr);

}  // namespace tarnel::plugin

// The fatal handler of a guarded heap: throws Duktape's fatal exception (a
// std::runtime_error), never aborts. The heap must not be used afterwards.
void tarnel_duk_fatal_throw(void* udata, const char* msg);

namespace tarnel::plugin {}  // namespace tarnel::plugin
