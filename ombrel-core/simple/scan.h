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
// Runs on the pipeline's own task; nothing here is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ombrel-core/simple/exclude.h"
#include "ombrel-core/simple/manifest.h"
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
  std::vector<scanEntry> files;
  std::vector<scanEntry> dirs;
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

// A symbolic link (the no-follow stat reports one).
bool isReparseLink(const struct stat& st, const std::string& path);

void addEmptyDirs(Manifest& m, const std::vector<scanEntry>& files, const std::vector<scanEntry>& dirs);

}  // namespace ombrel::simple
