// File helpers of the note and pin mirror files (<data>/notes, <data>/pins):
// their names, folder creation and listing.
//
// A file name carries the source id, a digest of the full repository path
// and the snapshot time, so that two repositories never share a file (pins
// also carry the repository's last path element, for people reading the
// folder). Files written by older versions lack the digest; they are still
// recovered, and the deletions by snapshot time still find them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tarnel::sqlite {

// The last element of the cleaned path; "default" for an empty path, "."
// and ".."; "root" for a path that is only separators.
std::string sanitizePath(std::string_view path);
// 16 lower-case hexadecimal digits of the SHA-256 of the path.
std::string repoPathDigest(std::string_view path);

// "<source>_<digest>_<time>.json"
std::string noteFileName(int64_t source_id, std::string_view repo_path, int64_t snapshot_time);
// "<source>_<name>_<digest>_<time>.json"
std::string pinFileName(int64_t source_id, std::string_view repo_path, int64_t snapshot_time);
// The names older versions used: "<source>_<time>.json" and
// "<source>_<name>_<time>.json".
std::string legacyNoteFileName(int64_t source_id, int64_t snapshot_time);
std::string legacyPinFileName(int64_t source_id, std::string_view repo_path, int64_t snapshot_time);
// True for a file of that source and time, in either naming.
bool isFileOfSnapshot(std::string_view name, int64_t source_id, int64_t snapshot_time);

// Creates dir and its missing parents with mode 0755.
base::Status mkdirAll(const std::string& dir);

struct DirEntry {
  std::string name;
  bool isDir = false;
};
// The entries of dir, or nullopt when it cannot be listed.
std::optional<std::vector<DirEntry>> listDir(const std::string& dir);
// True when the name's extension (from its last dot) is exactly ".json".
bool hasJSONExtension(std::string_view name);

}  // namespace tarnel::sqlite
