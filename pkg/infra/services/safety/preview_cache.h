// The preview cache: for each source, the snapshot of its newest hand-off
// file until the indexer has recorded it, built from the hand-off record
// (changed files, empty folders, deleted paths, the snapshot record and its
// targets), and laid over the store's snapshot pages, counts and folder
// pages so that a finished backup shows at once.
//
// A source has at most one preview, from SetPreview until ClearPreview or a
// later SetPreview of that source; nothing is persisted. The merges run
// under the shared side of the lock and read lists that are never changed
// after SetPreview built them; SetPreview and ClearPreview take the
// exclusive side. Safe to use from many tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/domain/snapshot/service.h"
#include "pkg/infra/services/safety/indexer_manifest.h"

namespace tarnel::safety {

class PreviewCache final : public snapshot::PreviewOverlay {
 public:
  // Builds and stores the preview of the record's source, replacing any.
  // now is the creation time of the snapshot and target records.
  void SetPreview(const IndexerManifest& m, base::Time now = base::Now());
  // Drops the source's preview; a missing one is harmless.
  void ClearPreview(int64_t source_id);

  snapshot::SnapshotPage MergeWithSnapshotList(const snapshot::SnapshotPage& page, int64_t source_id,
                                               const std::string& repo_path, int64_t limit,
                                               int64_t offset) const override;
  int64_t MergeWithSnapshotCount(int64_t count, int64_t source_id, const std::string& repo_path) const override;
  snapshot::DirectoryPage MergeWithDirectory(const snapshot::DirectoryPage& page, int64_t source_id,
                                             const std::string& repo_path, const std::string& dir_path, int64_t limit,
                                             int64_t offset) const override;
  bool HasPreviewSnapshot(int64_t source_id, const std::string& repo_path) const override;

 private:
  struct previewEntry {
    std::string FilePath;
    std::string FileName;
    std::string ParentDir;
    int64_t Size = 0;
    std::string Hash;
    int64_t MTime = 0;
    bool IsDir = false;
    bool IsDeleted = false;
  };
  struct sourcePreview {
    std::map<std::string, std::vector<previewEntry>> entries;
    std::map<std::string, std::set<std::string>> deleted;
    snapshot::Snapshot snap;
    std::vector<snapshot::SnapshotTarget> snapshotTargets;
  };
  // The source's preview when it applies to the repository path; mu_ held.
  std::shared_ptr<const sourcePreview> applying(int64_t source_id, const std::string& repo_path) const;

  mutable std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<const sourcePreview>> sources_;
};

}  // namespace tarnel::safety
