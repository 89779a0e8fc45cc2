/*
 * Checks the logging helpers through their public functions alone. Trace ids are made, put into a
 * context and read back, also through a derived context and through base's own reader. The level
 * and the timing lists are expected in their fixed state, so these checks fail as soon as
 * something starts to set a level or record timings.
 */
#include "pkg/infra/logutil/logutil.h"

#include <gtest/gtest.h>

#include <set>

namespace lu = tarnel::logutil;

TEST(LogUtil, TraceIDsAreSixteenLowerHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = lu::NewTraceID();
    ASSERT_EQ(id.size(), 16u) << id;
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  // A generator that repeated itself would leave fewer than 64 entries in the set.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(LogUtil, TraceIDTravelsInTheContext) {
  auto root = base::Context::Background();
  EXPECT_EQ(lu::TraceIDFromContext(root), "");
  auto ctx = lu::WithTraceID(root, "0123456789abcdef");
  EXPECT_EQ(lu::TraceIDFromContext(ctx), "0123456789abcdef");
  // Derived contexts keep it; a nearer id wins.
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_EQ(lu::TraceIDFromContext(child), "0123456789abcdef");
  EXPECT_EQ(lu::TraceIDFromContext(lu::WithTraceID(child, "ffff000011112222")), "ffff000011112222");
  // base's own reader sees the same id.
  EXPECT_EQ(base::TraceID(ctx), "0123456789abcdef");
  cancel();
}

TEST(LogUtil, LevelsAndTimings) {
  EXPECT_EQ(lu::GetGlobalLevel(), lu::Level::INFO);
  const std::pair<lu::Level, const char*> names[] = {
      {lu::Level::DEBUG, "DEBUG"}, {lu::Level::INFO, "INFO"}, {lu::Level::WARN, "WARN"}, {lu::Level::ERROR, "ERROR"}};
  for (const auto& [level, name] : names) EXPECT_EQ(lu::LevelName(level), name);
  EXPECT_EQ(static_cast<int>(lu::Level::ERROR), 3);

  EXPECT_TRUE(lu::GetRecentPerf().empty());
  EXPECT_TRUE(lu::GetSlowOperations().empty());
  EXPECT_EQ(lu::SlowThreshold("chunkPhase"), std::chrono::seconds(120));
  EXPECT_EQ(lu::SlowThreshold("backupTotal"), std::chrono::seconds(300));
  // An unlisted name must give zero, not some default limit.
  EXPECT_EQ(lu::SlowThreshold("nothing"), base::Duration(0));
}
