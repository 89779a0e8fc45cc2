// The checks that guard the settings of a backup source.
#include "pkg/base/json.h"
#include "pkg/domain/config/config.h"

namespace tarnel::config {

namespace {

// An empty string is blank too, since the loop finds nothing to object to. Only the six ASCII
// whitespace characters count, so a Unicode space makes the text non-blank.
bool IsBlank(const std::string& s) {
  for (char c : s) {
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  }
  return true;
}

// The match is exact and case-sensitive: "Daily" is not "daily".
bool OneOf(const std::string& v, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// Reads a JSON object with optional integer keys; a missing key is 0.
struct IntObject {
  bool ok = false;
  std::string error;
  // Holds three slots, and ReadIntObject does not check the number of keys against it, so a call
  // may pass at most three.
  int64_t values[3] = {0, 0, 0};
};

IntObject ReadIntObject(const std::string& text, std::initializer_list<const char*> keys) {
  IntObject out;
  auto parsed = base::JsonParse(text);
  if (!parsed.ok()) {
    out.error = parsed.error().message();
    return out;
  }
  if (!parsed->is_object()) {
    out.error = "json: cannot unmarshal " + std::string(base::JsonKindName(*parsed)) + " into Go value of type struct";
    return out;
  }
  size_t i = 0;
  for (const char* k : keys) {
    // Values land in the order of the keys, not the order in the JSON text. The first key that
    // cannot be read ends the loop with ok still false, so callers must look at ok before using
    // values.
    base::Status st = base::JsonGet(*parsed, k, &out.values[i++]);
    if (!st.ok()) {
      out.error = st.message();
      return out;
    }
  }
  out.ok = true;
  return out;
}

}  // namespace

// Collects all the problems instead of stopping at the first. Errors come out in the order of the
// checks, and the tests compare that order.
ValidationResult ValidateSourceConfig(const source::Source& s) {
  std::vector<ValidationError> errs;
  auto add = [&](std::string field, std::string msg) { errs.push_back({std::move(field), std::move(msg)}); };

  if (IsBlank(s.Path)) add("path", "required");
  if (IsBlank(s.Name)) add("name", "required");
  if (s.RepoPaths.empty()) add("repo_paths", "at least one repository is required");
  const bool scheduleOK = OneOf(s.Schedule, {"daily", "hourly", "manual", "weekly", "monthly"});
  if (!scheduleOK) add("schedule", "invalid value: " + s.Schedule);
  // A manual schedule never reads its config, so even broken JSON passes there. An unknown
  // schedule still has its JSON parsed, but none of the range rules below applies to it.
  if (s.Schedule != "manual" && !s.ScheduleConfig.empty()) {
    IntObject sc = ReadIntObject(s.ScheduleConfig, {"interval_minutes", "hour", "day"});
    if (!sc.ok) {
      add("schedule_config", "invalid JSON: " + sc.error);
    } else {
      // A missing key arrives as 0. For a monthly schedule {"hour": 3} gives day 0 and is refused,
      // while a missing hour becomes 0 and passes.
      const int64_t interval = sc.values[0], hour = sc.values[1], day = sc.values[2];
      if (s.Schedule == "hourly" && interval < 0) add("schedule_config.interval_minutes", "must be >= 0");
      if (OneOf(s.Schedule, {"daily", "weekly", "monthly"}) && (hour < 0 || hour > 23)) {
        add("schedule_config.hour", "must be between 0 and 23");
      }
      if (s.Schedule == "monthly" && (day < 1 || day > 31)) add("schedule_config.day", "must be between 1 and 31");
    }
  }
  if (!OneOf(s.Retention, {"smart", "custom", "keep_all"})) add("retention", "invalid value: " + s.Retention);
  if (s.RetentionMinCount < 0) add("retention_min_count", "must be >= 0");
  if (s.RetentionMinCount > 1000) add("retention_min_count", "exceeds maximum 1000");
  if (s.Retention == "custom" && !s.RetentionCustom.empty()) {
    IntObject rc = ReadIntObject(s.RetentionCustom, {"keep_last"});
    if (!rc.ok) {
      add("retention_custom", "invalid JSON: " + rc.error);
    } else {
      if (rc.values[0] < 0) add("retention_custom.keep_last", "must be >= 0");
      if (rc.values[0] > 10000) add("retention_custom.keep_last", "exceeds maximum 10000");
    }
  }
  // An empty type is accepted. The level is checked for zstd and deflate only, and with those a
  // level left at 0 is an error.
  if (!s.CompressionType.empty() && !OneOf(s.CompressionType, {"s2", "none", "zstd", "deflate"})) {
    add("compression_type", "unsupported: " + s.CompressionType);
  }
  if (s.CompressionType == "zstd" && (s.CompressionLvl < 1 || s.CompressionLvl > 22)) {
    add("compression_level", "zstd level must be 1-22");
  }
  if (s.CompressionType == "deflate" && (s.CompressionLvl < 1 || s.CompressionLvl > 9)) {
    add("compression_level", "deflate level must be 1-9");
  }
  if (s.ChunkConcurrency < 0 || s.ChunkConcurrency > 16) add("chunk_concurrency", "must be between 0 and 16");
  const auto& lim = s.ResourceLimits;
  if (lim.MaxCPUPercent < 0 || lim.MaxCPUPercent > 100) {
    add("resource_limits.max_cpu_percent", "must be between 0 and 100");
  }
  if (lim.MaxMemoryMB < 0) add("resource_limits.max_memory_mb", "must be >= 0");
  // Zero passes both memory rules and stands for no limit set. -5 fails the first rule, 1 to 255
  // fail this one, and 256 is the smallest limit accepted.
  if (lim.MaxMemoryMB >= 1 && lim.MaxMemoryMB <= 255) add("resource_limits.max_memory_mb", "minimum 256 MB when set");
  if (!s.WatchMode.empty() && !OneOf(s.WatchMode, {"auto", "poll", "disabled"})) {
    add("watch_mode", "invalid value: " + s.WatchMode);
  }
  // Braced initialisers are evaluated left to right, so empty() is read before the list is moved
  // away. Swapping the order would break the flag.
  return ValidationResult{errs.empty(), std::move(errs)};
}

// Copies the request into a Source so that both go through the same rules. A field not copied here
// keeps the default of Source, so a new rule sees the request's value only once its field is added
// to this list.
ValidationResult ValidateCreateSourceRequest(const source::CreateSourceRequest& r) {
  source::Source s;
  s.Path = r.Path;
  s.Name = r.Name;
  s.Group = r.Group;
  s.Enabled = r.Enabled;
  s.Schedule = r.Schedule;
  s.ScheduleConfig = r.ScheduleConfig;
  s.Retention = r.Retention;
  s.RetentionCustom = r.RetentionCustom;
  s.ExcludePatterns = r.ExcludePatterns;
  s.EnableAI = r.EnableAI;
  s.WatchMode = r.WatchMode;
  s.CompressionType = r.CompressionType;
  s.CompressionLvl = r.CompressionLvl;
  s.ChunkConcurrency = r.ChunkConcurrency;
  s.ResourceLimits = r.ResourceLimits;
  s.RepoPaths = r.RepoPaths;
  return ValidateSourceConfig(s);
}

// Gives "[]" for an empty list. The separator is a space and messages contain spaces too, so the
// text is for reading and cannot be split back into errors.
std::string FormatValidationErrors(const std::vector<ValidationError>& errs) {
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out += ' ';
    out += errs[i].Error();
  }
  out += ']';
  return out;
}

}  // namespace tarnel::config
