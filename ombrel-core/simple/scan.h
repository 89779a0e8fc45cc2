// The backup pipeline's walk of a source folder.
//
// loadExcludePatterns builds the exclusion rules from the source's excludes
// and the root's ignore file; scanSourceTree walks the root once, depth
// first, names in byte order, without following links, and returns the files
// to process, the directories seen, the paths it could not read (scan
// errors), the links it left out, and the files that cannot be recorded
// because their names are not valid UTF-8 (failed files, reported with the
// path escaped; the run then ends partial, never with a changed name). The
// ignore file, the exclusion patterns and the size filters are applied
// first, so an excluded path is never a failed file.
// Only regular files, directories and links are considered: FIFOs, sockets
// and devices are left out without being opened. addEmptyDirs records the
// directories under which no file was scanned.
//
// The files are held compactly (ScanFiles): a file keeps the index of its
// folder and its name in one shared arena, and its paths are joined only
// when it is taken out, so a walk of a million files holds a few tens of
// bytes per file instead of three full strings.
//
// Runs on the pipeline's own task; nothing here is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ombrel-core/simple/exclude.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/record_pages.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

struct stat;

namespace ombrel::simple {

inline constexpr size_t kScanErrorSampleLimit = 10;
inline constexpr size_t kSkippedLinkSampleLimit = 20;

struct scanEntry {
  std::string relPath;
  std::string absPath;
  int64_t size = 0;
  std::string mtime;  // RFC 3339 UTC, whole seconds
  uint32_t mode = 0;  // low nine permission bits
  // The same modification time in seconds since the Unix epoch, as the walk
  // read it; absent when the entry was made otherwise (mtime is then read).
  std::optional<int64_t> mtimeUnix;
};

// The files of a walk in walk order. Each folder is a root (the walked
// folder's path as given) and a path relative to it; a file's relative path
// is "<folder>/<name>" (its name alone in the root's own folder) and its
// absolute path "<root>/<relative path>".
class ScanFiles {
 public:
  // A new folder: rel below root.
  uint32_t AddFolder(const std::string& root, std::string rel);
  void Add(uint32_t folder, std::string_view name, int64_t size, int64_t mtimeUnix, uint32_t mode);

  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  int64_t Size(size_t i) const { return files_[i].size; }
  // The file at i with its paths joined; into's strings are reused, and its
  // time text is kept when the time is the same.
  void Get(size_t i, scanEntry& into) const;
  scanEntry At(size_t i) const;
  void RelPath(size_t i, std::string& into) const;
  // The folders holding at least one file, by their relative paths.
  std::vector<std::string_view> FoldersWithFiles() const;

  // Each file of other takes the place of the file with the same relative
  // path, or is added; the files stay in walk order.
  void Merge(const ScanFiles& other);
  // Frees the records of the files before upTo, as far as whole blocks of
  // them go: those files may not be read any more (a run that hands its
  // files on in order frees the list as it goes).
  void Release(size_t upTo);

 private:
  struct folder {
    uint32_t root;
    std::string rel;
  };
  struct file {
    uint64_t nameAt;
    uint32_t nameLen;
    uint32_t folder;
    int64_t size;
    int64_t mtimeUnix;
    uint32_t mode;
  };
  std::string_view name(const file& f) const { return std::string_view(names_).substr(f.nameAt, f.nameLen); }
  uint32_t rootIndex(const std::string& root);

  // The records in blocks of 4096 (160 KiB), so that the blocks already read
  // can be unmapped as the run takes them.
  using fileBlocks = RecordBlocks<file, 4096>;

  std::vector<std::string> roots_;
  std::vector<folder> folders_;
  fileBlocks files_;
  std::string names_;  // the arena of file names
};

struct ExcludeRules {
  std::vector<std::string> posExcludes;
  std::vector<std::string> negExcludes;
  std::vector<SizeFilter> sizeFilters;
};

// Values for the scan's log records.
struct ScanLogContext {
  int64_t sourceID = 0;
  std::string repo;
  std::string sessionID;
};

struct ScanFailedFile {
  std::string path;   // relative path, escaped (Go %q form)
  std::string error;  // "<path>: <reason>"
};

struct ScanResult {
  ScanFiles files;
  std::vector<std::string> dirs;  // relative paths, in walk order
  int scanErrors = 0;
  std::vector<std::string> errorPaths;  // first 10, for the log
  int skippedLinks = 0;
  std::vector<std::string> skippedLinkPaths;  // first 20
  std::vector<ScanFailedFile> failedFiles;    // names that are not valid UTF-8
};

ExcludeRules loadExcludePatterns(const std::vector<std::string>& excludes, const std::string& scanRoot);

// Fails only when the walk itself stopped ("walk: %w", the context's error).
base::Result<ScanResult> scanSourceTree(const base::Context& ctx, const std::string& scanRoot,
                                        const ExcludeRules& rules, const ScanLogContext& log = {});

// The walk's order of two relative paths: depth first, names in byte
// order, compared segment by segment ("a/b" before "a.txt").
bool walkOrderLess(std::string_view a, std::string_view b);

// A symbolic link (the no-follow stat reports one).
bool isReparseLink(const struct stat& st, const std::string& path);

void addEmptyDirs(Manifest& m, const ScanFiles& files, const std::vector<std::string>& dirs);

}  // namespace ombrel::simple
