// Backup progress JSON, the too-recent refusal and the backup window.
#include "pkg/domain/backup/backup.h"

#include "ombrel-core/simple/layout.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::backup {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

// A given manifest name is used as it stands, and the time and device are ignored. Without one the
// name is built: integer division turns microseconds into whole seconds, so 1700000000123456 and
// device pc give 1700000000_pc.json.zst.
std::string TargetManifestPath(std::string_view cloud_id, int64_t snapshot_time, std::string_view device,
                               std::string_view manifest_file_name) {
  std::string name = manifest_file_name.empty()
                         ? base::Format("%d_%s.json.zst", snapshot_time / 1000000, std::string(device))
                         : std::string(manifest_file_name);
  // No separator is added here, so the directory key has to end with its own slash.
  return ombrel::simple::ManifestDirKey(cloud_id) + name;
}

// The list is closed: an empty or unknown phase counts as not running, just like complete, error
// and cancelled. A new running phase has to be added here as well.
bool IsRunningPhase(const BackupPhase& p) {
  return p == "queued" || p == "preparing" || p == "waiting_for_lease" || p == "scanning" || p == "chunking" ||
         p == "writing" || p == "finalizing";
}

Json ToJson(const RepoStatusEntry& e) {
  Json j = Json::object();
  Put(j, "repo_path", e.RepoPath);
  Put(j, "phase", e.Phase);
  PutOmit(j, "error", e.Error);
  return j;
}

Json ToJson(const BackupProgress& p) {
  Json j = Json::object();
  Put(j, "source_id", p.SourceID);
  Put(j, "source_name", p.SourceName);
  PutOmit(j, "session_id", p.SessionID);
  Put(j, "phase", p.Phase);
  Put(j, "total_files", p.TotalFiles);
  Put(j, "processed_files", p.ProcessedFiles);
  Put(j, "total_bytes", p.TotalBytes);
  Put(j, "processed_bytes", p.ProcessedBytes);
  Put(j, "current_file", p.CurrentFile);
  Put(j, "bytes_per_second", p.BytesPerSecond);
  Put(j, "estimated_eta_sec", p.EstimatedETASec);
  Put(j, "errors", p.Errors);
  Put(j, "skipped_files", p.SkippedFiles);
  PutOmit(j, "locked_files", p.LockedFiles);
  PutOmit(j, "failed_files", p.FailedFiles);
  PutOmit(j, "trigger", p.Trigger);
  Put(j, "source_index", p.SourceIndex);
  Put(j, "source_count", p.SourceCount);
  Put(j, "global_total_files", p.GlobalTotalFiles);
  Put(j, "global_processed_files", p.GlobalProcessedFiles);
  PutOmit(j, "warning", p.Warning);
  Put(j, "cached_bytes", p.CachedBytes);
  Put(j, "cached_files", p.CachedFiles);
  Put(j, "excluded_dirs", p.ExcludedDirs);
  Put(j, "excluded_files", p.ExcludedFiles);
  Put(j, "hashed_bytes", p.HashedBytes);
  Put(j, "hashed_files", p.HashedFiles);
  Put(j, "uploaded_bytes", p.UploadedBytes);
  Put(j, "started_at", p.StartedAt);
  Put(j, "finished_at", p.FinishedAt);
  PutOmit(j, "in_process", p.InProcess);
  // The key is left out when there are no entries, so a reader must take its absence as an empty
  // list.
  if (!p.RepoStatuses.empty()) {
    Json arr = Json::array();
    for (const auto& e : p.RepoStatuses) arr.push_back(ToJson(e));
    j["repo_statuses"] = std::move(arr);
  }
  return j;
}

Json ToJson(const RepoBackupResult& r) {
  Json j = Json::object();
  Put(j, "repo_path", r.RepoPath);
  Put(j, "status", r.Status);
  Put(j, "file_count", r.FileCount);
  Put(j, "total_size", r.TotalSize);
  Put(j, "duration_ms", r.DurationMs);
  Put(j, "deleted_count", r.DeletedCount);
  Put(j, "new_files", r.NewFiles);
  Put(j, "changed_files", r.ChangedFiles);
  Put(j, "new_bytes", r.NewBytes);
  PutOmit(j, "error", r.Error);
  PutOmit(j, "manifest_file_name", r.ManifestFileName);
  return j;
}

Json ToJson(const BackupResult& r) {
  Json j = Json::object();
  Put(j, "session_id", r.SessionID);
  Put(j, "source_id", r.SourceID);
  Put(j, "snapshot_time", r.SnapshotTime);
  Put(j, "repo_paths", r.RepoPaths);
  Put(j, "status", r.Status);
  Put(j, "files_backed_up", r.FilesBackedUp);
  Put(j, "files_skipped", r.FilesSkipped);
  Put(j, "new_files", r.NewFiles);
  Put(j, "changed_files", r.ChangedFiles);
  Put(j, "deleted_files", r.DeletedFiles);
  Put(j, "bytes_total", r.BytesTotal);
  Put(j, "bytes_new", r.BytesNew);
  Put(j, "cached_bytes", r.CachedBytes);
  Put(j, "cached_files", r.CachedFiles);
  Put(j, "hashed_bytes", r.HashedBytes);
  Put(j, "uploaded_bytes", r.UploadedBytes);
  Put(j, "duration_ms", r.DurationMs);
  // Unlike repo_statuses of the progress record, this array is written even when it is empty, so
  // the key is in every result.
  Json repos = Json::array();
  for (const auto& e : r.RepoResults) repos.push_back(ToJson(e));
  j["repo_results"] = std::move(repos);
  PutOmit(j, "partial_repo", r.PartialRepo);
  PutOmit(j, "failed_repo_paths", r.FailedRepoPaths);
  PutOmit(j, "errors", r.Errors);
  PutOmit(j, "empty_dirs", r.EmptyDirs);
  PutOmit(j, "failed_files", r.FailedFiles);
  PutOmit(j, "failed_paths", r.FailedPaths);
  PutOmit(j, "failed_errors", r.FailedErrors);
  PutOmit(j, "locked_files", r.LockedFiles);
  PutOmit(j, "locked_paths", r.LockedPaths);
  PutOmit(j, "cloud_sync_pending", r.CloudSyncPending);
  PutOmit(j, "dir_count", r.DirCount);
  PutOmit(j, "skipped_links", r.SkippedLinks);
  PutOmit(j, "skipped_link_paths", r.SkippedLinkPaths);
  PutOmit(j, "warning_count", r.WarningCount);
  return j;
}

Json ToJson(const DryRunResult& r) {
  Json j = Json::object();
  Put(j, "source_id", r.SourceID);
  Put(j, "source_name", r.SourceName);
  Put(j, "total_files", r.TotalFiles);
  Put(j, "total_bytes", r.TotalBytes);
  Put(j, "new_files", r.NewFiles);
  Put(j, "changed_files", r.ChangedFiles);
  Put(j, "unchanged_files", r.UnchangedFiles);
  Put(j, "deleted_files", r.DeletedFiles);
  Put(j, "new_bytes", r.NewBytes);
  Put(j, "cached_bytes", r.CachedBytes);
  Put(j, "excluded_dirs", r.ExcludedDirs);
  Put(j, "excluded_files", r.ExcludedFiles);
  Put(j, "duration_ms", r.DurationMs);
  return j;
}

std::string TooRecentError::Message() const {
  return base::Format("%s: source %d (%s), please wait %v", ErrTooRecent.message(), SourceID, SourceName, RetryAfter);
}

base::Error NewTooRecentError(int64_t source_id, std::string source_name, base::Duration retry_after) {
  TooRecentError e{source_id, std::move(source_name), retry_after};
  // Taken before e is moved into the payload, since Message reads the source name that the move
  // may empty.
  std::string msg = e.Message();
  // The sentinel sits in the chain so that base::Is matches it, while the
  // outer error prints the full text and carries the payload.
  base::Error withKind = base::Error::OfKind(ErrTooRecent, msg);
  base::Error payload = base::Error::WithPayload(msg, std::move(e));
  return base::Error::WithCauses(msg, {withKind, payload});
}

bool BackupWindow::Contains(base::Time t) const {
  // Equal ends cover the default 0, 0 window that blank text yields, and also a written one such
  // as 08:00-08:00.
  if (Start == End) return true;
  base::Civil c = t.civil();
  // Seconds are dropped, so a window ending at 06:00 still holds 05:59:59 (minute 359) and is over
  // at 06:00:00 (minute 360).
  int minute = c.hour * 60 + c.minute;
  if (Start < End) return Start <= minute && minute < End;
  // A start after the end means the window runs past midnight, so passing either test is enough.
  // With 22:00-06:00 (1320, 360), 23:30 is 1410 and passes the first, 05:00 is 300 and passes the
  // second, 12:00 is 720 and fails both.
  return minute >= Start || minute < End;
}

namespace {

// Returns a view into the caller's text, not a copy, so it is valid only as long as that text.
// All-blank text shrinks to an empty view.
std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Go's strconv.Atoi for small values: optional sign, decimal digits.
bool Atoi(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // Rejects empty text and a lone sign. The cap of 18 digits, leading zeros included, keeps v
  // below 10^18, so the multiplication below cannot overflow int64_t. Every failure returns before
  // the output is written.
  if (i == s.size() || s.size() - i > 18) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = neg ? -v : v;
  return true;
}

// Turns one clock time into minutes since midnight: 22:30 gives 22 * 60 + 30 = 1350. Digits are
// not counted, so 8:5 reads as 485, while 08:30:15 fails because the split is at the first colon
// and 30:15 is no number.
base::Result<int> ParseClock(std::string_view text) {
  text = Trim(text);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return base::Errorf("expected HH:MM, got %q", text);
  std::string_view hs = text.substr(0, colon), ms = text.substr(colon + 1);
  int64_t h = 0, m = 0;
  // Hour 24 is refused, so a window up to midnight ends at 00:00: 22:00-00:00 becomes 1320, 0,
  // which Contains treats as running past midnight.
  if (!Atoi(hs, &h) || h < 0 || h > 23) return base::Errorf("invalid hour %q", hs);
  if (!Atoi(ms, &m) || m < 0 || m > 59) return base::Errorf("invalid minute %q", ms);
  return static_cast<int>(h * 60 + m);
}

}  // namespace

// Splits the text at its first dash and reads each half as a clock time; the first half that fails
// decides the error. Blanks around the dash are accepted because ParseClock trims its part: 22:00
// - 06:00 gives 1320, 360.
base::Result<BackupWindow> ParseBackupWindow(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return BackupWindow{};
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return base::Errorf("invalid backup_window %q: expected HH:MM-HH:MM", text);
  auto start = ParseClock(text.substr(0, dash));
  if (!start.ok()) return base::Errorf("invalid start: %w", start.error());
  auto end = ParseClock(text.substr(dash + 1));
  if (!end.ok()) return base::Errorf("invalid end: %w", end.error());
  return BackupWindow{*start, *end};
}

}  // namespace tarnel::backup
