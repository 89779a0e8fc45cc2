// One repository as the cross-repository guard reaches it for one step: a
// local folder or an opened cloud backend, behind the few file operations
// the guard needs. Keys are relative to the repository and "/" separated;
// the guard builds them only from checked names. Not shared between tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/infra/maintenance/leases.h"

namespace tarnel::safety {

// One element of a folder listing.
struct storeEntry {
  std::string name;  // the element below the listed folder
  bool isDir = false;
  int64_t modTime = 0;  // Unix seconds; 0 when unknown or not asked for
};

class repoStore {
 public:
  virtual ~repoStore() = default;
  // Whether this is a cloud repository.
  virtual bool cloud() const = 0;
  // The key of the repository operation lock: the local path, or
  // "cloud:<backend id>".
  virtual std::string lockKey() const = 0;
  // The elements directly below dir (a key ending in "/"), each once,
  // whatever depth the store lists at; with times, files carry their
  // modification time. A missing folder is empty; other failures are
  // errors. Symbolic links are left out.
  virtual base::Result<std::vector<storeEntry>> list(const base::Context& ctx, const std::string& dir, bool times) = 0;
  virtual base::Result<base::Bytes> read(const base::Context& ctx, const std::string& key) = 0;
  // A missing object is false without an error.
  virtual base::Result<bool> exists(const base::Context& ctx, const std::string& key) = 0;
  // Creates or replaces the whole file: locally a staged file renamed over
  // the target (mode 0600), the missing folders made with `dirMode`, and
  // only inside the repository's existing metadata folder.
  virtual base::Status writeAtomic(const base::Context& ctx, const std::string& key, base::ByteView data,
                                   unsigned dirMode) = 0;
  // Creates the file only when its name is free: locally staged and
  // committed without replacing, under the engine's manifest-write lock
  // (the folders made 0755, as the engine makes them); on a cloud store a
  // Put after Exists answered false without error. A taken name fails with
  // fsutil::ErrExist.
  virtual base::Status createNoReplace(const base::Context& ctx, const std::string& key, base::ByteView data) = 0;
  // Removes one file; a missing file fails with fsutil::ErrNotExist locally
  // and is no error on a cloud store.
  virtual base::Status remove(const base::Context& ctx, const std::string& key) = 0;
  // The repository's lease folder.
  virtual std::shared_ptr<maintenance::LeaseFiles> leaseFiles() = 0;
};

// A local repository folder.
std::unique_ptr<repoStore> newLocalStore(const std::string& root);
// A cloud repository over an opened backend, closed with the store; the
// backend id names the lock.
std::unique_ptr<repoStore> newCloudStore(std::shared_ptr<cloud::Backend> backend, int64_t backend_id);

// Keys of the guard's files.
// ".tarnel-backup/cross-repo/"
std::string crossRepoDirKey();
// ".tarnel-backup/cross-repo/source-<id>/"
std::string sourceCopiesKey(int64_t source_id);
// ".tarnel-backup/cross-repo/source-<id>/<tag>/"
std::string tagFolderKey(int64_t source_id, const std::string& tag);

}  // namespace tarnel::safety
