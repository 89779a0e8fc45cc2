// Physical memory of the machine and memory use of this process, from
// /proc/meminfo and /proc/self/status, and returning freed heap memory to
// the system (malloc_trim). Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

struct SystemMemory {
  uint64_t availableBytes = 0;  // MemAvailable
  uint64_t totalBytes = 0;      // MemTotal
};
std::optional<SystemMemory> ParseMemInfo(std::string_view text);
std::optional<SystemMemory> QuerySystemMemory();

struct ProcessMemory {
  uint64_t residentBytes = 0;  // VmRSS: the working set
  uint64_t privateBytes = 0;   // RssAnon + VmSwap: memory that only this process holds
  // VmHWM: the highest working set since the start or since the peak was
  // last reset (0 when the kernel does not report it).
  uint64_t peakResidentBytes = 0;
};
std::optional<ProcessMemory> ParseProcessStatus(std::string_view text);
std::optional<ProcessMemory> QueryProcessMemory();

// Bytes the allocator has obtained from the system (arenas and mapped blocks).
uint64_t HeapObtainedBytes();
// Heap bytes allocated and not released (in-use arena chunks and mapped
// blocks).
uint64_t HeapInUseBytes();

// Returns free heap pages to the system. True when memory was released
// (never under the address sanitizer, whose allocator keeps its own).
bool TrimHeap();

// Caps the allocator at kHeapArenas arenas. Without a cap it makes one per
// thread that allocates at once (up to eight per processor); the backup's
// many upload threads then leave freed memory spread over dozens of arenas,
// where it stays resident even after TrimHeap. Call once at process start,
// before any thread is started. True when the allocator took the setting.
inline constexpr int kHeapArenas = 2;
bool LimitHeapArenas();

// Fixes the size from which the allocator maps a block on its own at
// kMmapThreshold. Left alone it raises that size to the largest block freed
// so far (up to 32 MiB on 64-bit), so the restore's chunk buffers of several
// MiB then come from the heaps and stay resident there after they are freed;
// mapped blocks go back to the system when freed. Call once at process
// start, beside LimitHeapArenas. True when the allocator took the setting.
inline constexpr int kMmapThreshold = 1 << 20;
bool FixMmapThreshold();

}  // namespace platform
