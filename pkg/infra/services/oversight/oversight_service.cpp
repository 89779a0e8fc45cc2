// The oversight service's scores and alerts: one record per enabled source
// for backups and for retention, one per repository path for garbage
// collection, the alerts each record raises, and the overall answer with
// its ten-minute cache. The verification cache is in
// oversight_service_verify.cpp, the repair in oversight_service_repair.cpp.
#include "pkg/infra/services/oversight/oversight_service.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/domain/oversight/oversight.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/session/service.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/services/oversight/oversight_internal.h"

namespace tarnel::services {

using oversight_internal::OLog;

namespace {

namespace fs = std::filesystem;
using oversight::Alert;
using oversight::BackupHealth;
using oversight::GCHealth;
using oversight::RetentionHealth;

// One threshold for two tests: finish applies it to single records and CheckAll to the overall
// score. A score of exactly 60 passes both.
constexpr int64_t kHealthyScore = 60;
// Only quoted in the text of the min-count alert. The test itself is the "> 1" in
// retentionHealthOf, so the two have to change together.
constexpr int64_t kMinSnapshots = 2;
// The limit itself is still accepted: 1000 entries are no overflow, 1001 are.
constexpr int kTrashOverflowEntries = 1000;
constexpr auto kTrashMaxAge = std::chrono::hours(24 * 14);

// Whole microseconds, the unit in which backupHealthOf compares an interval with the time elapsed
// since a backup.
int64_t micros(base::Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// The score clamped at 0; below 60, or with a check left unmade, the
// record is not healthy.
template <class H>
void finish(H& h) {
  // The deductions can exceed 100: a backup record that is overdue (30), has three failures (40),
  // an anomaly (20) and missing manifests (15) ends at -5 and is stored as 0.
  h.Score = std::max<int64_t>(h.Score, 0);
  // Healthy is only ever cleared here, not set, so a check that cleared it earlier keeps its
  // verdict even when the score stays at 60 or above. An overdue backup alone scores 70 and is
  // still unhealthy.
  if (h.Score < kHealthyScore || !h.Unchecked.empty()) h.Healthy = false;
}

// Adds a name once. retentionHealthOf can report "snapshots" and "pins" from more than one step,
// and the list should name each unmade check a single time.
void uncheck(std::vector<std::string>& list, const char* what) {
  if (std::find(list.begin(), list.end(), what) == list.end()) list.emplace_back(what);
}

Alert sourceAlert(const char* kind, const char* category, const char* severity, int64_t sourceID, base::Time now) {
  Alert a;
  // The ID joins kind, source and whole seconds, as in backup_overdue-7-1700000000, while
  // DetectedAt is in milliseconds. A check made in a later second therefore gives the same finding
  // a new ID, and an ID taken from an earlier batch no longer resolves anything once the category
  // has been replaced.
  a.ID = base::Format("%s-%d-%d", kind, sourceID, now.Unix());
  a.Category = category;
  a.Severity = severity;
  a.SourceID = sourceID;
  a.DetectedAt = now.UnixMilli();
  return a;
}

// The counterpart of sourceAlert for garbage collection: the repository path takes the place of
// the source ID in the alert's ID, and the category is fixed to "gc", the one CheckGCHealth
// replaces.
Alert repoAlert(const char* kind, const std::string& repo, const char* severity, base::Time now) {
  Alert a;
  a.ID = base::Format("%s-%s-%d", kind, repo, now.Unix());
  a.Category = "gc";
  a.Severity = severity;
  a.RepoPath = repo;
  a.DetectedAt = now.UnixMilli();
  return a;
}

// The trash findings of a local repository: entry count and overflow, or
// none when the folder exists and cannot be read. An absent folder holds
// nothing.
struct trashFindings {
  int64_t entries = 0;
  bool tooMany = false;
  bool tooOld = false;
};
// Counts the direct entries of the trash folder without descending into them and compares their
// modification times with a cutoff 14 days before now. One entry older than that is enough for
// tooOld.
std::optional<trashFindings> readTrash(const std::string& repo, base::Time now) {
  const fs::path dir = fs::path(ombrel::simple::MetaDir(repo)) / std::string(ombrel::simple::kTrashDirName);
  trashFindings out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // Only a missing folder counts as empty. Other errors, such as denied access, answer none,
    // which gcHealthOf records as an unchecked "trash".
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::nullopt;
  }
  const auto cutoff = now.Add(-std::chrono::duration_cast<base::Duration>(kTrashMaxAge));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++out.entries;
    // One old entry settles the question, so later entries are counted without reading their
    // times.
    if (out.tooOld) continue;
    std::error_code tec;
    const auto mtime = fs::last_write_time(it->path(), tec);
    if (tec) continue;  // details unreadable: passed over
    // File times run on file_clock, whose epoch is left to the implementation. They must be
    // converted to system time before they can be compared with a cutoff taken from the service's
    // clock.
    const auto sys = std::chrono::file_clock::to_sys(mtime);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(sys.time_since_epoch()).count();
    if (base::Time::FromUnixMicro(us).Before(cutoff)) out.tooOld = true;
  }
  // A failing increment turns the iterator into the end iterator, so the loop ends as if the
  // folder were read through. Without this test a partial count would be answered as a full one.
  if (ec) return std::nullopt;
  out.tooMany = out.entries > kTrashOverflowEntries;
  return out;
}

}  // namespace

// Shares readTrash with the gc check, so both count the same way. The time passed in only affects
// the age finding, which is dropped here.
std::optional<int64_t> CountTrashEntries(const std::string& repo) {
  auto found = readTrash(repo, base::Now());
  if (!found) return std::nullopt;
  return found->entries;
}

bool isCloudPath(std::string_view path) {
  return repository::IsRemotePath(path) || path.find("://") != std::string_view::npos;
}

oversightService::oversightService(OversightDeps deps) : d_(std::move(deps)), tasksCtx_(base::Context::Background()) {
  // Must be settled before any method runs, because the checks read the clock without testing it
  // for null.
  if (!d_.clock) d_.clock = base::SystemClock();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  tasksCtx_ = ctx;
  cancelTasks_ = cancel;
}

// Stop waits for the background verification, so no task is still using the members when they are
// destroyed.
oversightService::~oversightService() { Stop(); }

std::shared_ptr<oversightService> NewOversightService(OversightDeps deps) {
  return std::make_shared<oversightService>(std::move(deps));
}

// --- Records ---

oversight::BackupHealth oversightService::checkSourceBackupHealth(const base::Context& ctx, const source::Source& src,
                                                                  base::Time now) {
  BackupHealth h;
  // A crash is contained in the one record, so CheckBackupHealth goes on with the remaining
  // sources. The record is then rebuilt from the source's ID and name alone, which keeps it
  // attributable.
  if (auto panic = base::CatchPanic([&] { h = backupHealthOf(ctx, src, now); })) {
    h = BackupHealth{};
    h.SourceID = src.ID;
    h.SourceName = src.Name;
    OLog().Info("PANIC recovered in checkSourceBackupHealth",
                {{"checksourcebackuphealth", *panic}, {"source_id", src.ID}});
  }
  return h;
}

// Starts from 100 and healthy, then lets four independent checks take points: lateness, failed
// sessions, a drop in file count and missing manifests. A check that cannot be made takes no
// points but is named in Unchecked, and finish turns that into an unhealthy record.
oversight::BackupHealth oversightService::backupHealthOf(const base::Context& ctx, const source::Source& src,
                                                         base::Time now) {
  BackupHealth h;
  h.SourceID = src.ID;
  h.SourceName = src.Name;
  h.Healthy = true;
  h.Score = 100;
  h.LastBackupAt = src.LastBackupAt;

  // A schedule that gives no expected interval cannot be overdue; the lateness fields then keep
  // their defaults.
  if (auto interval = oversight::expectedBackupInterval(src.Schedule)) {
    const auto intervalUs = micros(*interval);
    h.ExpectedIntervalMs = intervalUs / 1000;
    // A source never backed up is due an interval after it was created.
    const int64_t since = src.LastBackupAt > 0 ? src.LastBackupAt : src.CreatedAt;
    // With neither a last backup nor a creation time there is nothing to measure from, and
    // lateness is skipped.
    if (since > 0) {
      const int64_t elapsed = now.UnixMicro() - since;
      if (elapsed > intervalUs) {
        // Only the time beyond the interval counts. With a daily interval of 86,400,000,000
        // microseconds and a last backup 25 hours ago, elapsed is 90,000,000,000 and OverdueMs
        // becomes 3,600,000, one hour.
        h.OverdueMs = (elapsed - intervalUs) / 1000;
        h.Healthy = false;
        h.Score -= 30;
      }
    }
  }

  if (auto failures = countConsecutiveFailures(ctx, src.ID)) {
    h.ConsecutiveFailures = *failures;
    if (*failures >= 3) {
      h.Healthy = false;
      h.Score -= 40;
    } else {
      // One failure costs 10 points and two cost 20, with Healthy left alone. From three on the
      // cost is a flat 40 and the record is unhealthy, the same bound at which
      // generateBackupAlerts raises its alert.
      h.Score -= 10 * *failures;
    }
  } else {
    uncheck(h.Unchecked, "sessions");
  }

  auto page = d_.snapshots->List(ctx, src.ID, snapshot::ListOptions{.Limit = 5, .Offset = 0});
  if (page.ok()) {
    const auto& items = page->Items;
    if (!items.empty()) {
      h.LastBackupFileCount = items[0].FileCount;
      h.LastBackupBytes = items[0].TotalSize;
    }
    // Compares the first two snapshots listed and relies on List answering the newest first. A
    // previous count of 0 is skipped, since it would be the divisor.
    if (items.size() >= 2 && items[1].FileCount > 0) {
      const double x = static_cast<double>(items[0].FileCount) / static_cast<double>(items[1].FileCount);
      // A fall from 1000 files to 400 gives x = 0.4 and is reported as a 60% drop. Exactly half, x
      // = 0.5, is not an anomaly.
      if (x < 0.5) {
        h.AnomalyDetected = true;
        h.AnomalyDetail = base::Format("file count dropped from %d to %d (%.0f%%)", items[1].FileCount,
                                       items[0].FileCount, (1 - x) * 100);
        h.Score -= 20;
      }
    }
  } else {
    uncheck(h.Unchecked, "snapshots");
  }

  if (auto missing = countMissingManifests(ctx, src)) {
    if (*missing > 0) {
      // The deduction is 15 however many repositories lack manifests; the number itself goes into
      // ManifestMissingCount for the alert.
      h.ManifestMissing = true;
      h.ManifestMissingCount = *missing;
      h.Score -= 15;
    }
  } else {
    uncheck(h.Unchecked, "manifests");
  }
  finish(h);
  return h;
}

std::optional<int64_t> oversightService::countConsecutiveFailures(const base::Context& ctx, int64_t source_id) {
  // No session service answers none rather than 0, so the caller marks "sessions" unchecked
  // instead of taking the source for one without failures.
  if (!d_.sessions) return std::nullopt;
  session::ListSessionsOptions o;
  o.SourceID = source_id;
  o.Limit = 10;
  auto page = d_.sessions->ListSessions(ctx, o);
  if (!page.ok()) return std::nullopt;
  int64_t n = 0;
  for (const auto& s : page->Items) {
    // The first session with another status ends the run. Statuses failed, failed, completed,
    // failed give 2. Since ten sessions are asked for, a longer run is reported as 10.
    if (s.Status != "failed") break;
    ++n;
  }
  return n;
}

// Looks at the local repositories only; remote paths are passed over and are not counted as
// missing. A repository passes when its manifest folder for the source has an entry or when a
// manifest is found for one of the listed snapshots.
std::optional<int64_t> oversightService::countMissingManifests(const base::Context& ctx, const source::Source& src) {
  auto paths = d_.sources->GetRepoPaths(ctx, src.ID);
  if (!paths.ok()) return std::nullopt;
  auto snaps = d_.snapshots->List(ctx, src.ID, snapshot::ListOptions{.Limit = 100, .Offset = 0});
  if (!snaps.ok()) return std::nullopt;
  int64_t missing = 0;
  std::optional<std::string> cloudID;
  for (const auto& repo : *paths) {
    if (isCloudPath(repo)) continue;
    // Worked out once and only when a local repository turns up; it depends on the source, not on
    // the path.
    if (!cloudID) cloudID = source::CloudIDOf(src);
    const std::string meta = ombrel::simple::MetaDir(repo);
    std::error_code ec;
    fs::directory_iterator it(ombrel::simple::ManifestDirIn(meta, *cloudID), ec);
    // A non-empty manifest folder is enough, which spares the lookups per snapshot. A folder that
    // is absent, empty or unreadable falls through to them.
    if (!ec && it != fs::directory_iterator()) continue;
    bool found = false;
    for (const auto& s : snaps->Items) {
      // The snapshot's timestamp is cut down by a factor of a million for the lookup:
      // 1,700,000,000,123,456 is looked up as 1,700,000,000.
      if (ombrel::simple::ManifestExistsByTimestamp(meta, *cloudID, s.Timestamp / 1'000'000)) {
        found = true;
        break;
      }
    }
    if (!found) ++missing;
  }
  return missing;
}

oversight::RetentionHealth oversightService::checkSourceRetentionHealth(const base::Context& ctx,
                                                                        const source::Source& src) {
  RetentionHealth h;
  // As with the backup record, a crash costs only this source's record. The policy is restored
  // along with the ID and name because it comes from the source and not from a check.
  if (auto panic = base::CatchPanic([&] { h = retentionHealthOf(ctx, src); })) {
    h = RetentionHealth{};
    h.SourceID = src.ID;
    h.SourceName = src.Name;
    h.Policy = src.Retention;
    OLog().Info("PANIC recovered in checkSourceRetentionHealth",
                {{"checksourceretentionhealth", *panic}, {"source_id", src.ID}});
  }
  return h;
}

oversight::RetentionHealth oversightService::retentionHealthOf(const base::Context& ctx, const source::Source& src) {
  RetentionHealth h;
  h.SourceID = src.ID;
  h.SourceName = src.Name;
  h.Policy = src.Retention;
  h.Healthy = true;
  h.Score = 100;
  // Keeping everything satisfies the minimum count at any number of snapshots and skips the pin
  // check, so PinProtectionOK stays true.
  const bool keepAll = src.Retention == source::kRetentionKeepAll;

  if (auto n = d_.snapshots->Count(ctx, src.ID); n.ok()) {
    h.TotalSnapshots = *n;
  } else {
    uncheck(h.Unchecked, "count");
  }
  h.MinCountSatisfied = h.TotalSnapshots > 1 || keepAll;
  if (!h.MinCountSatisfied) h.Score -= 30;
  // Nothing is worked out from the policy here: the kept number is simply the total.
  h.KeptSnapshots = h.TotalSnapshots;

  if (auto newest = d_.snapshots->List(ctx, src.ID, snapshot::ListOptions{.Limit = 1, .Offset = 0}); newest.ok()) {
    h.HasFullBaseline = !newest->Items.empty();
  } else {
    uncheck(h.Unchecked, "snapshots");
  }

  h.PinProtectionOK = true;
  if (!keepAll) {
    auto paths = d_.sources->GetRepoPaths(ctx, src.ID);
    if (!paths.ok()) uncheck(h.Unchecked, "pins");
    bool broken = false;
    for (const auto& repo : paths.ok() ? *paths : std::vector<std::string>{}) {
      // A missing pin repository is turned into an error result, so it takes the same path as a
      // failed read: "pins" is unchecked and nothing is deducted.
      auto pins = d_.pins ? d_.pins->List(ctx, src.ID, repo)
                          : base::Result<std::vector<snapshot::Pin>>(base::Error("pin repository not configured"));
      if (!pins.ok()) {
        uncheck(h.Unchecked, "pins");
        continue;
      }
      for (const auto& p : *pins) {
        auto exists = d_.snapshots->ExistsByTime(ctx, src.ID, p.SnapshotTime);
        // A pin whose snapshot lookup fails is treated like a pin whose snapshot is gone.
        if (!exists.ok() || !*exists) {
          broken = true;
          break;
        }
      }
      // One broken pin decides the finding, so the remaining repositories are not read. The
      // deduction is 10 however many pins are broken.
      if (broken) break;
    }
    if (broken) {
      h.PinProtectionOK = false;
      h.Score -= 10;
    }
  }

  if (h.TotalSnapshots > 0) {
    auto page = d_.snapshots->List(ctx, src.ID, snapshot::ListOptions{.Limit = 10, .Offset = 0});
    if (!page.ok()) {
      uncheck(h.Unchecked, "snapshots");
    } else if (page->Items.size() >= 3) {
      const auto& it = page->Items;
      const int64_t c = it[0].FileCount;
      // The newest snapshot is held against the mean of the two before it, so at least three are
      // needed. Counts of 20, 90 and 110 give a = 100 and a share of 0.2, below 0.3, and are
      // reported as 20%.
      const double a = static_cast<double>(it[1].FileCount + it[2].FileCount) / 2;
      // All three counts must be positive, which also keeps the divisor a from being 0.
      if (c > 0 && it[1].FileCount > 0 && it[2].FileCount > 0 && static_cast<double>(c) / a < 0.3) {
        h.AnomalyDetected = true;
        h.AnomalyDetail = base::Format("latest snapshot has %d files vs average %d (%.0f%%)", c,
                                       static_cast<int64_t>(a), static_cast<double>(c) / a * 100);
        h.Score -= 25;
      }
    }
  }
  finish(h);
  return h;
}

oversight::GCHealth oversightService::checkRepoGCHealth(const base::Context& ctx, const std::string& repo,
                                                        bool enabledRepo) {
  GCHealth h;
  if (auto panic = base::CatchPanic([&] { h = gcHealthOf(ctx, repo, enabledRepo); })) {
    h = GCHealth{};
    h.RepoPath = repo;
    OLog().Info("PANIC recovered in checkRepoGCHealth", {{"checkrepogchealth", *panic}, {"repo", repo}});
  }
  return h;
}

// Puts together the last collection from the clean-up log, the cached verification and the trash
// folder. It does not verify anything itself: without a fresh result the record says so and a
// later check may find one.
oversight::GCHealth oversightService::gcHealthOf(const base::Context& ctx, const std::string& repo, bool enabledRepo) {
  GCHealth h;
  h.RepoPath = repo;
  h.Healthy = true;
  h.Score = 100;

  if (d_.logs) {
    // The first matching row among those asked for gives the time. When the log cannot be read, or
    // none of these rows is a collection of this path, LastGCAt stays unset, and this is not noted
    // in Unchecked.
    if (auto logs = d_.logs->GetCleanupLogs(ctx, 10); logs.ok()) {
      for (const auto& e : *logs) {
        if (e.RepoPath == repo && e.Action == "gc") {
          h.LastGCAt = e.CreatedAt;
          break;
        }
      }
    }
  }

  std::optional<verifyCacheEntry> verified;
  // Asking the cache can queue a verification, so a path that no enabled source uses must not get
  // this far.
  if (enabledRepo) verified = cachedVerifyRepo(ctx, repo);
  if (verified) {
    // A non-zero VerifiedAt is what generateGCAlerts takes as proof that the blob fields below
    // rest on a real result.
    h.VerifiedAt = verified->created.UnixMilli();
    h.MissingBlobs = static_cast<int64_t>(verified->result.MissingBlobs.size());
    h.IndexConsistent = verified->result.MissingBlobs.empty() && verified->result.CorruptBlobs.empty();
    h.BlobIntegrityOK = h.IndexConsistent;
    if (h.MissingBlobs > 0) {
      h.ActiveMissingBlobs = h.MissingBlobs;
      h.HistoricMissingBlobs = 0;
      // Missing blobs alone leave 100 - 40 = 60, which finish still accepts. It is the critical
      // alert raised for them that makes the overall answer of CheckAll unhealthy.
      h.Score -= 40;
    }
  } else {
    // Not verified yet (or no enabled source uses the path): unknown, not
    // sound.
    h.IndexConsistent = false;
    h.BlobIntegrityOK = false;
    // Takes no points, but finish makes the record unhealthy because of it. A repository thus
    // shows a score of 100 and Healthy false until its first verification is stored.
    uncheck(h.Unchecked, "verification");
  }

  // A path no enabled source uses is not looked into at all.
  if (enabledRepo && !isCloudPath(repo)) {
    if (auto trash = readTrash(repo, d_.clock->Now())) {
      h.TrashItemCount = trash->entries;
      if (trash->tooMany) {
        h.TrashOverflow = true;
        h.Score -= 15;
      }
      if (trash->tooOld) {
        // Too many and too old share one flag but are charged separately, 15 and 10, so a folder
        // with both findings loses 25.
        h.TrashOverflow = true;
        h.Score -= 10;
      }
    } else {
      uncheck(h.Unchecked, "trash");
    }
  }
  finish(h);
  return h;
}

// --- Alerts ---

std::vector<oversight::Alert> oversightService::generateBackupAlerts(const BackupHealth& h, base::Time now) const {
  std::vector<Alert> out;
  if (h.OverdueMs >= 1) {
    Alert a = sourceAlert("backup_overdue", "backup", "critical", h.SourceID, now);
    a.Title = "Backup Overdue";
    a.Detail = base::Format("Source %s exceeded expected backup interval by %dms", h.SourceName, h.OverdueMs);
    a.Suggestion = "Check if backup schedule is normal and source directory is accessible";
    out.push_back(std::move(a));
  }
  if (h.ConsecutiveFailures >= 3) {
    // Each alert is decided by the fields of the record alone, so the generators read no
    // repository and can run on a record that was reset after a crash.
    Alert a = sourceAlert("backup_consecutive_fail", "backup", "critical", h.SourceID, now);
    a.Title = "Consecutive Backup Failures";
    a.Detail = base::Format("Source %s has %d consecutive backup failures", h.SourceName, h.ConsecutiveFailures);
    a.Suggestion = "Check error logs, verify source directory, repo path and permissions";
    out.push_back(std::move(a));
  }
  if (h.AnomalyDetected) {
    Alert a = sourceAlert("backup_anomaly", "backup", "warning", h.SourceID, now);
    a.Title = "Backup Anomaly";
    a.Detail = h.AnomalyDetail;
    a.Suggestion = "Check if exclusion rules were modified, or if many files were deleted from source";
    out.push_back(std::move(a));
  }
  if (h.ManifestMissing) {
    Alert a = sourceAlert("backup_manifest_missing", "backup", "warning", h.SourceID, now);
    a.Title = "Manifest Files Missing";
    a.Detail = base::Format("Source %s has %d missing manifest files", h.SourceName, h.ManifestMissingCount);
    a.Suggestion = "Run PatrolService for auto-recovery, or check repo disk status";
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<oversight::Alert> oversightService::generateRetentionAlerts(const RetentionHealth& h,
                                                                        base::Time now) const {
  std::vector<Alert> out;
  if (!h.MinCountSatisfied) {
    Alert a = sourceAlert("retention_min_count_violated", "retention", "critical", h.SourceID, now);
    a.Title = "Insufficient Snapshots";
    a.Detail = base::Format("Source %s has only %d snapshots, below minimum %d", h.SourceName, h.TotalSnapshots,
                            kMinSnapshots);
    a.Suggestion = "Wait for more backups to complete, or adjust retention policy";
    out.push_back(std::move(a));
  }
  if (h.AnomalyDetected) {
    Alert a = sourceAlert("retention_anomaly", "retention", "warning", h.SourceID, now);
    a.Title = "Retention Policy Anomaly";
    a.Detail = h.AnomalyDetail;
    a.Suggestion = "Check if the latest snapshot has abnormally low file count";
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<oversight::Alert> oversightService::generateGCAlerts(const GCHealth& h, base::Time now) const {
  std::vector<Alert> out;
  // Without a verification nothing is known of the blobs: no alert of them.
  const bool verified = h.VerifiedAt != 0;
  // Missing blobs also make the index inconsistent, so such a repository gets this critical alert
  // and the warning further down. With corrupt blobs only, the warning comes alone.
  if (verified && !h.BlobIntegrityOK && h.ActiveMissingBlobs > 0) {
    Alert a = repoAlert("gc_blob_missing", h.RepoPath, "critical", now);
    a.Title = "Blob Integrity Issue";
    a.Detail = base::Format("Repo %s has %d active missing blobs (affects latest snapshot recovery)", h.RepoPath,
                            h.ActiveMissingBlobs);
    a.Suggestion = "Run repair to recover missing blobs from source files, or trigger full backup to rebuild baseline";
    out.push_back(std::move(a));
  }
  if (h.TrashOverflow) {
    Alert a = repoAlert("gc_trash_overflow", h.RepoPath, "warning", now);
    a.Title = "Trash overflow";
    // The flag is also set by entries past 14 days, so the count quoted here may be well below the
    // overflow limit.
    a.Detail = base::Format("Repo %s has %d trash items", h.RepoPath, h.TrashItemCount);
    a.Suggestion = "Run GC to clean expired trash items, or check if GC schedule is normal";
    out.push_back(std::move(a));
  }
  if (verified && !h.IndexConsistent) {
    Alert a = repoAlert("gc_index_inconsistent", h.RepoPath, "warning", now);
    a.Title = "Index Inconsistency";
    a.Detail = base::Format("Repo %s manifest integrity check failed", h.RepoPath);
    a.Suggestion = "Run VerifyRepo to check manifest and blob integrity";
    out.push_back(std::move(a));
  }
  return out;
}

void oversightService::updateAlerts(const std::string& category, std::vector<oversight::Alert> alerts) {
  // Removal and refill happen under one exclusive lock, so a reader does not see the category half
  // replaced. An empty list clears the category, and marks set by ResolveAlert go with the old
  // alerts.
  std::unique_lock lock(mu_);
  std::erase_if(alerts_, [&](const Alert& a) { return a.Category == category; });
  for (auto& a : alerts) alerts_.push_back(std::move(a));
}

// --- Category checks ---

base::Result<std::set<std::string>> oversightService::enabledRepoPaths(const base::Context& ctx) {
  auto list = d_.sources->ListEnabled(ctx);
  if (!list.ok()) return base::Errorf("list sources: %w", list.error());
  std::set<std::string> out;
  for (const auto& s : *list) {
    auto paths = d_.sources->GetRepoPaths(ctx, s.ID);
    // A source whose paths cannot be read is left out and the others still count. Its repositories
    // are then treated as not enabled unless another source names them too.
    if (!paths.ok()) continue;
    out.insert(paths->begin(), paths->end());
  }
  return out;
}

base::Result<oversightService::BackupCheck> oversightService::CheckBackupHealth(const base::Context& ctx) {
  auto list = d_.sources->ListEnabled(ctx);
  if (!list.ok()) return base::Errorf("list sources: %w", list.error());
  // One time for the whole check, so lateness and alert times of all sources are measured from the
  // same moment.
  const base::Time now = d_.clock->Now();
  BackupCheck out;
  for (const auto& s : *list) {
    auto h = checkSourceBackupHealth(ctx, s, now);
    for (auto& a : generateBackupAlerts(h, now)) out.alerts.push_back(std::move(a));
    // The record is moved away, so its alerts have to be generated first.
    out.healths.push_back(std::move(h));
  }
  // Passed as a copy on purpose of the by-value parameter: out.alerts must stay intact, because
  // CheckAll gathers the alerts from the returned value.
  updateAlerts("backup", out.alerts);
  return out;
}

base::Result<oversightService::RetentionCheck> oversightService::CheckRetentionHealth(const base::Context& ctx) {
  auto list = d_.sources->ListEnabled(ctx);
  if (!list.ok()) return base::Errorf("list sources: %w", list.error());
  RetentionCheck out;
  for (const auto& s : *list) {
    auto h = checkSourceRetentionHealth(ctx, s);
    for (auto& a : generateRetentionAlerts(h, d_.clock->Now())) out.alerts.push_back(std::move(a));
    out.healths.push_back(std::move(h));
  }
  updateAlerts("retention", out.alerts);
  return out;
}

base::Result<oversightService::GCCheck> oversightService::CheckGCHealth(const base::Context& ctx) {
  auto paths = enabledRepoPaths(ctx);
  // Passed on unwrapped, since enabledRepoPaths has already put "list sources" in front.
  if (!paths.ok()) return paths.error();
  GCCheck out;
  // The paths come from a set, so a repository shared by several sources is checked once and
  // yields one record.
  for (const auto& repo : *paths) {
    auto h = checkRepoGCHealth(ctx, repo, true);
    for (auto& a : generateGCAlerts(h, d_.clock->Now())) out.alerts.push_back(std::move(a));
    out.healths.push_back(std::move(h));
  }
  updateAlerts("gc", out.alerts);
  return out;
}

namespace {

// The whole-number mean of the scores, or none without records.
template <class H>
std::optional<int64_t> averageScore(const std::vector<H>& records) {
  if (records.empty()) return std::nullopt;
  int64_t sum = 0;
  for (const auto& r : records) sum += r.Score;
  // Whole-number division drops the fraction: scores of 100 and 85 average to 92.
  return sum / static_cast<int64_t>(records.size());
}

}  // namespace

// Answers from the cache while it is fresh, otherwise runs the three checks in turn and stores the
// combined result. The first failing check ends the call and nothing is cached, but the alerts of
// categories checked before it have already been replaced.
base::Result<oversight::SystemHealth> oversightService::CheckAll(const base::Context& ctx) {
  {
    // The lock covers the lookup only, not the checks. Callers arriving together on a stale cache
    // may each run them, and the last to finish leaves its result.
    std::shared_lock lock(checkAllCacheMu_);
    if (checkAllCache_ && d_.clock->Now().Sub(checkAllCache_->created) < kCheckAllFresh) return checkAllCache_->result;
  }
  // The duration is measured on the steady clock, which does not jump when the system time is set.
  // Freshness uses the service's own clock instead.
  const auto start = std::chrono::steady_clock::now();
  auto logDone = [&] {
    OLog().Info("CheckAll completed",
                {{"duration", std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start)}});
  };
  auto backups = CheckBackupHealth(ctx);
  if (!backups.ok()) {
    logDone();
    return base::Errorf("check backup health: %w", backups.error());
  }
  auto retention = CheckRetentionHealth(ctx);
  if (!retention.ok()) {
    logDone();
    return base::Errorf("check retention health: %w", retention.error());
  }
  auto gc = CheckGCHealth(ctx);
  if (!gc.ok()) {
    logDone();
    return base::Errorf("check gc health: %w", gc.error());
  }
  oversight::SystemHealth out;
  out.BackupHealths = std::move(backups->healths);
  out.RetentionHealths = std::move(retention->healths);
  out.GCHealths = std::move(gc->healths);
  for (auto* list : {&backups->alerts, &retention->alerts, &gc->alerts}) {
    for (auto& a : *list) out.ActiveAlerts.push_back(std::move(a));
  }
  int64_t sum = 0;
  int64_t categories = 0;
  for (auto avg : {averageScore(out.BackupHealths), averageScore(out.RetentionHealths), averageScore(out.GCHealths)}) {
    // A category without records is left out of the mean instead of counting as 0 or 100.
    if (!avg) continue;
    sum += *avg;
    ++categories;
  }
  // The mean of the category means, so a category weighs the same whether it has one record or
  // twenty. Averages of 70, 100 and 85 give 255 / 3 = 85. With no records at all the score is 100.
  out.OverallScore = categories > 0 ? sum / categories : 100;
  const bool critical = std::any_of(out.ActiveAlerts.begin(), out.ActiveAlerts.end(),
                                    [](const Alert& a) { return a.Severity == "critical"; });
  // One critical alert is enough to fail the system, whatever the score.
  out.OverallHealthy = !critical && out.OverallScore >= kHealthyScore;
  const base::Time now = d_.clock->Now();
  out.Timestamp = now.UnixMilli();
  {
    std::unique_lock lock(checkAllCacheMu_);
    // Stamped with the time after the checks, the same one given as Timestamp, so the ten minutes
    // run from the end of the work.
    checkAllCache_ = checkAllCacheEntry{out, now};
  }
  logDone();
  return out;
}

// --- Single records and alerts ---

namespace {

base::Result<source::Source> getSource(source::SourceRepo& repo, const base::Context& ctx, int64_t id) {
  auto s = repo.GetByID(ctx, id);
  if (!s.ok()) return base::Errorf("get source: %w", s.error());
  // The lookup has three outcomes: an error, success with nothing found, and a source. The second
  // becomes an error of the kind ErrSourceNotFound, so callers can go on to use the source without
  // a null test.
  if (!*s) {
    return base::Errorf("get source: %w",
                        base::Error::OfKind(source::ErrSourceNotFound, base::Format("source %d not found", id)));
  }
  return **s;
}

}  // namespace

base::Result<oversight::BackupHealth> oversightService::GetBackupHealth(const base::Context& ctx, int64_t source_id) {
  auto s = getSource(*d_.sources, ctx, source_id);
  if (!s.ok()) return s.error();
  // Computes the record anew and returns it only; neither the stored alerts nor the cache of
  // CheckAll changes.
  return checkSourceBackupHealth(ctx, *s, d_.clock->Now());
}

base::Result<oversight::RetentionHealth> oversightService::GetRetentionHealth(const base::Context& ctx,
                                                                              int64_t source_id) {
  auto s = getSource(*d_.sources, ctx, source_id);
  if (!s.ok()) return s.error();
  return checkSourceRetentionHealth(ctx, *s);
}

base::Result<oversight::GCHealth> oversightService::GetGCHealth(const base::Context& ctx,
                                                                const std::string& repo_path) {
  auto paths = enabledRepoPaths(ctx);
  // A failed listing counts as not enabled, so the call still answers a record, with
  // "verification" unchecked, and touches nothing of the path.
  const bool enabled = paths.ok() && paths->count(repo_path) > 0;
  return checkRepoGCHealth(ctx, repo_path, enabled);
}

// Copies the alerts under the shared lock, so the caller's list is unaffected by later checks. It
// is empty until a category check has stored something.
base::Result<std::vector<oversight::Alert>> oversightService::GetActiveAlerts(const base::Context&) {
  std::shared_lock lock(mu_);
  std::vector<Alert> out;
  for (const auto& a : alerts_) {
    if (!a.Resolved) out.push_back(a);
  }
  return out;
}

base::Status oversightService::ResolveAlert(const base::Context&, const std::string& id) {
  std::unique_lock lock(mu_);
  for (auto& a : alerts_) {
    if (a.ID != id) continue;
    // The alert stays in the list and is only hidden by GetActiveAlerts. Resolving it again
    // succeeds and moves ResolvedAt forward.
    a.Resolved = true;
    a.ResolvedAt = d_.clock->Now().UnixMilli();
    return base::OkStatus();
  }
  return base::Errorf("alert %s not found", id);
}

// --- Late collaborators ---

void oversightService::SetBackupService(std::shared_ptr<backup::Service> svc) {
  std::lock_guard lk(lateMu_);
  backup_ = std::move(svc);
}

void oversightService::SetCryptoDeps(std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor,
                                     std::shared_ptr<vault::KeyStore> keys,
                                     std::shared_ptr<ombrel::compress::Compressor> compressor) {
  // The three are swapped under one lock, so a reader holding lateMu_ does not find an encryptor
  // beside the keys of another call.
  std::lock_guard lk(lateMu_);
  encryptor_ = std::move(encryptor);
  keyStore_ = std::move(keys);
  compressor_ = std::move(compressor);
}

void oversightService::SetCloudDeps(std::shared_ptr<repository::CloudBackendRepo> backends,
                                    std::shared_ptr<cloud::BackendFactory> factory) {
  std::lock_guard lk(lateMu_);
  cloudBackends_ = std::move(backends);
  backendFactory_ = std::move(factory);
}

void oversightService::SetPeerRepo(std::shared_ptr<peer::PeerRepo> peers) {
  std::lock_guard lk(lateMu_);
  peerRepo_ = std::move(peers);
}

std::shared_ptr<backup::Service> oversightService::backupService() const {
  std::lock_guard lk(lateMu_);
  // Returns its own shared pointer, so the caller can use the service after the lock is released
  // even if SetBackupService replaces it meanwhile.
  return backup_;
}

std::shared_ptr<vault::KeyStore> oversightService::keyStore() const {
  std::lock_guard lk(lateMu_);
  return keyStore_;
}

namespace {

std::shared_ptr<oversightService> impl(const std::shared_ptr<oversight::Service>& svc) {
  // Yields null both for another implementation and for a null pointer, so the wiring functions
  // below do nothing in either case.
  return std::dynamic_pointer_cast<oversightService>(svc);
}

}  // namespace

void SetOversightBackupService(const std::shared_ptr<oversight::Service>& svc,
                               std::shared_ptr<backup::Service> backup) {
  if (auto s = impl(svc)) s->SetBackupService(std::move(backup));
}

void SetOversightCloudDeps(const std::shared_ptr<oversight::Service>& svc,
                           std::shared_ptr<repository::CloudBackendRepo> backends,
                           std::shared_ptr<cloud::BackendFactory> factory) {
  if (auto s = impl(svc)) s->SetCloudDeps(std::move(backends), std::move(factory));
}

void SetOversightPeerRepo(const std::shared_ptr<oversight::Service>& svc, std::shared_ptr<peer::PeerRepo> peers) {
  if (auto s = impl(svc)) s->SetPeerRepo(std::move(peers));
}

void SetOversightCryptoDeps(const std::shared_ptr<oversight::Service>& svc,
                            std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor,
                            std::shared_ptr<vault::KeyStore> keys,
                            std::shared_ptr<ombrel::compress::Compressor> compressor) {
  if (auto s = impl(svc)) s->SetCryptoDeps(std::move(encryptor), std::move(keys), std::move(compressor));
}

bool StopOversightService(const std::shared_ptr<oversight::Service>& svc) {
  auto s = impl(svc);
  // False also covers a null service; true means that Stop has returned.
  if (!s) return false;
  s->Stop();
  return true;
}

}  // namespace tarnel::services
