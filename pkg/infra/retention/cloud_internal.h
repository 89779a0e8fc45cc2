// Helpers shared by the files of the cloud collections.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "ombrel-core/simple/blob_store.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/retention/gc_guards.h"

namespace tarnel::retention {

// The log of the cloud collections, the log of a full collection's
// checks, and their time limits.
inline base::Logger CloudGCLogFor(int64_t id) {
  return base::Log().With({{"component", "cloud_gc"}, {"cloud_id", id}});
}
inline base::Logger RunCloudLog(int64_t id) {
  return base::Log().With({{"component", "runcloudgc"}, {"cloud_id", id}});
}
inline constexpr base::Duration kCloudDeleteLimit = std::chrono::hours(2);
inline constexpr base::Duration kCloudPostVerifyLimit = std::chrono::minutes(10);

// The cloud ids found under the manifest and trash folders of a cloud
// repository (first-seen order) and their manifest objects.
struct manifestTree {
  std::vector<std::string> ids;
  std::map<std::string, std::vector<cloud::ObjectInfo>> manifests;
  std::map<std::string, std::vector<cloud::ObjectInfo>> trash;
  bool anyManifest() const;
};

// Lists both folder trees level by level where the backend lists one
// level; any failed listing (other than a missing folder) fails.
// `devices` are the device ids known otherwise, whose folders are listed
// too (for backends whose listings show no folders).
base::Result<manifestTree> scanManifestTree(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                            const std::set<std::string>& devices);

// The answers a computation of a cloud alive set needs, as far as they were
// fetched already (by the fast collection before it fell back): the source
// registries, the per-source alive files, and the manifest tree with the
// devices it was scanned for (used only for the same devices).
struct cloudAliveFetched {
  std::optional<base::Result<ombrel::simple::SourceRegistryList>> registries;
  std::optional<base::Result<cloudstore::CloudBlobStore::SourceAliveResult>> perSource;
  std::optional<manifestTree> tree;
  std::set<std::string> treeDevices;
};

// The lease of a cloud collection on the repository's backend: written
// before the uploads' leases are read, renewed while the run lasts, removed
// on Release (or destruction).
class cloudGCLease {
 public:
  ~cloudGCLease() { Release(); }
  // Writes the lease; then refuses while a live "cloud_sync" lease of
  // another holder exists (the lease is then released again).
  base::Status Take(const base::Context& ctx, std::shared_ptr<cloud::Backend> backend, const std::string& repoLabel,
                    const maintenance::LeaseIdentity& self, std::shared_ptr<base::Clock> clock);
  // Reads the leases again: before the first deletion.
  base::Status CheckUploads() const;
  void Release();
  // The leases as this run sees them (after Take).
  const maintenance::LeaseCheck& check() const { return check_; }

 private:
  maintenance::LeaseCheck check_;
  std::unique_ptr<maintenance::RenewedLease> lease_;
};

// A cloud collection's candidates without a listing time get the time a
// Head answers right before deletion; a failed Head leaves 0 (young).
void headUnknownTimes(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                      const std::unordered_set<std::string>& alive, std::vector<ombrel::simple::BlobInfo>* blobs);

// Rewrites the repository's GC generation object (the store's
// gcGenerationKey()); a failure is logged.
void writeGCGeneration(const base::Context& ctx, cloudstore::CloudBlobStore& store, base::Time now);

namespace internal {

inline std::vector<std::string> SplitPath(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string::npos) {
      if (start < s.size()) out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace internal

}  // namespace tarnel::retention
