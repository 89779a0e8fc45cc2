// JSON forms of the source service's answers.
#include "pkg/domain/source/service.h"

#include "pkg/domain/jsonrec/jsonrec.h"

namespace tarnel::source {

using base::Json;
using jsonrec::Put;
using jsonrec::PutOmit;

// The key strings are what readers of the JSON see, so a renamed struct field must keep its key.
// Fields go through either Put or PutOmit; keep each with its helper, since readers depend on
// which keys are present.
Json ToJson(const CleanupStatus& s) {
  Json j = Json::object();
  Put(j, "source_id", s.SourceID);
  Put(j, "status", s.Status);
  Put(j, "repo_paths", s.RepoPaths);
  PutOmit(j, "failed_repos", s.FailedRepos);
  Put(j, "removed", s.Removed);
  Put(j, "started_at", s.StartedAt);
  // FinishedAt starts at 0, so 0 stands for a clean-up that has no end time yet.
  PutOmit(j, "finished_at", s.FinishedAt);
  return j;
}

Json ToJson(const DeleteResult& r) {
  Json j = Json::object();
  Put(j, "source_id", r.SourceID);
  Put(j, "read_only", r.ReadOnly);
  Put(j, "manifests_removed", r.ManifestsRemoved);
  Put(j, "versions_removed", r.VersionsRemoved);
  PutOmit(j, "repo_paths", r.RepoPaths);
  PutOmit(j, "manifest_errors", r.ManifestErrors);
  return j;
}

Json ToJson(const DetachResult& r) {
  Json j = Json::object();
  // Stays an object although it holds a single count, so further keys can be added without
  // breaking readers.
  Put(j, "sources_updated", r.SourcesUpdated);
  return j;
}

Json ToJson(const Candidate& c) {
  Json j = Json::object();
  Put(j, "path", c.Path);
  Put(j, "name", c.Name);
  Put(j, "is_dir", c.IsDir);
  // Size defaults to 0 and takes the PutOmit path, while is_dir is written with Put.
  PutOmit(j, "size", c.Size);
  return j;
}

Json ToJson(const ScannedSource& s) {
  Json j = Json::object();
  Put(j, "cloud_id", s.CloudID);
  Put(j, "name", s.Name);
  Put(j, "path", s.Path);
  Put(j, "device_id", s.DeviceID);
  Put(j, "hostname", s.Hostname);
  Put(j, "os", s.OS);
  Put(j, "last_snapshot", s.LastSnapshot);
  Put(j, "snapshot_count", s.SnapshotCount);
  Put(j, "created_at", s.CreatedAt);
  Put(j, "read_only", s.ReadOnly);
  Put(j, "encrypted", s.Encrypted);
  // MappedSourceID defaults to 0, the value of a scanned source that has no local id set.
  PutOmit(j, "mapped_source_id", s.MappedSourceID);
  Put(j, "local_status", s.LocalStatus);
  return j;
}

// Carries both ids, so a reader can match the repository's cloud_id to the local source_id.
Json ToJson(const ImportedSource& s) {
  Json j = Json::object();
  Put(j, "cloud_id", s.CloudID);
  Put(j, "source_id", s.SourceID);
  Put(j, "read_only", s.ReadOnly);
  Put(j, "encrypted", s.Encrypted);
  Put(j, "name", s.Name);
  return j;
}

}  // namespace tarnel::source
