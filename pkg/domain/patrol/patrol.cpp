/*
 * Turns the patrol records into JSON and reads a VerifyAlert back. Each ToJson starts from an
 * empty object and adds its keys in the order they are to appear in the text. Put writes a key
 * whatever its value, while PutOmit leaves it out when the value is empty, zero or false. Nested
 * records go through jsonrec::List, so a status carries its results and a result its blob counts.
 */
#include "pkg/domain/patrol/patrol.h"

#include "pkg/base/json.h"
#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::patrol {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

Json ToJson(const RepoBlobCount& c) {
  Json j = Json::object();
  Put(j, "repo_path", c.RepoPath);
  Put(j, "blob_count", c.BlobCount);
  return j;
}

Json ToJson(const PatrolResult& r) {
  Json j = Json::object();
  Put(j, "source_id", r.SourceID);
  Put(j, "source_name", r.SourceName);
  Put(j, "repos_checked", r.ReposChecked);
  Put(j, "missing_blobs", r.MissingBlobs);
  Put(j, "synced_blobs", r.SyncedBlobs);
  Put(j, "synced_bytes", r.SyncedBytes);
  Put(j, "unrecoverable", r.Unrecoverable);
  Put(j, "duration", r.Duration);
  PutOmit(j, "error", r.Error);
  // Without the guards an empty list would show up as [], because jsonrec::List gives an empty
  // array for no elements.
  if (!r.BeforeRepoBlobCounts.empty()) j["before_repo_blob_counts"] = jsonrec::List(r.BeforeRepoBlobCounts);
  if (!r.RepoBlobCounts.empty()) j["repo_blob_counts"] = jsonrec::List(r.RepoBlobCounts);
  return j;
}

Json ToJson(const PatrolStatus& s) {
  Json j = Json::object();
  if (s.LastRunTime) j["last_run_time"] = s.LastRunTime->FormatRFC3339Nano();
  if (!s.LastResults.empty()) j["last_results"] = jsonrec::List(s.LastResults);
  if (s.NextRunTime) j["next_run_time"] = s.NextRunTime->FormatRFC3339Nano();
  // Written even when false, so a status from before the first run is exactly
  // {"is_running":false}.
  Put(j, "is_running", s.IsRunning);
  PutOmit(j, "manual_trigger", s.ManualTrigger);
  return j;
}

Json ToJson(const PatrolHistoryEntry& e) {
  Json j = Json::object();
  Put(j, "id", e.ID);
  Put(j, "source_id", e.SourceID);
  Put(j, "source_name", e.SourceName);
  Put(j, "repos_checked", e.ReposChecked);
  Put(j, "missing_blobs", e.MissingBlobs);
  Put(j, "synced_blobs", e.SyncedBlobs);
  Put(j, "synced_bytes", e.SyncedBytes);
  Put(j, "unrecoverable", e.Unrecoverable);
  Put(j, "duration_ms", e.DurationMs);
  PutOmit(j, "error", e.Error);
  Put(j, "run_at", e.RunAt);
  return j;
}

Json ToJson(const PatrolHistoryPage& p) {
  Json j = Json::object();
  // No guard here, unlike the other lists: an empty page must still carry "items":[].
  j["items"] = jsonrec::List(p.Items);
  Put(j, "total", p.Total);
  Put(j, "has_more", p.HasMore);
  return j;
}

Json ToJson(const VerifyAlert& a) {
  Json j = Json::object();
  Put(j, "repo_path", a.RepoPath);
  PutOmit(j, "missing_blobs", a.MissingBlobs);
  PutOmit(j, "corrupt_blobs", a.CorruptBlobs);
  Put(j, "total_blobs", a.TotalBlobs);
  Put(j, "verified", a.Verified);
  Put(j, "missing", a.Missing);
  Put(j, "corrupt", a.Corrupt);
  PutOmit(j, "corrupt_manifests", a.CorruptManifests);
  Put(j, "corrupt_manifest_count", a.CorruptManifestCount);
  return j;
}

base::Status FromJson(const Json& j, VerifyAlert* out) {
  // Refuses arrays, strings and null before the Reader looks up keys.
  if (!j.is_object()) return jsonrec::NotAnObject(j, "patrol.VerifyAlert");
  jsonrec::Reader r(j);
  // These names must match the ones ToJson writes. A list that ToJson left out is no error: a
  // fresh VerifyAlert keeps its empty list.
  r.Get("repo_path", &out->RepoPath)
      .Get("missing_blobs", &out->MissingBlobs)
      .Get("corrupt_blobs", &out->CorruptBlobs)
      .Get("total_blobs", &out->TotalBlobs)
      .Get("verified", &out->Verified)
      .Get("missing", &out->Missing)
      .Get("corrupt", &out->Corrupt)
      .Get("corrupt_manifests", &out->CorruptManifests)
      .Get("corrupt_manifest_count", &out->CorruptManifestCount);
  return r.status();
}

}  // namespace tarnel::patrol
