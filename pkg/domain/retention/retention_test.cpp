/*
 * Checks three parts of the retention settings: how an unset GFS count differs from a zero one,
 * which values a preset name selects, and what ApplySafetyNone clears. The tests build the
 * expected records by hand from the defaults and compare whole records, so a change to a field not
 * named here also fails them. Where JSON is involved, the record goes through ToJson and back
 * through FromJson and must come out equal.
 */
#include "pkg/domain/retention/retention.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace tarnel::retention {
namespace {

TEST(GFSConfigTest, AbsentDiffersFromZeroInJson) {
  GFSConfig g;
  EXPECT_EQ(g.GetDaily(), 0);
  g.Daily = 0;
  EXPECT_EQ(g.GetDaily(), 0);
  // Daily was set to 0, so its key is written; Hourly was never set and has no key. GetDaily
  // returns 0 in both states and cannot tell them apart.
  EXPECT_EQ(base::JsonEncode(ToJson(g)), R"({"keep_all_value":0,"keep_all_unit":"","daily":0})");
  GFSConfig back;
  ASSERT_TRUE(FromJson(ToJson(g), &back).ok());
  EXPECT_EQ(back, g);
  EXPECT_FALSE(back.Hourly.has_value());
}

TEST(SafetyParamsTest, PresetsChangeOnlyTheirFields) {
  using namespace std::chrono_literals;
  const SafetyParams def = DefaultSafetyParams();
  SafetyParams aggressive = def;
  aggressive.PostBackupCooldown = 30min;
  aggressive.MarginBetweenGC = 1h;
  aggressive.RetainRecentPacks = 5;
  aggressive.TrashRetention = 4h;
  aggressive.ForeignTrashRetention = 24h * 30;
  SafetyParams paranoid = def;
  paranoid.PostBackupCooldown = 2h;
  paranoid.MarginBetweenGC = 24h;
  paranoid.RetainRecentPacks = 20;
  paranoid.MaxGCParallelism = 2;
  paranoid.TrashRetention = 72h;
  paranoid.ForeignTrashRetention = 24h * 180;
  struct Case {
    const char* name;
    SafetyParams want;
  } cases[] = {
      {"aggressive", aggressive}, {"paranoid", paranoid}, {"normal", def},    {"", def},
      {"Paranoid", def},          {"AGGRESSIVE", def},    {"paranoid ", def}, {"other", def},
  };
  // Names match exactly: a capital letter, a trailing space or an unknown name selects the
  // defaults, not an error.
  for (const auto& c : cases) EXPECT_EQ(SafetyParamsFromPreset(c.name), c.want) << c.name;
  // Durations are written as nanoseconds: 24h is 86,400 s, times 1,000,000,000.
  EXPECT_EQ(base::JsonEncode(ToJson(SafetyParamsFromPreset("paranoid"))["margin_between_gc"]), "86400000000000");
}

TEST(SafetyParamsTest, ApplySafetyNone) {
  using namespace std::chrono_literals;
  SafetyParams p;
  p.MinBlobAge = 1h;
  p.MarginBetweenGC = 2h;
  p.TrashRetention = 3h;
  p.ForeignTrashRetention = 4h;
  p.PostBackupCooldown = 5min;
  p.DryRun = true;
  p.Force = true;
  // Copied while SafetyNone is still false, so the call must leave every field as it was.
  SafetyParams untouched = p;
  untouched.ApplySafetyNone();
  EXPECT_EQ(untouched, p);
  EXPECT_EQ(p.EstimatedRetentionTime(), 5h);

  p.SafetyNone = true;
  p.ApplySafetyNone();
  EXPECT_TRUE(p.SkipMinBlobAge && p.SkipTrashRetention && p.SkipPostBackupCheck);
  EXPECT_EQ(p.MinBlobAge, Duration{0});
  EXPECT_EQ(p.EstimatedRetentionTime(), Duration{0});
  EXPECT_EQ(p.ForeignTrashRetention, Duration{0});
  // The cooldown keeps its 5 minutes; the check is switched off through SkipPostBackupCheck
  // instead.
  EXPECT_EQ(p.PostBackupCooldown, 5min);
  EXPECT_TRUE(p.DryRun && p.Force);
  SafetyParams back;
  ASSERT_TRUE(FromJson(ToJson(p), &back).ok());
  EXPECT_EQ(back, p);
  EXPECT_EQ(ToJson(p)["post_backup_cooldown"], int64_t{300000000000});
}

}  // namespace
}  // namespace tarnel::retention
