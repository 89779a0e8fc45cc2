// Health oversight: the longest normal gap between two backups by schedule.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tarnel::oversight {

// The expected interval for a schedule, or none for a schedule outside the
// table (such a source is never overdue by this rule).
inline std::optional<std::chrono::hours> expectedBackupInterval(std::string_view schedule) {
  using std::chrono::hours;
  if (schedule == "manual") return hours(168);
  if (schedule == "hourly") return hours(3);
  if (schedule == "daily") return hours(36);
  if (schedule == "weekly") return hours(192);
  if (schedule == "monthly") return hours(840);
  return std::nullopt;
}

}  // namespace tarnel::oversight
