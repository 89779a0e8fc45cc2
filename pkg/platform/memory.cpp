// Memory queries: see memory.h.
#include "pkg/platform/memory.h"

#include <malloc.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {
namespace {

// The value in kB of "Key:   1234 kB" lines.
std::optional<uint64_t> kbValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    std::string_view rest = line.substr(key.size() + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc()) return std::nullopt;
    return v * 1024;
  }
  return std::nullopt;
}

std::string readProc(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<SystemMemory> ParseMemInfo(std::string_view text) {
  auto total = kbValue(text, "MemTotal");
  auto avail = kbValue(text, "MemAvailable");
  if (!total || !avail) return std::nullopt;
  return SystemMemory{*avail, *total};
}

std::optional<SystemMemory> QuerySystemMemory() { return ParseMemInfo(readProc("/proc/meminfo")); }

std::optional<ProcessMemory> ParseProcessStatus(std::string_view text) {
  auto rss = kbValue(text, "VmRSS");
  if (!rss) return std::nullopt;
  ProcessMemory m;
  m.residentBytes = *rss;
  m.privateBytes = kbValue(text, "RssAnon").value_or(0) + kbValue(text, "VmSwap").value_or(0);
  m.peakResidentBytes = kbValue(text, "VmHWM").value_or(0);
  return m;
}

std::optional<ProcessMemory> QueryProcessMemory() { return ParseProcessStatus(readProc("/proc/self/status")); }

uint64_t HeapObtainedBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<uint64_t>(mi.arena) + static_cast<uint64_t>(mi.hblkhd);
}

uint64_t HeapInUseBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

#if defined(__SANITIZE_ADDRESS__)
#define TARNEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNEL_ADDRESS_SANITIZER 1
#endif
#endif

bool TrimHeap() {
#ifdef TARNEL_ADDRESS_SANITIZER
  // Under the address sanitizer its own allocator serves every block and
  // glibc's heap is never set up: malloc_trim would set it up first, and
  // threads trimming at once then attach to its main arena uncounted
  // (glibc aborts when the second of them ends). There is nothing to trim.
  return false;
#else
  return ::malloc_trim(0) == 1;
#endif
}

bool LimitHeapArenas() { return ::mallopt(M_ARENA_MAX, kHeapArenas) == 1; }

bool FixMmapThreshold() { return ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1; }

}  // namespace platform
