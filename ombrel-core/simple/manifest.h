// Manifest records: the listing of one snapshot.
//
// A Manifest lists every file of one backup run of one source, grouped by
// directory (`Dirs`, keyed by the directory's "/"-separated path relative to
// the source root, "" for the root), with each file's content hash, size,
// modification time, mode, status and chunk list, plus the source's
// identity, the device, the time of the run and its statistics.
//
// Building: NewManifest, then AddFile / AddEmptyDir from one task at a time
// (they keep the directory tree and the FileCount/TotalSize counters
// consistent). Lookup: FindFile, FindFileTolerant, BuildFileMap, AllFiles.
// Checks (ValidateStructure, ValidateHashes, Validate, AlignSizesWithChunks,
// completeness) live in manifest_validate.cpp; the file format in
// manifest_file.h.
//
// Thread safety: a manifest that is no longer changed may be shared read-only
// (std::shared_ptr<const Manifest>); every const member may then be called
// from many threads at once, and the file map is built once under a
// once-only guard. AddFile and AddEmptyDir need exclusive access.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace ombrel::simple {

// A modification time as RFC 3339 text. Always written as a JSON string; on
// reading a string is kept as it is and a number is converted (see
// UnmarshalFlexTime).
using FlexTime = std::string;

// Decodes the raw JSON value of an `mtime`: a string is kept; null gives the
// empty text; an integer counts nanoseconds above 10^18, microseconds above
// 10^14, milliseconds above 10^11 and seconds otherwise, and becomes RFC 3339
// text in UTC; any other number text is kept raw. Other kinds fail.
base::Status UnmarshalFlexTime(std::string_view raw, FlexTime* out);
// The conversion of a JSON number text (the integer rule above).
FlexTime FlexTimeFromNumberText(std::string_view number);

// "complete", "incomplete" or empty (not recorded).
using SnapshotCompleteness = std::string;
inline constexpr std::string_view kSnapshotComplete = "complete";
inline constexpr std::string_view kSnapshotIncomplete = "incomplete";

struct ChunkRef {
  std::string Hash;  // 64 hex digits, SHA-256 of the chunk and its blob key
  int64_t Size = 0;
  bool operator==(const ChunkRef&) const = default;
};

struct FileEntry {
  std::string Name;  // one segment, or the full relative path where a call says so
  std::string ContentHash;
  int64_t Size = 0;
  FlexTime Mtime;
  uint32_t Mode = 0;
  std::string Status;  // "new", "changed", "unchanged", "locked", "error" or empty
  std::vector<ChunkRef> Chunks;

  // Mtime as an instant (a fraction is accepted); the zero instant when
  // empty or not RFC 3339.
  base::Time MtimeTime() const;
  // That instant in microseconds since the Unix epoch; 0 when unreadable.
  int64_t MtimeMicro() const;
  // Status is neither "locked" nor "error" and ContentHash is not empty.
  bool IsRestorable() const;

  bool operator==(const FileEntry&) const = default;
};

// Sets the size of a restorable chunked entry to its chunk sum; returns
// the change (sum minus the size it had), or nothing when it was left as it
// is (no chunks, not restorable, already equal, a sum that does not fit).
std::optional<int64_t> AlignSizeWithChunks(FileEntry& f);

struct Dir {
  std::vector<FileEntry> Files;      // files directly here, in the order added
  std::vector<std::string> SubDirs;  // names of the directories directly below
  bool operator==(const Dir&) const = default;
};

struct ManifestStats {
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
  int64_t NewFiles = 0;
  int64_t ChangedFiles = 0;
  int64_t UnchangedFiles = 0;
  int64_t DeletedFiles = 0;
  int64_t NewBytes = 0;
  int64_t ScanErrors = 0;
  bool operator==(const ManifestStats&) const = default;
};

// Full relative path -> copy of the entry with Name set to that path.
using FileMap = std::unordered_map<std::string, FileEntry>;

class Manifest {
 public:
  int64_t Version = 2;
  int64_t SourceID = 0;
  std::string CloudID;
  std::string SourceName;
  std::string SourcePath;
  std::string Timestamp;
  std::string DeviceID;
  // A null directory record decodes as nullopt. std::map keeps the keys in
  // ascending byte order, the order in which they are written.
  std::map<std::string, std::optional<Dir>> Dirs;
  ManifestStats Stats;
  SnapshotCompleteness Completeness;
  std::string FilePath;  // not written

  Manifest();
  ~Manifest();
  // Copies carry the records only; caches start empty.
  Manifest(const Manifest& o);
  Manifest& operator=(const Manifest& o);
  Manifest(Manifest&& o) noexcept;
  Manifest& operator=(Manifest&& o) noexcept;

  // Adds an entry whose Name is the file's "/"-separated relative path (one
  // leading "/" is dropped; a backslash is part of a name, as on Linux);
  // registers its ancestor directories and counts it in FileCount and
  // TotalSize.
  void AddFile(FileEntry entry);
  // Does what AddFile does but keep the entry: counts it, registers its
  // folder (an empty record) and the folder's ancestors, and leaves in
  // entry.Name the last segment. Returns the folder's key.
  std::string RegisterFile(FileEntry& entry);
  // Records an empty directory and its ancestors. An empty path or one
  // ending in "/" does nothing.
  void AddEmptyDir(std::string_view path);

  // Built once per object on first use, then returned unchanged (later
  // AddFile calls are not reflected). Safe under concurrent first use.
  const FileMap& BuildFileMap() const;
  // The first entry of the path's directory whose name equals exactly.
  std::pair<FileEntry, bool> FindFile(std::string_view path) const;
  // As FindFile, tolerating a toggled leading dot of the first segment and
  // letter case (through the file map).
  std::pair<FileEntry, bool> FindFileTolerant(std::string_view path) const;
  // Copies of every entry with full-path names.
  std::vector<FileEntry> AllFiles() const;

  // Checks (manifest_validate.cpp).
  base::Status ValidateStructure() const;
  base::Status ValidateHashes() const;
  base::Status Validate() const;
  // Repairs sizes of restorable chunked entries to their chunk sum; returns
  // (entries changed, largest absolute change).
  std::pair<int64_t, int64_t> AlignSizesWithChunks();
  SnapshotCompleteness DeriveCompleteness() const;
  SnapshotCompleteness EffectiveCompleteness() const;
  bool IsComplete() const;

 private:
  struct FileMapCache {
    std::once_flag once;
    FileMap map;
  };
  // Remembers which subdirectory names each parent lists, so registering
  // ancestors stays linear for wide directories. Entries are indexed lazily
  // from SubDirs, so records filled by hand or by decoding are honoured.
  struct BuildIndex {
    std::unordered_set<std::string> listed;           // parent + '\0' + name
    std::unordered_map<std::string, size_t> indexed;  // parent -> SubDirs entries indexed
  };
  Dir& DirFor(const std::string& key);
  void ListSubDir(const std::string& parent, std::string_view name);
  void RegisterAncestors(std::string_view key);

  std::unique_ptr<FileMapCache> fileMap_;
  std::unique_ptr<BuildIndex> index_;
};

// A new manifest: version 2, Timestamp the clock's time in UTC to the
// second, empty directory table, zero statistics.
std::shared_ptr<Manifest> NewManifest(int64_t sourceID, std::string cloudID, std::string sourceName,
                                      std::string sourcePath, std::string deviceID,
                                      const base::Clock& clock = *base::SystemClock());

// JSON document of a manifest, compact, keys in record order, directory keys
// sorted, <, >, & escaped. Never fails.
std::string MarshalManifest(const Manifest& m);
// The same document handed to sink in pieces (of 64 KiB, a longer name in
// one piece of its own) as it is written, so the whole text is never held.
using ManifestJSONSink = std::function<void(std::string_view)>;
void WriteManifestJSON(const Manifest& m, const ManifestJSONSink& sink);
// The threads that write and compress the document of a manifest of this
// many files: 0 (the caller's own) below 16,384 files, where what threads
// would save costs less than their start and buffers, or on one processor;
// otherwise up to 4.
int ManifestWriteThreads(int64_t files);
// The length of that document, counted without writing it.
size_t ManifestJSONSize(const Manifest& m);

// Decodes a manifest document into m (Go's Unmarshal rules: unknown keys
// ignored, missing keys zero, keys matched exactly or else ignoring case,
// wrong kinds fail). The version 1 parts (a top-level "files" list and
// "emptyDirs" list) are decoded in the same pass into v1Files (Name holds
// the v1 path) and v1EmptyDirs; a fault inside them does not fail the
// document but is reported in *v1Err.
struct ManifestV1Parts {
  std::vector<FileEntry> files;
  std::vector<std::string> emptyDirs;  // relPath of each entry
  std::optional<base::Error> err;
};
base::Status UnmarshalManifest(std::string_view json, Manifest* m, ManifestV1Parts* v1);

// Decodes a document as UnmarshalManifest does, its text handed over in
// pieces by read (which fills the buffer it is given and returns the length,
// 0 at the end), and each folder record of "dirs" to on_dir with its key as
// soon as it is read; what on_dir leaves in the record stays in m. The
// errors are those of UnmarshalManifest but for the wording of syntax
// errors; the version 1 parts are not kept.
using ManifestTextReader = std::function<size_t(char*, size_t)>;
base::Status DecodeManifestByFolder(const ManifestTextReader& read, Manifest* m,
                                    const std::function<void(const std::string&, Dir&)>& on_dir);

// As DecodeManifestByFolder, for a document of version 2 or later in the one
// form MarshalManifest writes (no white space, each field in its written
// place, folders in strictly ascending key order, no empty lists): the
// header and the folder table (each folder's record without its files) go
// to m, and each folder's files to on_files as the folder ends (the span
// lasts until on_files returns). Returns false for any other text, which is
// then to be decoded with DecodeManifestByFolder from its start (what m and
// on_files were given is to be dropped). When it returns true, m and the
// files are what DecodeManifestByFolder gives for the text.
bool DecodeWrittenManifest(const ManifestTextReader& read, Manifest* m,
                           const std::function<void(const std::string&, std::span<const FileEntry>)>& on_files);

// Only the blob hashes of a manifest document: for each file record of each
// directory of "dirs", then of the top-level "files" list, its non-empty
// chunk hashes, or without chunks its non-empty content hash.
base::Result<std::vector<std::string>> extractHashesFromJSON(std::string_view json);

}  // namespace ombrel::simple
