// Start-up repairs of the repository paths stored in the tables: paths that
// went through local-path normalisation although they were peer paths
// ("peer:\..."), local paths of snapshot targets and key-store rows that are
// not in their normal form. Each pass selects only the rows whose path the
// given mapping changes, and repairs each path in its own transaction, so a
// second run changes nothing and one failed path leaves the others repaired.
//
// The passes work on the tables directly: the stores' caches and the
// configuration mirror are not updated by them. Every pass answers what it
// did, path by path, for the caller's log; only a failed selection fails the
// pass. The object holds only the shared handle and may be used from any
// task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

// The stored path's repaired form; a path it answers unchanged needs no
// repair.
using PathMapping = std::function<std::string(const std::string&)>;

struct AppliedPathRepair {
  int64_t SourceID = 0;  // 0 where the table has no source
  std::string OldPath;
  std::string NewPath;
  // The repaired path was stored already, so the old row went instead of
  // being moved (the source, repository and key passes).
  bool Duplicate = false;
  int64_t Deleted = 0;               // rows deleted
  int64_t Moved = 0;                 // rows moved to the repaired path
  std::optional<base::Error> Error;  // the repair of this path failed and was rolled back
};

class RepoPathRepairs {
 public:
  explicit RepoPathRepairs(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // source_repositories rows holding "peer:\": a row whose repaired path the
  // source has already is deleted, any other is moved.
  base::Result<std::vector<AppliedPathRepair>> RepairSourcePeerPaths(const base::Context& ctx, const PathMapping& fix);
  // repositories rows holding "peer:\", the same way.
  base::Result<std::vector<AppliedPathRepair>> RepairRepositoryPeerPaths(const base::Context& ctx,
                                                                         const PathMapping& fix);
  // snapshot_targets rows holding "peer:\": rows of the repaired path at the
  // times the polluted one has go, then the polluted rows move.
  base::Result<std::vector<AppliedPathRepair>> RepairSnapshotTargetPeerPaths(const base::Context& ctx,
                                                                             const PathMapping& fix);
  // snapshot_targets rows of local paths (not "cloud://" or "peer://"):
  // rows of the old path at the times the repaired one has go, then the old
  // rows move.
  base::Result<std::vector<AppliedPathRepair>> NormalizeSnapshotTargetPaths(const base::Context& ctx,
                                                                            const PathMapping& fix);
  // app_config rows "vault_key:<path>": the key moves to the repaired path,
  // or goes when that path has a key already. The mapping is given the path
  // after the prefix; OldPath and NewPath of the answer are whole keys.
  base::Result<std::vector<AppliedPathRepair>> NormalizeVaultKeyPaths(const base::Context& ctx, const PathMapping& fix);

 private:
  std::shared_ptr<DB> db_;
};

}  // namespace tarnel::sqlite
