#include "pkg/platform/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

TEST(Memory, ParsesProcFiles) {
  auto sys = platform::ParseMemInfo("MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    8192000 kB\n");
  ASSERT_TRUE(sys.has_value());
  EXPECT_EQ(sys->totalBytes, 16384000ull * 1024);
  EXPECT_EQ(sys->availableBytes, 8192000ull * 1024);
  EXPECT_FALSE(platform::ParseMemInfo("MemTotal: 1 kB\n").has_value());

  auto proc = platform::ParseProcessStatus("Name:\tx\nVmRSS:\t  2048 kB\nRssAnon:\t 1024 kB\nVmSwap:\t 4096 kB\n");
  ASSERT_TRUE(proc.has_value());
  EXPECT_EQ(proc->residentBytes, 2048u * 1024);
  EXPECT_EQ(proc->privateBytes, 5120u * 1024);
  EXPECT_FALSE(platform::ParseProcessStatus("Name:\tx\n").has_value());

  EXPECT_TRUE(platform::QuerySystemMemory().has_value());
  EXPECT_TRUE(platform::QueryProcessMemory().has_value());
}

namespace {

int heapArenas() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = ::open_memstream(&buf, &len);
  if (out == nullptr || ::malloc_info(0, out) != 0) return -1;
  std::fclose(out);
  const std::string info(buf, len);
  ::free(buf);
  int arenas = 0;
  for (size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) ++arenas;
  return arenas;
}

}  // namespace

// Threads that allocate at once share the capped number of arenas: glibc
// otherwise gives each new thread an arena of its own (arenas made by
// earlier tests of the process are reused, never dropped).
TEST(Memory, ArenasStayCappedWhateverTheThreads) {
  const int before = heapArenas();
  ASSERT_GE(before, 1);
  // A sanitizer's allocator stands in for glibc's and takes no such setting.
  if (!platform::LimitHeapArenas()) GTEST_SKIP() << "the allocator takes no arena setting";
  constexpr int kThreads = 8;
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&started] {
      ++started;
      while (started.load() < kThreads) std::this_thread::yield();
      for (int j = 0; j < 1000; ++j) ::free(::malloc(static_cast<size_t>(64 + j)));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(heapArenas(), std::max(before, platform::kHeapArenas));
}

// With the threshold fixed, a block of several MiB is mapped on its own
// (and so goes back to the system when freed) even after a larger mapped
// block was freed; glibc would otherwise raise its threshold to that
// larger size and serve the next blocks from the heap, where they stay.
TEST(Memory, BlocksAboveTheFixedThresholdStayMapped) {
  if (!platform::FixMmapThreshold()) GTEST_SKIP() << "the allocator takes no threshold setting";
  ::free(::malloc(16u << 20));
  const uint64_t mappedBefore = ::mallinfo2().hblkhd;
  void* block = ::malloc(4u << 20);
  ASSERT_NE(block, nullptr);
  const uint64_t mappedWith = ::mallinfo2().hblkhd;
  ::free(block);
  EXPECT_GE(mappedWith, mappedBefore + (4u << 20));
  EXPECT_LT(::mallinfo2().hblkhd, mappedWith);
}
