// One blob sync of a manifest from a local repository into a cloud
// repository through a fresh cached store (its index in the repository's
// cache folder below `data`), the store cleaned and closed afterwards. For
// the benchmarks that time the blob step.
#pragma once

#include <memory>
#include <string>

#include "ombrel-core/simple/manifest.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/infra/cloudstore/cloud_sync.h"

namespace tarnel::bench {

inline cloudstore::CloudSyncOutcome SyncBlobsOnce(std::shared_ptr<cloud::Backend> backend, const std::string& data,
                                                  const std::string& path, const std::string& repo,
                                                  const ombrel::simple::Manifest& m) {
  cloudstore::CachedCloudBlobStore store(std::make_unique<cloudstore::CloudBlobStore>(std::move(backend), ""),
                                         cloud::RepoCacheDir(data, path), path);
  cloudstore::CloudSyncConfig cfg;
  cfg.LocalRepoPath = repo;
  auto out = cloudstore::SyncOMBRELToCloud(base::Context::Background(), m, store, cfg);
  (void)store.CleanupBlobCache();
  (void)store.Close();
  return out;
}

}  // namespace tarnel::bench
