#include "pkg/platform/memory.h"

#include <gtest/gtest.h>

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
