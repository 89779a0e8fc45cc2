// Manifest trash, deletion, clean-up by age, and the alive-hash collection.
//
// Trashed manifests keep their names under <meta>/trash/<cloudID>/ (with
// their checksum files), a trashed registry under <meta>/trash/_sources/.
// The alive collection returns the blob hashes the manifests of a source
// still reference, decoding only hashes and holding one manifest at a time.
// No locks are taken here; callers keep these apart from backups.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ombrel-core/simple/manifest.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/format.h"

namespace ombrel::simple {

enum class TrashMode { Trash, Delete };

base::Status TrashManifest(const std::string& metaDir, const std::string& cloudID, const std::string& timestamp,
                           const std::string& deviceID);
// Moves the manifest file `fileName` of <meta>/manifests/<cloudID>/ (and its
// checksum file, when there is one) into <meta>/trash/<cloudID>/, as
// TrashManifest does for the manifest it finds, without loading any
// manifest. Errors: "create trash dir: %w", or the move's failure.
base::Status TrashManifestFile(const std::string& metaDir, const std::string& cloudID, const std::string& fileName);
base::Status DeleteManifest(const std::string& metaDir, const std::string& cloudID, const std::string& timestamp,
                            const std::string& deviceID);
base::Status deleteOrTrashManifest(const std::string& metaDir, const std::string& cloudID, const std::string& timestamp,
                                   const std::string& deviceID, TrashMode mode);
base::Result<int> deleteOrTrashAllManifests(const std::string& metaDir, const std::string& cloudID, TrashMode mode);
base::Status moveOrDeleteOneManifest(const std::string& path, const std::string& trashDir, TrashMode mode);
base::Status renameWithFallback(const std::string& src, const std::string& dst);
bool isCrossDeviceError(const base::Error& err);

// Files older than maxAge (the time from their modification to the clock's
// now exceeds it) are removed.
struct CleanResult {
  int removed = 0;
  std::optional<base::Error> err;
};
CleanResult CleanTrashManifests(const std::string& metaDir, base::Duration maxAge,
                                const base::Clock& clock = *base::SystemClock());
base::Result<std::vector<std::string>> ListTrashCloudIDs(const std::string& metaDir);
base::Result<int> CleanTrashManifestsForSource(const std::string& metaDir, const std::string& cloudID,
                                               base::Duration maxAge, const base::Clock& clock = *base::SystemClock());
void removeEmptyTrashFingerprintDir(const std::string& metaDir, const std::string& sourceTrashDir);
void cleanTrashSourceRegistry(const std::string& metaDir, const std::string& cloudID);

struct AliveHashes {
  std::unordered_set<std::string> hashes;
  std::vector<std::string> failures;  // "<file>: <error>"
};
base::Result<AliveHashes> CollectAliveHashesStreaming(const std::string& metaDir, const std::string& cloudID);
// The same over any folder of manifest files (a trash folder of a cloud id):
// a missing folder gives nothing, another read failure fails the call.
base::Result<AliveHashes> CollectAliveHashesInDir(const std::string& dir);
base::Result<std::vector<std::string>> extractHashesFromManifestFile(const std::string& path);

struct AliveIndex {
  int64_t Version = 1;
  std::vector<std::string> Hashes;
};
AliveIndex ManifestToAliveIndex(const Manifest& m);
// {"version":1,"hashes":[...]}, compact; no hashes give an empty list.
std::string MarshalAliveIndex(const AliveIndex& idx);
// Reads the two keys; unknown keys are ignored, missing ones stay zero or
// empty, and neither the version nor the hash texts are checked. Errors are
// the JSON reader's.
base::Result<AliveIndex> UnmarshalAliveIndex(std::string_view text);
// The hashes UnmarshalAliveIndex would return, handed to `add` in order
// without the list or a JSON document in between (the views last for the
// call); returns the version. It accepts and refuses the same texts with
// the same errors, and calls `add` only once the whole text has been read
// and accepted.
base::Result<int64_t> UnmarshalAliveIndexInto(std::string_view text, const std::function<void(std::string_view)>& add);

}  // namespace ombrel::simple
