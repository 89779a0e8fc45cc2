// The alive set of a local repository: every blob that a manifest or a
// trashed manifest references, and the pending-GC markers that deletions
// leave until a collection has run.
//
// The set is all or nothing: any folder or manifest that cannot be read
// fails the computation, whatever the caller's Force says, since a blob
// that only an unread manifest references would otherwise be deleted. The
// trash of every cloud id is read after its manifest folder, so a manifest
// moved into the trash while the set is computed is seen by one of the two
// reads.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/infra/retention/internal.h"
#include "pkg/infra/retention/service.h"

namespace tarnel::retention {

using internal::HasPrefix;

namespace {

base::Logger AliveLog() { return base::Log().With({{"component", "computealiveblobs"}}); }

std::string PendingGCDir(const std::string& repo) { return ombrel::simple::MetaDir(repo) + "/pending-gc"; }

}  // namespace

base::Result<std::unordered_set<std::string>> RetentionService::computeAliveBlobsOMBREL(const base::Context& ctx,
                                                                                        const std::string& repo) {
  const std::string meta = ombrel::simple::MetaDir(repo);
  // A missing folder lists as empty; every other failure ends the run.
  auto ids = ombrel::simple::ListSourceCloudIDs(meta + "/manifests");
  if (!ids.ok()) return base::Errorf("list source IDs: %w", ids.error());
  auto trashIDs = ombrel::simple::ListTrashCloudIDs(meta);
  if (!trashIDs.ok()) return base::Errorf("list trash source IDs: %w", trashIDs.error());
  std::vector<std::string> all = *ids;
  std::set<std::string> seen(all.begin(), all.end());
  for (const auto& id : *trashIDs) {
    if (seen.insert(id).second) all.push_back(id);
  }

  std::unordered_set<std::string> alive;
  std::vector<std::string> failures, failedManifests;
  int64_t loaded = 0, manifestErrors = 0;
  for (const auto& id : all) {
    if (ctx.Done()) return base::Errorf("compute alive set: %w", ctx.Err().error());
    auto got = ombrel::simple::CollectAliveHashesStreaming(meta, id);
    if (!got.ok()) {
      failures.push_back(base::Format("source %s: %v", id, got.error()));
    } else {
      if (!got->failures.empty()) {
        AliveLog().Warn("manifest load errors during alive blob computation",
                        {{"source", id}, {"count", got->failures.size()}, {"errors", base::JoinList(got->failures)}});
        failedManifests.insert(failedManifests.end(), got->failures.begin(), got->failures.end());
        failures.push_back(base::Format("source %s: %d manifest(s) failed to load", id, got->failures.size()));
        manifestErrors += static_cast<int64_t>(got->failures.size());
      }
      alive.insert(got->hashes.begin(), got->hashes.end());
      ++loaded;
    }
    // The trash of every cloud id, after its manifest folder.
    auto trashed = ombrel::simple::CollectAliveHashesInDir(meta + "/trash/" + id);
    if (!trashed.ok()) {
      failures.push_back(base::Format("source %s (trash): %v", id, trashed.error()));
      continue;
    }
    if (!trashed->failures.empty()) {
      AliveLog().Warn("trash manifest load errors during alive blob computation",
                      {{"source", id}, {"errors", base::JoinList(trashed->failures)}});
      failedManifests.insert(failedManifests.end(), trashed->failures.begin(), trashed->failures.end());
      manifestErrors += static_cast<int64_t>(trashed->failures.size());
    }
    alive.insert(trashed->hashes.begin(), trashed->hashes.end());
  }

  if (!failures.empty()) {
    const int64_t total = static_cast<int64_t>(failures.size()) + loaded;
    AliveLog().Warn("OMBREL manifest load errors during alive blob computation", {{"errors", base::JoinList(failures)},
                                                                                  {"failed_sources", failures.size()},
                                                                                  {"loaded_sources", loaded},
                                                                                  {"total_sources", total},
                                                                                  {"manifest_errors", manifestErrors}});
    return base::Errorf("GC aborted: %d/%d source(s) failed to load manifests (cannot safely compute alive set): %s",
                        failures.size(), total, base::JoinList(failures));
  }
  if (manifestErrors > 0) {
    std::vector<std::string> first(failedManifests.begin(),
                                   failedManifests.begin() + std::min<size_t>(5, failedManifests.size()));
    AliveLog().Error(
        "GC aborted: one or more individual manifest files failed to load",
        {{"failed_manifests", manifestErrors}, {"errors", base::JoinList(failedManifests)}, {"repo", repo}});
    return base::Errorf(
        "GC aborted: %d manifest(s) failed to load — cannot safely compute alive set: %s; repair or remove corrupt "
        "manifests",
        manifestErrors, internal::JoinTexts(first, " | "));
  }
  base::Log().Info("computed alive blobs (OMBREL)", {{"component", "rungc"}, {"alive", alive.size()}, {"repo", repo}});
  return alive;
}

base::Result<std::unordered_set<std::string>> RetentionService::ComputeAliveBlobs(const base::Context& ctx,
                                                                                  const std::string& repo) {
  if (isPeerRepoPath(repo)) return std::unordered_set<std::string>{};
  if (repository::IsRemotePath(repo)) return computeAliveBlobsCloud(ctx, repo);
  return computeAliveBlobsOMBREL(ctx, repo);
}

void RetentionService::writePendingGC(const std::string& repo, int64_t sourceID) {
  const std::string dir = PendingGCDir(repo);
  if (!ombrel::fsutil::MkdirAll(dir, 0755).ok()) return;
  const std::string now = std::to_string(clock_->Now().UnixNano());
  (void)ombrel::fsutil::WriteFileAtomic(dir + "/" + std::to_string(sourceID), base::AsBytes(now));
}

bool RetentionService::hasPendingGC(const std::string& repo, int64_t sourceID) const {
  struct stat st;
  return ::stat((PendingGCDir(repo) + "/" + std::to_string(sourceID)).c_str(), &st) == 0;
}

void RetentionService::clearPendingGC(const std::string& repo) {
  const std::string dir = PendingGCDir(repo);
  auto entries = ombrel::simple::ReadDirSorted(dir);
  if (!entries.ok()) return;
  for (const auto& e : *entries) (void)::unlink((dir + "/" + e.name).c_str());
  (void)::rmdir(dir.c_str());
}

}  // namespace tarnel::retention
