/*
 * Checks the source validation rules with a table of small edits to one valid source. Each case
 * starts from a fresh copy, applies its edit, and compares the complete list of error texts, so an
 * extra error or a changed order fails as well as a missing one. A second test sends a create
 * request through the same rules and checks how a list of errors is printed.
 */
#include <gtest/gtest.h>

#include "pkg/domain/config/config.h"

namespace tarnel::config {
namespace {

// The smallest source that passes. Schedule config, compression and watch mode are not set, so
// each case shows the effect of its own edit alone.
source::Source Valid() {
  source::Source s;
  s.Path = "/data";
  s.Name = "Data";
  s.RepoPaths = {"/repo"};
  s.Schedule = "daily";
  s.Retention = "keep_all";
  return s;
}

// Returns the full text of each error, "field: message", and not just the field name, so the
// wording is part of what the tests fix.
std::vector<std::string> Fields(const ValidationResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Errors) out.push_back(e.Error());
  return out;
}

TEST(ValidateSourceConfigTest, Rules) {
  using V = std::vector<std::string>;
  // The edit changes the source in place, and want lists the expected errors in the order the
  // validator adds them. An empty want means the source must pass.
  struct Case {
    std::string name;
    std::function<void(source::Source&)> edit;
    V want;
  } cases[] = {
      {"valid", [](auto&) {}, {}},
      {"manual ignores bad config",
       [](auto& s) {
         s.Schedule = "manual";
         s.ScheduleConfig = "not json";
       },
       {}},
      {"monthly without day",
       [](auto& s) {
         s.Schedule = "monthly";
         // The day is left out and therefore read as 0, which is below the lowest allowed day.
         s.ScheduleConfig = R"({"hour": 3})";
       },
       {"schedule_config.day: must be between 1 and 31"}},
      {"monthly day 31",
       [](auto& s) {
         s.Schedule = "monthly";
         // 31 is the upper bound and is itself allowed.
         s.ScheduleConfig = R"({"hour": 3, "day": 31})";
       },
       {}},
      {"daily hour -1",
       [](auto& s) { s.ScheduleConfig = R"({"hour": -1})"; },
       {"schedule_config.hour: must be between 0 and 23"}},
      {"hourly negative interval",
       [](auto& s) {
         s.Schedule = "hourly";
         s.ScheduleConfig = R"({"interval_minutes": -5})";
       },
       {"schedule_config.interval_minutes: must be >= 0"}},
      {"bad json skips range rules",
       [](auto& s) {
         s.Schedule = "monthly";
         // Only the JSON error is expected. If the range rules ran as well, the day left at 0
         // would add a second one.
         s.ScheduleConfig = "{";
       },
       {"schedule_config: invalid JSON: unexpected end of JSON input"}},
      {"capital schedule", [](auto& s) { s.Schedule = "Daily"; }, {"schedule: invalid value: Daily"}},
      {"empty watch mode passes", [](auto& s) { s.WatchMode = ""; }, {}},
      {"bad watch mode", [](auto& s) { s.WatchMode = "always"; }, {"watch_mode: invalid value: always"}},
      {"chunk concurrency", [](auto& s) { s.ChunkConcurrency = -1; }, {"chunk_concurrency: must be between 0 and 16"}},
      {"memory -5",
       [](auto& s) { s.ResourceLimits.MaxMemoryMB = -5; },
       {"resource_limits.max_memory_mb: must be >= 0"}},
      {"memory 255",
       [](auto& s) { s.ResourceLimits.MaxMemoryMB = 255; },
       {"resource_limits.max_memory_mb: minimum 256 MB when set"}},
      {"memory 256", [](auto& s) { s.ResourceLimits.MaxMemoryMB = 256; }, {}},
      {"cpu 101",
       [](auto& s) { s.ResourceLimits.MaxCPUPercent = 101; },
       {"resource_limits.max_cpu_percent: must be between 0 and 100"}},
      {"zstd needs level", [](auto& s) { s.CompressionType = "zstd"; }, {"compression_level: zstd level must be 1-22"}},
      {"deflate level 10",
       [](auto& s) {
         s.CompressionType = "deflate";
         // One above the deflate maximum of 9, though the same level would be valid for zstd.
         s.CompressionLvl = 10;
       },
       {"compression_level: deflate level must be 1-9"}},
      {"unknown compression", [](auto& s) { s.CompressionType = "lz4"; }, {"compression_type: unsupported: lz4"}},
      {"min count", [](auto& s) { s.RetentionMinCount = 1001; }, {"retention_min_count: exceeds maximum 1000"}},
      {"custom keep_last",
       [](auto& s) {
         s.Retention = "custom";
         s.RetentionCustom = R"({"keep_last": 10001})";
       },
       {"retention_custom.keep_last: exceeds maximum 10000"}},
      {"custom wrong type",
       [](auto& s) {
         s.Retention = "custom";
         // The text is valid JSON, but the key holds a string. The failure comes from reading the
         // integer and still carries the "invalid JSON" prefix.
         s.RetentionCustom = R"({"keep_last": "x"})";
       },
       {"retention_custom: invalid JSON: json: cannot unmarshal string into Go struct field .keep_last of type "
        "int64"}},
      {"first three at once",
       [](auto& s) {
         // A single space checks that a blank path is treated like an empty one, which the name on
         // the next line covers.
         s.Path = " ";
         s.Name = "";
         s.RepoPaths.clear();
       },
       {"path: required", "name: required", "repo_paths: at least one repository is required"}},
  };
  for (const auto& c : cases) {
    source::Source s = Valid();
    c.edit(s);
    ValidationResult r = ValidateSourceConfig(s);
    EXPECT_EQ(Fields(r), c.want) << c.name;
    // The flag must agree with the list: true exactly when no error is expected.
    EXPECT_EQ(r.Valid, c.want.empty()) << c.name;
  }
}

// The request leaves RepoPaths empty and is otherwise valid, so the single error shows that the
// other required fields were copied across. A weekly schedule without a config passes.
TEST(ValidateCreateSourceRequestTest, ChecksTheRequestFields) {
  source::CreateSourceRequest req;
  req.Path = "/x";
  req.Name = "x";
  req.Schedule = "weekly";
  req.Retention = "smart";
  ValidationResult r = ValidateCreateSourceRequest(req);
  EXPECT_EQ(Fields(r), std::vector<std::string>{"repo_paths: at least one repository is required"});
  // Two errors show both the brackets and the single space between entries.
  EXPECT_EQ(FormatValidationErrors({{"a", "b"}, {"c", "d"}}), "[a: b c: d]");
}

}  // namespace
}  // namespace tarnel::config
