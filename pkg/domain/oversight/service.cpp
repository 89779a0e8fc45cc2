/*
 * Turns the oversight records into JSON for the service's callers. Each single-record form starts
 * from an empty object and adds its keys one at a time, through Put for keys that stay and PutOmit
 * for optional ones. The system record nests the others by passing its lists to jsonrec::List. The
 * functions only read their argument and share no state, so they can run in any order, and nothing
 * here reads the JSON back.
 */
#include "pkg/domain/oversight/service.h"

#include "pkg/base/json.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::oversight {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

// The resolved flag is written even when false, while resolved_at disappears at 0, so readers
// should test the flag and not the time.
Json ToJson(const Alert& a) {
  Json j = Json::object();
  Put(j, "id", a.ID);
  Put(j, "category", a.Category);
  Put(j, "severity", a.Severity);
  PutOmit(j, "source_id", a.SourceID);
  PutOmit(j, "repo_path", a.RepoPath);
  Put(j, "title", a.Title);
  Put(j, "detail", a.Detail);
  PutOmit(j, "suggestion", a.Suggestion);
  Put(j, "detected_at", a.DetectedAt);
  PutOmit(j, "resolved_at", a.ResolvedAt);
  Put(j, "resolved", a.Resolved);
  return j;
}

// Zeros are kept here: a LastBackupAt of 0 is written as 0, and anomaly_detected stays even when
// its detail is left out.
Json ToJson(const BackupHealth& h) {
  Json j = Json::object();
  Put(j, "source_id", h.SourceID);
  Put(j, "source_name", h.SourceName);
  Put(j, "healthy", h.Healthy);
  Put(j, "last_backup_at", h.LastBackupAt);
  Put(j, "expected_interval_ms", h.ExpectedIntervalMs);
  Put(j, "overdue_ms", h.OverdueMs);
  Put(j, "consecutive_failures", h.ConsecutiveFailures);
  Put(j, "last_backup_file_count", h.LastBackupFileCount);
  Put(j, "last_backup_bytes", h.LastBackupBytes);
  Put(j, "anomaly_detected", h.AnomalyDetected);
  PutOmit(j, "anomaly_detail", h.AnomalyDetail);
  Put(j, "manifest_missing", h.ManifestMissing);
  Put(j, "manifest_missing_count", h.ManifestMissingCount);
  Put(j, "score", h.Score);
  PutOmit(j, "unchecked", h.Unchecked);
  return j;
}

// A false flag or zero count may mean that a check could not be made, so readers should look at
// unchecked before trusting the figures.
Json ToJson(const RetentionHealth& h) {
  Json j = Json::object();
  Put(j, "source_id", h.SourceID);
  Put(j, "source_name", h.SourceName);
  Put(j, "healthy", h.Healthy);
  Put(j, "policy", h.Policy);
  Put(j, "total_snapshots", h.TotalSnapshots);
  Put(j, "kept_snapshots", h.KeptSnapshots);
  Put(j, "min_count_satisfied", h.MinCountSatisfied);
  Put(j, "has_full_baseline", h.HasFullBaseline);
  Put(j, "pin_protection_ok", h.PinProtectionOK);
  Put(j, "last_retention_at", h.LastRetentionAt);
  Put(j, "anomaly_detected", h.AnomalyDetected);
  PutOmit(j, "anomaly_detail", h.AnomalyDetail);
  Put(j, "score", h.Score);
  PutOmit(j, "unchecked", h.Unchecked);
  return j;
}

// verified_at is written even at 0, since that 0 tells the reader no verification was known.
Json ToJson(const GCHealth& h) {
  Json j = Json::object();
  Put(j, "repo_path", h.RepoPath);
  Put(j, "healthy", h.Healthy);
  Put(j, "last_gc_at", h.LastGCAt);
  Put(j, "last_gc_orphan_blobs", h.LastGCOrphanBlobs);
  Put(j, "last_gc_missing", h.LastGCMissing);
  Put(j, "last_gc_restored", h.LastGCRestored);
  Put(j, "post_gc_verified", h.PostGCVerified);
  Put(j, "trash_overflow", h.TrashOverflow);
  Put(j, "trash_item_count", h.TrashItemCount);
  Put(j, "index_consistent", h.IndexConsistent);
  Put(j, "blob_integrity_ok", h.BlobIntegrityOK);
  Put(j, "missing_blobs", h.MissingBlobs);
  Put(j, "historic_missing_blobs", h.HistoricMissingBlobs);
  Put(j, "active_missing_blobs", h.ActiveMissingBlobs);
  Put(j, "score", h.Score);
  Put(j, "verified_at", h.VerifiedAt);
  PutOmit(j, "unchecked", h.Unchecked);
  return j;
}

Json ToJson(const SystemHealth& h) {
  Json j = Json::object();
  Put(j, "timestamp", h.Timestamp);
  Put(j, "overall_score", h.OverallScore);
  Put(j, "overall_healthy", h.OverallHealthy);
  // The emptiness tests keep each list's key out altogether, so readers must treat a missing key
  // as an empty list.
  if (!h.BackupHealths.empty()) j["backup_healths"] = jsonrec::List(h.BackupHealths);
  if (!h.RetentionHealths.empty()) j["retention_healths"] = jsonrec::List(h.RetentionHealths);
  if (!h.GCHealths.empty()) j["gc_healths"] = jsonrec::List(h.GCHealths);
  if (!h.ActiveAlerts.empty()) j["active_alerts"] = jsonrec::List(h.ActiveAlerts);
  return j;
}

// The still_missing count stays at 0 after a full repair, while the hash list vanishes.
Json ToJson(const RepairResult& r) {
  Json j = Json::object();
  Put(j, "repo_path", r.RepoPath);
  Put(j, "missing_blobs", r.MissingBlobs);
  Put(j, "restored_blobs", r.RestoredBlobs);
  Put(j, "repaired_from_source", r.RepairedFromSource);
  Put(j, "still_missing", r.StillMissing);
  PutOmit(j, "still_missing_hashes", r.StillMissingHashes);
  Put(j, "verified_at", r.VerifiedAt);
  return j;
}

// Without the early return, no alerts would go through List like any other list. Callers must
// accept null here, though the same empty list inside a system record simply has no active_alerts
// key.
Json ToJson(const std::vector<Alert>& alerts) {
  if (alerts.empty()) return Json();
  return jsonrec::List(alerts);
}

}  // namespace tarnel::oversight
