// JSON forms of the retention service's result records.
#include "pkg/domain/retention/service.h"

#include "pkg/base/json.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::retention {

using base::Json;

// Zero counts and an empty trigger leave no key, so a reader must take a missing key as zero. A
// record with only a time and a reason gives just those two keys.
Json ToJson(const DeletedSnapshot& d) {
  Json j = Json::object();
  j["snapshot_time"] = d.SnapshotTime;
  j["reason"] = d.Reason;
  if (d.FileCount != 0) j["file_count"] = d.FileCount;
  if (d.TotalSize != 0) j["total_size"] = d.TotalSize;
  if (d.NewFiles != 0) j["new_files"] = d.NewFiles;
  if (d.NewBytes != 0) j["new_bytes"] = d.NewBytes;
  if (!d.Trigger.empty()) j["trigger"] = d.Trigger;
  return j;
}

Json ToJson(const KeptSnapshot& k) {
  Json j = Json::object();
  j["snapshot_time"] = k.SnapshotTime;
  j["reason"] = k.Reason;
  return j;
}

// The counts, byte totals and dry_run are written even when zero or false; only the lists depend
// on their content. A run that touched nothing therefore still gives five keys.
Json ToJson(const RetentionResult& r) {
  Json j = Json::object();
  j["snapshots_removed"] = r.SnapshotsRemoved;
  j["snapshots_kept"] = r.SnapshotsKept;
  j["estimated_bytes_freed"] = r.EstimatedBytesFreed;
  j["bytes_freed"] = r.BytesFreed;
  j["dry_run"] = r.DryRun;
  if (!r.DeletedSnapshots.empty()) j["deleted_snapshots"] = jsonrec::List(r.DeletedSnapshots);
  if (!r.KeptSnapshots.empty()) j["kept_snapshots"] = jsonrec::List(r.KeptSnapshots);
  return j;
}

Json ToJson(const SafetyEvent& e) {
  Json j = Json::object();
  j["type"] = e.Type;
  j["message"] = e.Message;
  j["timestamp"] = e.Timestamp;
  return j;
}

// Every number and flag is written even at zero, so a collection that found nothing still reports
// its full set of counters. Only the three lists and the status text are conditional. A new field
// needs its own line here, as nothing derives the keys from the struct.
Json ToJson(const GCResult& r) {
  Json j = Json::object();
  j["orphan_packs"] = r.OrphanPacks;
  j["orphan_blobs"] = r.OrphanBlobs;
  j["bytes_freed"] = r.BytesFreed;
  j["dry_run"] = r.DryRun;
  j["deleted_packs"] = r.DeletedPacks;
  j["candidate_packs"] = r.CandidatePacks;
  j["candidate_bytes"] = r.CandidateBytes;
  j["alive_blobs"] = r.AliveBlobs;
  j["total_packs"] = r.TotalPacks;
  j["total_blobs"] = r.TotalBlobs;
  j["compacted_packs"] = r.CompactedPacks;
  j["compacted_bytes"] = r.CompactedBytes;
  j["compact_errors"] = r.CompactErrors;
  if (!r.Errors.empty()) j["errors"] = r.Errors;
  if (!r.Status.empty()) j["status"] = r.Status;
  if (!r.DeletedBlobHashes.empty()) j["deleted_blob_hashes"] = r.DeletedBlobHashes;
  j["post_gc_verified"] = r.PostGCVerified;
  j["post_gc_missing"] = r.PostGCMissing;
  j["restored_from_trash"] = r.RestoredFromTrash;
  j["pending_deletions"] = r.PendingDeletions;
  j["confirmed_deletions"] = r.ConfirmedDeletions;
  j["locked_orphans"] = r.LockedOrphans;
  j["locked_bytes"] = r.LockedBytes;
  if (!r.SafetyEvents.empty()) j["safety_events"] = jsonrec::List(r.SafetyEvents);
  return j;
}

// Result and error are tested separately, so a repository can carry both, either or neither. The
// optional is dereferenced only after its check, since reading an empty one is undefined
// behaviour.
Json ToJson(const RepoGCResult& r) {
  Json j = Json::object();
  j["repo_path"] = r.RepoPath;
  if (r.Result) j["result"] = ToJson(*r.Result);
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

Json ToJson(const RetentionAndGCResult& r) {
  // Starting from an object makes a run with neither part encode as {} and not as null.
  Json j = Json::object();
  if (r.Retention) j["retention"] = ToJson(*r.Retention);
  if (!r.GCResults.empty()) j["gc_results"] = jsonrec::List(r.GCResults);
  return j;
}

Json ToJson(const CleanupResult& r) {
  Json j = Json::object();
  j["versions_removed"] = r.VersionsRemoved;
  j["bytes_freed"] = r.BytesFreed;
  j["dry_run"] = r.DryRun;
  return j;
}

Json ToJson(const CloudCleanupOpts& o) {
  Json j = Json::object();
  j["dry_run"] = o.DryRun;
  // Converted to UTC before formatting, so the text does not depend on the zone the time was held
  // in. The key is written for a zero cutoff too.
  j["cutoff"] = o.Cutoff.UTC().FormatRFC3339();
  return j;
}

Json ToJson(const MaintenanceResult& r) {
  Json j = Json::object();
  j["orphan_blobs_deleted"] = r.OrphanBlobsDeleted;
  j["bytes_freed"] = r.BytesFreed;
  j["verified_blobs"] = r.VerifiedBlobs;
  // A count here, while VerifyRepoResult writes a list of strings under the same key.
  j["corrupt_blobs"] = r.CorruptBlobs;
  j["duration_ms"] = r.DurationMs;
  return j;
}

Json ToJson(const VerifyRepoResult& r) {
  Json j = Json::object();
  j["total_blobs"] = r.TotalBlobs;
  j["verified_blobs"] = r.VerifiedBlobs;
  // These three lists keep their keys even when empty, unlike the lists of GCResult, so a
  // repository without findings still shows all three.
  j["corrupt_blobs"] = r.CorruptBlobs;
  j["corrupt_manifests"] = r.CorruptManifests;
  j["missing_blobs"] = r.MissingBlobs;
  j["duration_ms"] = r.DurationMs;
  return j;
}

// started_at and ended_at are written even when 0; only the result and the error can be missing.
Json ToJson(const GCStatus& s) {
  Json j = Json::object();
  j["cloud_id"] = s.CloudID;
  j["status"] = s.Status;
  j["progress"] = s.Progress;
  j["started_at"] = s.StartedAt;
  j["ended_at"] = s.EndedAt;
  if (s.Result) j["result"] = ToJson(*s.Result);
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

}  // namespace tarnel::retention
