// Shared pieces of the import service's files: the opened cloud repository
// and the small helpers of the scan, the import and the snapshot rebuild.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/services/import/repo_import_service.h"

namespace tarnel::services {

struct repoImportService::CloudRepo {
  CloudRepo(std::shared_ptr<cloud::Backend> b, std::string prefix) : store(b, prefix), backend(std::move(b)) {}
  ~CloudRepo() { (void)store.Close(); }
  CloudRepo(const CloudRepo&) = delete;
  CloudRepo& operator=(const CloudRepo&) = delete;

  cloudstore::CloudBlobStore store;
  std::shared_ptr<cloud::Backend> backend;
};

namespace importutil {

// The list with `add` appended, repeats removed (first occurrence kept).
std::vector<std::string> mergePaths(const std::vector<std::string>& existing, const std::vector<std::string>& add);
bool contains(const std::vector<std::string>& v, const std::string& s);

// A manifest timestamp (RFC 3339) as microseconds; false when it does not
// parse.
bool timestampMicros(const std::string& ts, int64_t* out);
// The RFC 3339 UTC form at whole seconds of a snapshot time.
std::string snapshotKey(int64_t micros);

// A snapshot and a repository target as the import writes them: status
// "complete", created at the snapshot time, no counters.
snapshot::Snapshot bareSnapshot(int64_t source_id, int64_t time);
snapshot::SnapshotTarget bareTarget(int64_t source_id, const std::string& repo_path, int64_t time);

// The engine's check of a cloud id read from a repository; a failing one is
// logged at warning level with `msg` and refused.
bool acceptCloudID(const std::string& cloud_id, const char* msg);

}  // namespace importutil

}  // namespace tarnel::services
