// JSON forms of the event payload records.
#include "pkg/domain/event/event.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::event {

using base::Json;

// Each inner pair becomes one key, written whatever its value: a record with default fields gives
// "source_id":0, "source_name":"" and "snapshot_time":0. Readers can count on all three keys.
Json ToJson(const BackupStartedEvent& e) {
  return Json{{"source_id", e.SourceID}, {"source_name", e.SourceName}, {"snapshot_time", e.SnapshotTime}};
}
Json ToJson(const BackupCompletedEvent& e) {
  return Json{{"source_id", e.SourceID}, {"snapshot_time", e.SnapshotTime}};
}
Json ToJson(const BackupFailedEvent& e) {
  return Json{{"source_id", e.SourceID}, {"error", e.Error}, {"snapshot_time", e.SnapshotTime}};
}
// Has the same keys as the completed record, so the JSON alone does not tell the two apart; that
// takes the topic.
Json ToJson(const BackupCancelledEvent& e) {
  return Json{{"source_id", e.SourceID}, {"snapshot_time", e.SnapshotTime}};
}
Json ToJson(const BackupPausedEvent& e) {
  return Json{{"source_id", e.SourceID}, {"source_name", e.SourceName}, {"reason", e.Reason}};
}
Json ToJson(const CloudSyncCompletedEvent& e) {
  return Json{{"source_id", e.SourceID},
              {"repo_path", e.RepoPath},
              {"snapshot_time", e.SnapshotTime},
              {"uploaded_bytes", e.UploadedBytes},
              {"duration_ms", e.DurationMs}};
}
// pending_retry is written when false too, unlike with the bool form of PutOmit, so a reader need
// not treat a missing key as false.
Json ToJson(const CloudSyncFailedEvent& e) {
  return Json{{"source_id", e.SourceID},
              {"repo_path", e.RepoPath},
              {"snapshot_time", e.SnapshotTime},
              {"error", e.Error},
              {"pending_retry", e.PendingRetry}};
}
Json ToJson(const HomeAgentOfflineEvent& e) {
  return Json{{"device_id", e.DeviceID}, {"device_name", e.DeviceName}, {"last_seen_at", e.LastSeenAt}};
}
Json ToJson(const StoragePoolAlertEvent& e) {
  return Json{{"path", e.Path},
              {"used_percent", e.UsedPercent},
              {"free_bytes", e.FreeBytes},
              {"total_bytes", e.TotalBytes},
              {"severity", e.Severity}};
}
// The outer braces stand for the object and the inner ones for its only key and value.
Json ToJson(const PowerResumedEvent& e) { return Json{{"slept_for_sec", e.SleptForSec}}; }
Json ToJson(const WatchChangeEvent& e) {
  Json j{{"source_id", e.SourceID}, {"source_name", e.SourceName}, {"pending_count", e.PendingCount}};
  // Added after the fixed keys, so it comes last when present. With an empty path the object ends
  // at pending_count.
  jsonrec::PutOmit(j, "last_event_path", e.LastEventPath);
  return j;
}
Json ToJson(const VerifyScheduledEvent& e) { return Json{{"source_id", e.SourceID}, {"repo_path", e.RepoPath}}; }
Json ToJson(const VerifyCompletedEvent& e) {
  return Json{{"task_id", e.TaskID},
              {"source_id", e.SourceID},
              {"status", e.Status},
              {"total", e.Total},
              {"verified", e.Verified}};
}
// The three fixed keys are always there, the rest only when there is something to list.
// MissingCount 1 with MissingBlobs {"ab"} and defaults elsewhere gives missing_count 1,
// corrupt_count 0 and missing_blobs ["ab"], with no key for corrupt blobs or manifests. Counts are
// copied from their own fields and not taken from the length of the lists.
Json ToJson(const VerifyAlertEvent& e) {
  Json j{{"repo_path", e.RepoPath}, {"missing_count", e.MissingCount}, {"corrupt_count", e.CorruptCount}};
  jsonrec::PutOmit(j, "missing_blobs", e.MissingBlobs);
  jsonrec::PutOmit(j, "corrupt_blobs", e.CorruptBlobs);
  jsonrec::PutOmit(j, "corrupt_manifests", e.CorruptManifests);
  // Left out at 0, unlike corrupt_count above, so a reader has to take a missing key as 0.
  jsonrec::PutOmit(j, "corrupt_manifest_count", e.CorruptManifestCount);
  return j;
}
// The key pinned_snapshot_time differs from its field, PinnedSnapshotAt; renaming the field must
// not change the key, which the event test checks.
Json ToJson(const AnomalyDetectedEvent& e) {
  return Json{{"source_id", e.SourceID},
              {"source_name", e.SourceName},
              {"snapshot_time", e.SnapshotTime},
              {"pinned_snapshot_time", e.PinnedSnapshotAt},
              {"rules", e.Rules},
              {"modified_ratio", e.ModifiedRatio},
              {"ext_shift_ratio", e.ExtShiftRatio}};
}
// Both counts are written at 0 too, so a drill without failures shows "failed_count":0 and not a
// missing key.
Json ToJson(const DrillCompletedEvent& e) {
  return Json{{"source_id", e.SourceID},
              {"source_name", e.SourceName},
              {"status", e.Status},
              {"sampled_count", e.SampledCount},
              {"failed_count", e.FailedCount}};
}
Json ToJson(const SourceChangedEvent& e) { return Json{{"source_id", e.SourceID}}; }

}  // namespace tarnel::event
