// Listing and choosing the manifests of a source in a local repository.
//
// The manifests of one source lie in <meta>/manifests/<cloudID>/. A
// directory entry there is a manifest file when it is not a directory, its
// name does not contain ".alive." and it ends in ".json.zst" or ".json";
// everything else (checksum files, temporary files, subfolders) is ignored.
// Entries are always taken in ascending byte order of their names.
//
// Listings never fail because one manifest is damaged: they skip it, log it
// and report it in their failure texts. They fail only when a folder cannot
// be read for another reason than its absence. No locks are taken.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ombrel-core/simple/compact_manifest.h"
#include "ombrel-core/simple/manifest.h"
#include "pkg/base/error.h"

namespace ombrel::simple {

inline const base::ErrorKind ErrManifestNotFound{"manifest not found"};

struct DirEntry {
  std::string name;
  bool isDir = false;
  bool isLink = false;  // a symbolic link (never taken for a folder)
};

// Every entry of a folder, sorted by name. Errors carry the errno (a missing
// folder is fsutil::IsNotExist).
base::Result<std::vector<DirEntry>> ReadDirSorted(const std::string& dir);

// The folder read behind ReadDirSorted, one virtual call so that a test can
// fail the read of any folder (tests run as root, where permissions cannot
// make a folder unreadable). The entries may come in any order.
class DirReader {
 public:
  virtual ~DirReader() = default;
  // opendir and readdir; errors are fsutil::PathError ("open",
  // "readdirent").
  virtual base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir);
};
// Installs the reader of every ReadDirSorted of the process (the system's
// own when null) and returns the one it replaces. For tests; safe to call
// while other tasks read folders.
std::shared_ptr<DirReader> SetDirReaderForTest(std::shared_ptr<DirReader> reader);

bool isManifestFile(std::string_view name);
// Non-directory entries of a folder, by name.
base::Result<std::vector<DirEntry>> readManifestDirEntries(const std::string& dir);
// Manifest file entries of a folder, by name.
base::Result<std::vector<DirEntry>> readManifestFiles(const std::string& dir);
// The manifest files of a folder for a computation that must see every
// manifest (the alive set of a collection): the folder's entries must all
// be regular manifest files, temporaries of a save ("<name>.<uuid>.tmp")
// or side files ("<manifest>.sha256", alive indexes), or regular files
// whose names are nothing like a manifest's. Any other entry fails the
// listing, naming it: a folder, link, socket, FIFO or device of any name,
// and a regular file with another suffix whose name still reads as a
// manifest's ("<seconds>_<device>...").
base::Result<std::vector<DirEntry>> readManifestFilesStrict(const std::string& dir);
// Whether a name is a temporary of an atomic save: "<name>.<36-character
// uuid>.tmp".
bool isSaveTemporaryName(std::string_view name);

// "<seconds>_<device>[_<suffix>].json.zst" -> the second as RFC 3339 UTC.
base::Result<std::string> ParseManifestFilenameTimestamp(std::string_view name);

base::Result<std::vector<std::string>> ListManifestTimestamps(const std::string& metaDir, const std::string& cloudID);
bool ManifestExistsByTimestamp(const std::string& metaDir, const std::string& cloudID, int64_t unixSeconds);
base::Result<std::shared_ptr<Manifest>> LoadManifestByTimestamp(const std::string& metaDir, const std::string& cloudID,
                                                                const std::string& timestamp);
base::Result<std::shared_ptr<Manifest>> LoadLatestManifest(const std::string& metaDir, const std::string& cloudID);
// The same in the compact form (LoadCompactManifest).
base::Result<std::shared_ptr<const CompactManifest>> LoadLatestCompactManifest(const std::string& metaDir,
                                                                               const std::string& cloudID);
// The same for a run's baseline: the newest manifest that
// LoadPreviousSnapshot loads (a written one as its bytes, to be read
// again alongside the walk).
struct PreviousSnapshot;
base::Result<std::shared_ptr<const PreviousSnapshot>> LoadLatestPreviousSnapshot(const std::string& metaDir,
                                                                                 const std::string& cloudID);

struct ManifestList {
  std::vector<std::shared_ptr<Manifest>> manifests;  // newest Timestamp first
  std::vector<std::string> failures;                 // "<file>: <error>"
};
base::Result<ManifestList> ListManifests(const std::string& metaDir, const std::string& cloudID);

// Loads the entries in order; a visitor that answers true stops the walk.
using ManifestVisitor = std::function<bool(const std::string& name, std::shared_ptr<Manifest>)>;
std::vector<std::string> forEachManifest(const std::string& dir, const std::vector<DirEntry>& entries,
                                         const ManifestVisitor& visit);

// The "<a>/<b>" folders of a folder such as <meta>/manifests or <meta>/trash
// (except "_sources"). Nothing may hide from this listing, since garbage
// collection builds its alive set from it: a sub-folder that cannot be read
// fails the listing, and manifest files lying at any other depth (directly
// in <a>, or in folders below <a>/<b>) are reported as an error, and so is a
// symbolic link among the <a> or <b> entries (the listing would pass it
// over while the manifest readers follow it).
base::Result<std::vector<std::string>> ListSourceCloudIDs(const std::string& folder);

namespace detail {
// How listCloudIDs reports and searches.
struct listCloudIDsOptions {
  // The prefix of a failure to read the folder itself; one of an <a>
  // folder is "readdir: <error>".
  std::string_view readdirPrefix = "readdir";
  // Instead, any folder that cannot be read fails with "read <folder>:
  // <error>".
  bool nameUnreadFolder = false;
  // Whether folders below <a>/<b> are searched for manifests; a caller
  // that refuses any folder there itself can spare the walk.
  bool searchNested = true;
};
base::Result<std::vector<std::string>> listCloudIDs(const std::string& folder, const listCloudIDsOptions& opts);
// ListSourceCloudIDs with the prefix of the top-level read failure.
base::Result<std::vector<std::string>> listCloudIDs(const std::string& folder, std::string_view readdirPrefix);
}  // namespace detail

}  // namespace ombrel::simple
