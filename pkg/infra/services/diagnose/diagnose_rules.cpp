// The fifteen diagnosis rules, in registration order.
#include "pkg/infra/services/diagnose/diagnose_rules.h"

#include <algorithm>
#include <charconv>

#include "ombrel-core/simple/exclude.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace tarnel::services {

namespace {

using ai::DiagnoseContext;
using ai::Finding;
using ai::RepairAction;
using base::Json;

// Turns a picture of backup, storage, cloud and TLS state into findings with suggested repairs.
// The factory hands out one object per rule, and each Match tests optional records or log entries
// in a DiagnoseContext against the limits below. It returns nullopt, or a Finding built by
// makeFinding to which most rules add a RepairAction from makeAction. The rules share no mutable
// state and read the context by const reference, so they can be called in any order. Of the two
// parsers at the end, parseDuration serves the safety check and parseFailedFilePaths collects
// paths for the exclude proposal. No repair is carried out here; an action is data that names one.
constexpr uint64_t kLowMemoryBytes = 104'857'600;
// One GiB. diskFullRule fires below this value, not at it.
constexpr uint64_t kLowDiskBytes = 1'073'741'824;
// The highest count that is still silent: 100 orphans pass and 101 fire.
constexpr int64_t kOrphanBlobLimit = 100;
// Compared with a strict greater-than as well, so 1000 items in trash pass and 1001 fire.
constexpr int64_t kTrashLimit = 1000;
// Five minutes, in the seconds that parseDuration returns. The texts of safetyMisconfigRule spell
// the same limit as 5m and have to change with it.
constexpr int64_t kMinBlobAgeSeconds = 300;
// The last day count, looking back from expiry, that still gives a finding; day 30 itself is
// included.
constexpr int64_t kCertWarnDays = 30;
// Below this the expiry finding turns from warning to critical; day 7 itself is still a warning.
constexpr int64_t kCertCriticalDays = 7;
// Caps the paths collected over all messages of one diagnosis, not per message, which bounds the
// size of the proposed pattern list.
constexpr size_t kMaxExcludeSuggestions = 10;

// Supplies the source an action is aimed at when the failing record does not name one. An empty
// list gives 0, the same value that repeatedFileFailureRule takes to mean that no source is known.
int64_t firstSourceID(const DiagnoseContext& c) { return c.SourceInfo.empty() ? 0 : c.SourceInfo.front().SourceID; }

// Takes its texts by value and moves them in, so callers can pass literals, temporaries or a
// vector they give up. RepairActions is left alone here: a rule that proposes a repair appends to
// it afterwards, while the memory, Notion and AI notes rules return the finding without one.
Finding makeFinding(std::string category, std::string severity, std::string symptom, std::string rootCause,
                    std::string confidence, std::vector<std::string> evidence, ai::Fix fix) {
  Finding f;
  f.Category = std::move(category);
  f.Severity = std::move(severity);
  f.Symptom = std::move(symptom);
  f.RootCause = std::move(rootCause);
  f.Confidence = std::move(confidence);
  f.Evidence = std::move(evidence);
  f.Fix = std::move(fix);
  return f;
}

// Params defaults to an empty JSON object for actions that need no target or setting.
// RequiresUserAction is not a parameter, so a rule that needs it sets the flag on the returned
// action, as cloudAuthErrorRule does.
RepairAction makeAction(std::string id, std::string type, std::string description, std::string risk, bool reversible,
                        Json params = Json::object()) {
  RepairAction a;
  a.ID = std::move(id);
  a.Type = std::move(type);
  a.Description = std::move(description);
  a.Risk = std::move(risk);
  a.Reversible = reversible;
  a.Params = std::move(params);
  return a;
}

// Builds the object shared by the cancel, exclude and full backup actions, so that the key is
// spelled in one place.
Json sourceParams(int64_t id) {
  Json p = Json::object();
  p["source_id"] = id;
  return p;
}

// A rule of a fixed scope over a matching function.
class scopedRule : public ai::DiagnoseRule {
 public:
  // Keeps the pointer without copying the text, so the scope must outlive the rule. The derived
  // classes pass string literals, which live as long as the program.
  explicit scopedRule(const char* scope) : scope_(scope) {}
  ai::DiagnoseScope Scope() const override { return scope_; }

 private:
  const char* scope_;
};

// Checks the whole system first and the process second, and the first check that holds decides the
// finding. With 50 MiB available and a working set of 600 over a limit of 512, the result is the
// critical system finding and the limit is not mentioned.
class oomRule final : public scopedRule {
 public:
  oomRule() : scopedRule("backup_failure") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    // An unset record means the fact is not known, and the rule stays silent. The other rules that
    // read an optional record open with the same test, which also protects the dereference after
    // it.
    if (!c.MemoryUsage) return std::nullopt;
    const auto& m = *c.MemoryUsage;
    // Exactly 100 MiB passes and one byte less fires. An available amount of 0 is taken at its
    // word and fires too, so an unmeasured value must be expressed by leaving the record unset.
    if (m.AvailableBytes < kLowMemoryBytes) {
      return makeFinding(
          "memory", "critical", "Available system memory below 100MB",
          "System memory exhausted, backup process may be OOM-killed", "high",
          {base::Format("available_bytes=%d", m.AvailableBytes)},
          {"Free memory or increase system RAM",
           "low",
           true,
           {"Close unnecessary applications", "Reduce max_concurrent_backups", "Restart Tarnel Backup"}});
    }
    // LimitMB 0 means no limit; without that test a working set of 1 would already exceed it. A
    // process exactly at its limit is accepted, so 512 against 512 is silent and 513 warns.
    if (m.LimitMB != 0 && m.WorkingSetMB > m.LimitMB) {
      return makeFinding("memory", "warning",
                         base::Format("Working set %dMB exceeds limit %dMB", m.WorkingSetMB, m.LimitMB),
                         "Process memory usage exceeds configured limit", "high",
                         {base::Format("working_set_mb=%d limit_mb=%d", m.WorkingSetMB, m.LimitMB)},
                         {"Reduce concurrent backup load or increase memory limit",
                          "low",
                          true,
                          {"Reduce max_concurrent_backups in settings", "Restart the service"}});
    }
    return std::nullopt;
  }
};

// Collects the messages that report a lock conflict and uses them, in log order, as the evidence.
// A single match is enough to fire.
class sqliteBusyRule final : public scopedRule {
 public:
  sqliteBusyRule() : scopedRule("backup_failure") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    std::vector<std::string> evidence;
    for (const auto& e : c.RecentErrors) {
      // Either wording counts, the result code name or the text SQLite gives for it. An entry that
      // holds both is still added once, because the two searches form one condition. The search is
      // case-sensitive.
      if (e.Message.find("SQLITE_BUSY") != std::string::npos ||
          e.Message.find("database is locked") != std::string::npos) {
        evidence.push_back(e.Message);
      }
    }
    if (evidence.empty()) return std::nullopt;
    // Taken before the vector is moved into makeFinding. Function arguments are evaluated in no
    // fixed order, so calling evidence.size() inside that call could read a vector that is already
    // emptied.
    const int64_t n = static_cast<int64_t>(evidence.size());
    Finding f =
        makeFinding("database", "warning", base::Format("%d SQLITE_BUSY errors in recent logs", n),
                    "Concurrent database access contention between backup and GC", "high", std::move(evidence),
                    {"Reduce concurrent operations that compete for database access",
                     "low",
                     true,
                     {"Reduce max_concurrent_backups", "Avoid running GC during backup", "Check WAL mode is enabled"}});
    f.RepairActions.push_back(makeAction("vacuum_database_sqlite_busy", "vacuum_database",
                                         "Run VACUUM + WAL checkpoint to optimize database and reduce lock contention",
                                         "low", true));
    return f;
  }
};

// Judges the main DiskSpace record by its FreeBytes. Volumes listed under Extra are not examined,
// so a full one among them raises nothing here.
class diskFullRule final : public scopedRule {
 public:
  diskFullRule() : scopedRule("backup_failure") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    if (!c.DiskSpace || c.DiskSpace->FreeBytes >= kLowDiskBytes) return std::nullopt;
    const auto& d = *c.DiskSpace;
    // The division drops the remainder: 1'073'741'823 free bytes are shown as 1023MB. The evidence
    // keeps the exact byte counts.
    Finding f = makeFinding(
        "disk", "critical", base::Format("Only %dMB free disk space", d.FreeBytes / (1024 * 1024)),
        "Repository disk is nearly full, backups will fail", "high",
        {base::Format("free_bytes=%d total_bytes=%d", d.FreeBytes, d.TotalBytes)},
        {"Free disk space or move repository to larger volume",
         "medium",
         true,
         {"Run GC to remove orphan blobs", "Delete old snapshots via retention", "Move repository to larger disk"}});
    // Three rules propose the type run_gc. The suffix of the id tells their actions apart when
    // several of them fire on one context.
    f.RepairActions.push_back(makeAction("run_gc_disk_full", "run_gc",
                                         "Run garbage collection to remove orphan blobs and reclaim disk space", "low",
                                         false));
    return f;
  }
};

// Needs both flags. A stale mark on a backup that is not running is ignored, as there would be
// nothing to cancel.
class progressStaleRule final : public scopedRule {
 public:
  progressStaleRule() : scopedRule("backup_failure") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    if (!c.BackupStatus || !c.BackupStatus->IsRunning || !c.BackupStatus->ProgressStale) return std::nullopt;
    const std::string& phase = c.BackupStatus->CurrentPhase;
    Finding f = makeFinding("backup", "warning",
                            base::Format("Backup stuck in phase %s with no progress for 10+ minutes", phase),
                            "Backup process may be hung on a large file, network drive, or locked file", "medium",
                            {base::Format("phase=%s progress_stale=true", phase)},
                            {"Cancel and retry the stuck backup",
                             "low",
                             true,
                             {"Cancel the current backup", "Check if source directory is accessible", "Retry backup"}});
    // The target is the first entry of SourceInfo: with sources 7 and 9 listed in that order,
    // source_id is 7. With an empty list it is 0.
    f.RepairActions.push_back(makeAction("cancel_stale_backup", "cancel_backup",
                                         "Cancel the stuck backup so it can be retried", "low", true,
                                         sourceParams(firstSourceID(c))));
    return f;
  }
};

// Failed runs are read for one source: the source of the newest failed
// run, so that a diagnosis of all sources proposes exclusions to the source
// whose files failed.
class repeatedFileFailureRule final : public scopedRule {
 public:
  repeatedFileFailureRule() : scopedRule("backup_failure") {}
  // Works in three steps: choose the source from a failed run, gather that source's failed runs
  // and file paths, then hold the paths against its exclude patterns. It stays silent when there
  // is no failed run, no usable path, or when each collected path is already excluded.
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    // A completed run counts as failed when its summary carries a failed= part. File error entries
    // contain that text too, which is why the message key is tested as well.
    auto isFailedRun = [](const ai::LogEntry& e) {
      return e.MessageKey == "backup.completed" && e.Message.find("failed=") != std::string::npos;
    };
    // The search stops at the first hit, so RecentErrors has to be ordered newest first for this
    // to be the newest run.
    auto newest = std::find_if(c.RecentErrors.begin(), c.RecentErrors.end(), isFailedRun);
    if (newest == c.RecentErrors.end()) return std::nullopt;
    const int64_t logSource = newest->SourceID;
    std::vector<std::string> runs;
    std::vector<std::string> paths;
    // One pass fills both lists, because the summary of a run and its file errors are separate
    // entries. The same paths vector goes into each parser call, so the cap and the removal of
    // duplicates span all messages of the source.
    for (const auto& e : c.RecentErrors) {
      if (e.SourceID != logSource) continue;
      if (isFailedRun(e)) runs.push_back(e.Message);
      if (e.MessageKey == "backup.file_error" && e.Message.find("files=") != std::string::npos) {
        parseFailedFilePaths(e.Message, kMaxExcludeSuggestions, paths);
      }
    }
    // Without a path the proposed action would have an empty pattern list, so failed runs alone
    // give no finding.
    if (paths.empty()) return std::nullopt;
    // A SourceID of 0 in the log names no source, and the action then goes to the first configured
    // one. The loop above compares with logSource and not with this value, so entries marked 0 are
    // grouped with each other.
    const int64_t sourceID = logSource != 0 ? logSource : firstSourceID(c);
    // Stays empty when the source has no patterns or is not listed, and that emptiness selects the
    // root cause text below.
    std::vector<std::string> excludes;
    for (const auto& s : c.SourceInfo) {
      if (s.SourceID == sourceID) excludes = s.ExcludePatterns;
    }
    if (!excludes.empty()) {
      // Each path needs at least one pattern that matches it. With the pattern *.lock, the paths
      // /src/f1.lock and /src/f2.lock are covered and the rule is silent; a further path /src/a.db
      // would make it fire.
      const bool allExcluded = std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
        return std::any_of(excludes.begin(), excludes.end(),
                           [&](const std::string& pat) { return ombrel::simple::MatchPattern(p, pat); });
      });
      if (allExcluded) return std::nullopt;
    }
    // Counts run summaries, not failed files: two runs with 12 and 2 failures give 2. It is read
    // before runs is moved into the finding.
    const int64_t n = static_cast<int64_t>(runs.size());
    Finding f = makeFinding("backup", "warning", base::Format("%d recent backup(s) with failed files", n),
                            excludes.empty()
                                ? "No exclude rules configured — locked/cache files are being processed and failing"
                                : "Files locked by running process or missing exclude rules",
                            "high", std::move(runs),
                            {"Add exclude rules for locked/cache directories",
                             "low",
                             true,
                             {"Identify failing files from logs", "Add exclude patterns via PUT /api/v1/sources/{id}",
                              "Retry backup to verify"}});
    // The paths themselves are proposed as patterns, which is why the parser leaves out those with
    // wildcard characters. The source number is also part of the action id, so proposals for
    // sources 1 and 2 do not share one.
    Json params = sourceParams(sourceID);
    params["patterns"] = paths;
    f.RepairActions.push_back(
        makeAction(base::Format("add_exclude_patterns_%d", sourceID), "add_exclude_patterns",
                   base::Format("Add exclude patterns to source %d for locked/cache files", sourceID), "low", true,
                   std::move(params)));
    return f;
  }
};

// Checks two settings but reports at most one of them. The preset comes first, so with aggressive
// and a MinBlobAge of 4m the finding speaks of the preset, and the age is reported once the preset
// has changed.
class safetyMisconfigRule final : public scopedRule {
 public:
  safetyMisconfigRule() : scopedRule("gc_issues") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    if (!c.SafetyConfig) return std::nullopt;
    const auto& s = *c.SafetyConfig;
    // Both branches propose this same object. Each moves it into its action just before returning,
    // so it is consumed at most once per call.
    Json params = Json::object();
    params["preset"] = "normal";
    if (s.SafetyPreset == "aggressive") {
      Finding f = makeFinding(
          "safety", "warning", "Safety preset is set to aggressive",
          "Aggressive safety preset reduces GC protection margins, increasing risk of data loss", "high",
          {base::Format("safety_preset=%s", s.SafetyPreset)},
          {"Switch to normal safety preset", "low", true, {"Change safety preset to 'normal' in settings"}});
      f.RepairActions.push_back(makeAction("reset_gc_safety_aggressive", "reset_gc_safety",
                                           "Reset GC safety preset to normal", "low", true, std::move(params)));
      return f;
    }
    // An empty value counts as not set. A value that parseDuration rejects, such as 0 without a
    // unit, is passed over below too, so the rule warns just about ages it can read.
    if (s.MinBlobAge.empty()) return std::nullopt;
    auto age = parseDuration(s.MinBlobAge);
    // The parse result is tested before its value is read. 4m gives 240 and fires; 5m and 300s
    // both give 300 and do not.
    if (!age.ok() || *age >= kMinBlobAgeSeconds) return std::nullopt;
    Finding f = makeFinding("safety", "warning", base::Format("MinBlobAge is %s, below recommended 5m", s.MinBlobAge),
                            "Very short MinBlobAge allows GC to delete recently created blobs", "high",
                            {base::Format("min_blob_age=%s", s.MinBlobAge)},
                            {"Increase MinBlobAge to at least 5m", "low", true, {"Set min_blob_age to 5m or higher"}});
    f.RepairActions.push_back(makeAction("reset_gc_safety_min_age", "reset_gc_safety",
                                         "Reset GC safety parameters to recommended defaults", "low", true,
                                         std::move(params)));
    return f;
  }
};

// Goes by the absolute number of orphans. The total is shown as evidence but has no weight, so 101
// orphans fire in a small repository and in a large one alike.
class blobOrphanRule final : public scopedRule {
 public:
  blobOrphanRule() : scopedRule("gc_issues") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    if (!c.BlobStats || c.BlobStats->OrphanBlobs <= kOrphanBlobLimit) return std::nullopt;
    const auto& b = *c.BlobStats;
    Finding f =
        makeFinding("gc", "warning", base::Format("%d orphan blobs detected", b.OrphanBlobs),
                    "GC has not run recently or failed to clean up orphan blobs", "high",
                    {base::Format("orphan_blobs=%d total_blobs=%d", b.OrphanBlobs, b.TotalBlobs)},
                    {"Run GC to clean up orphan blobs and reclaim disk space",
                     "low",
                     false,
                     {"Trigger GC via API or wait for scheduled GC", "Check gc_history for previous failures"}});
    f.RepairActions.push_back(
        makeAction("run_gc_orphan_blobs", "run_gc", "Run garbage collection to clean up orphan blobs", "low", false));
    return f;
  }
};

// The action names the source of the first missing manifest: in a
// diagnosis of all sources that is the source whose manifest is lost.
class manifestMissingRule final : public scopedRule {
 public:
  manifestMissingRule() : scopedRule("repo_health") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    if (!c.ManifestHealth || c.ManifestHealth->MissingManifest.empty()) return std::nullopt;
    const auto& missing = c.ManifestHealth->MissingManifest;
    // Remains in force when the first missing name does not have the form source_ followed by a
    // number.
    int64_t sourceID = firstSourceID(c);
    std::string_view first = missing.front();
    if (first.starts_with("source_")) {
      int64_t parsed = 0;
      first.remove_prefix(7);
      // The number must fill the whole rest of the name. source_2 gives 2, while source_2x stops
      // at the x and a bare source_ has no digits, and both keep the fallback. Removing the seven
      // prefix characters narrows the view and leaves the string in the context unchanged.
      auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), parsed);
      if (ec == std::errc() && ptr == first.data() + first.size()) sourceID = parsed;
    }
    // The list is a const reference into the context, so the evidence is a copy of it and the
    // context keeps its names.
    Finding f = makeFinding(
        "manifest", "critical", base::Format("%d missing manifest files", static_cast<int64_t>(missing.size())),
        "Manifest files deleted or corrupted, snapshots may be unrecoverable", "high", missing,
        {"Run patrol to recover missing manifests from cloud or rebuild from source",
         "medium",
         true,
         {"Trigger patrol for auto-recovery", "If cloud sync is enabled, manifests may be recoverable from cloud",
          "Run full backup to create new baseline"}});
    f.RepairActions.push_back(makeAction("force_full_backup_missing_manifest", "force_full_backup",
                                         "Force a full backup to create a new baseline manifest", "low", true,
                                         sourceParams(sourceID)));
    return f;
  }
};

// Reads AuthErrors from the record that stuckSyncRule reads as well. The two are independent, and
// a context with both counts above zero gets two findings.
class cloudAuthErrorRule final : public scopedRule {
 public:
  cloudAuthErrorRule() : scopedRule("cloud_sync") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    if (!c.CloudSyncStatus || c.CloudSyncStatus->AuthErrors <= 0) return std::nullopt;
    const int64_t n = c.CloudSyncStatus->AuthErrors;
    Finding f = makeFinding("cloud_sync", "critical", base::Format("%d cloud authentication errors", n),
                            "OAuth2 token expired or revoked, cloud backend credentials invalid", "high",
                            {base::Format("auth_errors=%d", n)},
                            {"Re-authenticate with the cloud storage provider",
                             "low",
                             true,
                             {"Re-authorize OAuth2 via cloud settings", "Check if API credentials are still valid",
                              "Verify network connectivity to cloud provider"}});
    // Held in a local variable so that the flag can be set before the action is moved into the
    // finding.
    RepairAction a =
        makeAction("cloud_reauth", "cloud_reauth",
                   "Re-authenticate with the cloud storage provider (opens browser for OAuth2)", "none", false);
    a.RequiresUserAction = true;
    f.RepairActions.push_back(std::move(a));
    return f;
  }
};

// Fires from the first stuck entry. Unlike orphan blobs and trash, which are tolerated up to a
// limit, a sync in this state is worth a finding on its own.
class stuckSyncRule final : public scopedRule {
 public:
  stuckSyncRule() : scopedRule("cloud_sync") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    if (!c.CloudSyncStatus || c.CloudSyncStatus->StuckSyncs <= 0) return std::nullopt;
    const int64_t n = c.CloudSyncStatus->StuckSyncs;
    Finding f =
        makeFinding("cloud_sync", "warning", base::Format("%d cloud syncs stuck in syncing state", n),
                    "Sync task crashed or the server restarted during a sync, leaving entries in 'syncing' state",
                    "high", {base::Format("stuck_syncs=%d", n)},
                    {"Reset stuck syncing entries so they can be retried",
                     "low",
                     true,
                     {"Restart Tarnel Backup (auto-recovers stuck entries)", "Or use patrol to retry pending syncs"}});
    f.RepairActions.push_back(makeAction("reset_stuck_syncs", "reset_stuck_syncs",
                                         "Reset stuck 'syncing' entries back to 'pending' so they can be retried",
                                         "low", true));
    return f;
  }
};

// Shares ManifestHealth with manifestMissingRule but looks at TrashCount, so it can fire with no
// manifest missing. The symptom text writes the limit out as 1000 and has to change together with
// kTrashLimit.
class trashOverflowRule final : public scopedRule {
 public:
  trashOverflowRule() : scopedRule("repo_health") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    if (!c.ManifestHealth || c.ManifestHealth->TrashCount <= kTrashLimit) return std::nullopt;
    const int64_t n = c.ManifestHealth->TrashCount;
    Finding f = makeFinding("gc", "warning", base::Format("%d items in trash, exceeding 1000 threshold", n),
                            "GC has not cleaned up trash items, or trash retention is too long", "high",
                            {base::Format("trash_count=%d", n)},
                            {"Run GC to clean expired trash items",
                             "low",
                             false,
                             {"Trigger GC via API", "Check trash_retention setting", "Verify GC schedule is running"}});
    f.RepairActions.push_back(makeAction("run_gc_trash_overflow", "run_gc",
                                         "Run garbage collection to clean up expired trash items", "low", false));
    return f;
  }
};

// Folds the state of all Notion sources into one finding. Each source is tested for both problems,
// so one with a sync error and no token appears in both lists and in both counts.
class notionErrorRule final : public scopedRule {
 public:
  notionErrorRule() : scopedRule("cloud_sync") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    std::vector<std::string> errors;
    std::vector<std::string> noToken;
    for (const auto& n : c.NotionStatus) {
      if (!n.SyncError.empty()) errors.push_back(base::Format("%s (source %d): %s", n.Name, n.SourceID, n.SyncError));
      if (!n.HasToken) noToken.push_back(base::Format("%s (source %d)", n.Name, n.SourceID));
    }
    if (errors.empty() && noToken.empty()) return std::nullopt;
    std::string joined;
    // The separator goes before each name except the first, giving for example Wiki (source 3),
    // Docs (source 4).
    for (size_t i = 0; i < noToken.size(); ++i) joined += (i ? ", " : "") + noToken[i];
    // Formatted while errors still holds its entries. The next statement moves them away, after
    // which its size no longer gives the count.
    const std::string symptom = base::Format("%d Notion source(s) with errors, %d missing token",
                                             static_cast<int64_t>(errors.size()), static_cast<int64_t>(noToken.size()));
    std::vector<std::string> evidence = std::move(errors);
    // Added even when no token is missing, so the last evidence line has the same prefix in both
    // cases and can end right after it.
    evidence.push_back("missing_token: " + joined);
    return makeFinding(
        "notion", "warning", symptom, "Notion integration token expired/revoked or not configured", "high",
        std::move(evidence),
        {"Re-authorize Notion integration or update token",
         "low",
         true,
         {"Go to Settings > Notion", "Re-authorize the integration or paste a new token", "Verify sync resumes"}});
  }
};

// Joins two records: no notes of either kind, and at least one snapshot they could have been
// written about. An unset ManifestHealth also silences the rule, because it is then unknown
// whether a backup exists. This is the one rule with severity info.
class aiNotesMissingRule final : public scopedRule {
 public:
  aiNotesMissingRule() : scopedRule("auto") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    if (!c.AiNotesStatus || c.AiNotesStatus->TotalNotes > 0 || c.AiNotesStatus->AiNotes > 0) return std::nullopt;
    if (!c.ManifestHealth || c.ManifestHealth->TotalSnapshots == 0) return std::nullopt;
    return makeFinding("ai_notes", "info", "No AI notes generated despite existing snapshots",
                       "AI note generation may not be configured or triggered", "medium",
                       {base::Format("total_notes=%d ai_notes=%d snapshots=%d", c.AiNotesStatus->TotalNotes,
                                     c.AiNotesStatus->AiNotes, c.ManifestHealth->TotalSnapshots)},
                       {"Enable AI note generation for better backup insights",
                        "none",
                        true,
                        {"Check AI maintenance settings", "Ensure AI assistant is connected",
                         "Run a backup to trigger note generation"}});
  }
};

// CA trust matters while TLS is on, so with TLS off the value of CATrusted is not looked at.
// Expiry is judged separately, and an untrusted CA with an expiring certificate gives two
// findings.
class tlsCATrustRule final : public scopedRule {
 public:
  tlsCATrustRule() : scopedRule("tls") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    if (!c.TLSStatus || !c.TLSStatus->Enabled || c.TLSStatus->CATrusted) return std::nullopt;
    Finding f =
        makeFinding("tls", "warning", "Local CA certificate is not trusted by this machine",
                    "CA auto-import at startup failed or was skipped; browser/clients will show security warnings",
                    "high", {base::Format("ca_trusted=false platform=%s", c.TLSStatus->Platform)},
                    {"Import the CA certificate into the system trust store",
                     "low",
                     true,
                     {"Call POST /api/v1/settings/trust-ca to auto-import",
                      "Or download CA via GET /api/v1/settings/ca-cert and import manually"}});
    f.RepairActions.push_back(makeAction(
        "trust_ca", "trust_ca", "Import local CA into system trust store (server machine only)", "none", false));
    return f;
  }
};

// A CertExpiry of 0 means the date is unknown, and DaysToExpiry is then ignored: 0 together with 3
// days is silent.
class tlsCertExpiryRule final : public scopedRule {
 public:
  tlsCertExpiryRule() : scopedRule("tls") {}
  std::optional<Finding> Match(const DiagnoseContext& c) const override {
    if (!c.TLSStatus || !c.TLSStatus->Enabled || c.TLSStatus->CertExpiry == 0) return std::nullopt;
    const int64_t days = c.TLSStatus->DaysToExpiry;
    // 31 days are silent, 30 down to 7 warn, and 6 or fewer are critical. An expired certificate
    // has a negative count, such as -3, and falls into the critical range without a case of its
    // own.
    if (days > kCertWarnDays) return std::nullopt;
    Finding f = makeFinding("tls", days < kCertCriticalDays ? "critical" : "warning",
                            base::Format("Server certificate expires in %d days", days),
                            "Certificate approaching expiration date", "high",
                            {base::Format("days_to_expiry=%d expiry_unix=%d", days, c.TLSStatus->CertExpiry)},
                            {"Regenerate the server certificate by restarting the server",
                             "low",
                             true,
                             {"Call POST /api/v1/settings/restart to regenerate certificate",
                              "Verify with GET /api/v1/settings/ca-trust-status after restart"}});
    f.RepairActions.push_back(makeAction("restart_server", "restart_server",
                                         "Restart server to regenerate certificate (brief downtime)", "medium", false));
    return f;
  }
};

}  // namespace

// The position of a rule matters: the tests address rules by index, from 0 for oomRule to 14 for
// tlsCertExpiryRule, so one inserted in the middle shifts those behind it. Each call creates new
// rule objects, owned by the returned pointers.
std::vector<std::shared_ptr<ai::DiagnoseRule>> NewDiagnoseRules() {
  return {std::make_shared<oomRule>(),
          std::make_shared<sqliteBusyRule>(),
          std::make_shared<diskFullRule>(),
          std::make_shared<progressStaleRule>(),
          std::make_shared<repeatedFileFailureRule>(),
          std::make_shared<safetyMisconfigRule>(),
          std::make_shared<blobOrphanRule>(),
          std::make_shared<manifestMissingRule>(),
          std::make_shared<cloudAuthErrorRule>(),
          std::make_shared<stuckSyncRule>(),
          std::make_shared<trashOverflowRule>(),
          std::make_shared<notionErrorRule>(),
          std::make_shared<aiNotesMissingRule>(),
          std::make_shared<tlsCATrustRule>(),
          std::make_shared<tlsCertExpiryRule>()};
}

// Splits the text into its last character, the unit, and the number before it. Compound forms
// fail: in 1h30m the unit is m, and the number 1h30 stops at the h.
base::Result<int64_t> parseDuration(std::string_view text) {
  text = base::TrimSpace(text);
  // Has to come after the trim and before back(), which is undefined on an empty view. A text of
  // blanks therefore gives the same error as an empty one.
  if (text.empty()) return base::Error("empty duration");
  const char unit = text.back();
  int64_t mult = 0;
  switch (unit) {
    case 'd': mult = 86'400; break;
    case 'h': mult = 3'600; break;
    case 'm': mult = 60; break;
    case 's': mult = 1; break;
    default: return base::Errorf("unknown unit: %s", std::string(1, unit));
  }
  const std::string_view num = text.substr(0, text.size() - 1);
  int64_t n = 0;
  // from_chars skips no leading blanks and reports where it stopped. Requiring the end of the
  // number rejects 1.5h, where it stops at the point after reading 1, and a number too large for
  // int64_t fails through ec. A lone unit such as m leaves num empty and is an error too.
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  if (num.empty() || ec != std::errc() || ptr != num.data() + num.size()) {
    return base::Errorf("strconv.Atoi: parsing %s: invalid syntax", base::Quote(num));
  }
  return n * mult;
}

// Works on views into message and copies a path when it is appended, so out does not depend on
// message after the call.
void parseFailedFilePaths(std::string_view message, size_t limit, std::vector<std::string>& out) {
  const size_t at = message.find("files=");
  if (at == std::string_view::npos) return;
  std::string_view list = message.substr(at + 6);
  // Each marker cuts what the previous one left, so the list ends at whichever comes first. From
  // "/a, /b ...+28 more errors=e" the first cut leaves "/a, /b ...+28 more" and the second "/a,
  // /b".
  for (std::string_view stop : {" errors=", " ...+"}) {
    if (size_t cut = list.find(stop); cut != std::string_view::npos) list = list.substr(0, cut);
  }
  // The size includes paths from earlier calls, so a vector that is already full ends the loop at
  // once.
  while (!list.empty() && out.size() < limit) {
    const size_t sep = list.find(", ");
    // When no separator is left, sep is npos and substr takes the whole rest, so the last item
    // needs no special case. The list is then emptied, which ends the loop.
    std::string_view item = list.substr(0, sep);
    list = sep == std::string_view::npos ? std::string_view() : list.substr(sep + 2);
    // Two separators in a row, as in "/a, , /b", yield an empty item, which is dropped here along
    // with the wildcard paths.
    if (item.empty() || item.find_first_of("*?[") != std::string_view::npos) continue;
    // A linear search is enough, as out holds fewer than limit entries inside the loop.
    if (std::find(out.begin(), out.end(), item) != out.end()) continue;
    out.emplace_back(item);
  }
}

}  // namespace tarnel::services
