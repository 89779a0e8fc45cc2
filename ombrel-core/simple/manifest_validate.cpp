// Manifest checks: structure, hashes, the full check, size realignment and
// completeness.
#include "ombrel-core/simple/manifest_validate.h"

#include <cstdlib>

#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/manifest.h"
#include "pkg/base/format.h"
#include "pkg/base/saturate.h"

namespace ombrel::simple {

namespace {

// Both letter cases are accepted, so two spellings of one hash can pass; code comparing hashes
// must not infer a single spelling from this check.
bool IsSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::string_view TrimSpaceASCII(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The empty key is the root folder and valid. The returned message is a bare reason; callers add
// the key in front.
base::Status validateManifestDirKey(std::string_view key) {
  if (key.empty()) return base::OkStatus();
  if (key[0] == '/') return base::Error("absolute path");
  // On Linux "\" and ":" are ordinary characters of a name ("a\b", "c:",
  // "10:30"); only "/" separates, and only a zero byte can never be part
  // of a name.
  std::string_view rest = key;
  while (true) {
    size_t slash = rest.find('/');
    // With no slash left, substr takes the whole remainder, so the last segment is checked too.
    // "a//b" yields "a" and then an empty segment, and "a/" fails likewise on its empty end.
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) return base::Error("empty path segment");
    if (seg == "." || seg == "..") return base::Error("dot path segment");
    if (seg.find('\0') != std::string_view::npos) return base::Error("NUL in path segment");
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return base::OkStatus();
}

// Used for files and listed subfolders alike. Unlike a folder key, a name must not be empty, as it
// has to be a single real path segment.
base::Status validateManifestEntryName(std::string_view name) {
  if (name.empty()) return base::Error("empty name");
  if (name.find('/') != std::string_view::npos) return base::Error("name contains path separator");
  if (name == "." || name == "..") return base::Error("dot name");
  if (name.find('\0') != std::string_view::npos) return base::Error("name contains NUL");
  return base::OkStatus();
}

base::Status ValidateStructure(const Manifest* m) {
  if (!m) return base::Error("manifest is nil");
  return m->ValidateStructure();
}

// Checks one folder and adds its files to count and total, which the caller starts at zero and
// carries from folder to folder. On an error both hold partial values. statsTotal serves just for
// the overflow message.
base::Status validateManifestFolder(std::string_view key, std::span<const FileEntry> files, int64_t statsTotal,
                                    int64_t& count, int64_t& total) {
  if (auto s = validateManifestDirKey(key); !s.ok()) return base::Errorf("dir key %q: %w", key, s.error());
  // Holds views into the names in files, so these must not change or move during the call.
  std::unordered_set<std::string_view> seen;
  seen.reserve(files.size());
  int64_t k = 0;
  for (const auto& f : files) {
    if (auto s = validateManifestEntryName(f.Name); !s.ok()) {
      return base::Errorf("dir %q file %d: %w", key, k, s.error());
    }
    if (!seen.insert(f.Name).second) return base::Errorf("dir %q: duplicate file name %q", key, f.Name);
    if (f.Size < 0) return base::Errorf("file %q: negative size %d", f.Name, f.Size);
    int64_t sum = 0;
    bool overflow = false;
    for (const auto& c : f.Chunks) {
      // Applies to files that are not restorable as well; just the comparison of the sum below is
      // limited to restorable ones.
      if (c.Size < 0) return base::Errorf("file %q: negative chunk size %d", f.Name, c.Size);
      if (__builtin_add_overflow(sum, c.Size, &sum)) overflow = true;
    }
    // The overflow flag is needed beside the comparison, since a wrapped sum could happen to equal
    // the file size.
    if (!f.Chunks.empty() && f.IsRestorable() && (overflow || sum != f.Size)) {
      return base::Errorf("file %q: chunk sizes sum to %d but file size is %d", f.Name, sum, f.Size);
    }
    ++count;
    // A total beyond 64 bits cannot match the recorded one, so this is reported as a mismatch at
    // once.
    if (__builtin_add_overflow(total, f.Size, &total)) {
      return base::Errorf("stats totalSize %d does not match file sum %d", statsTotal, total);
    }
    ++k;
  }
  return base::OkStatus();
}

// Stops at the first fault in key order, so a manifest with several faults reports one. The
// statistics are compared last, once the folders have been added up.
base::Status Manifest::ValidateStructure() const {
  int64_t count = 0;
  int64_t total = 0;
  for (const auto& [key, dir] : Dirs) {
    if (!dir) {
      // A bad key is reported ahead of the null entry, as the key is the more basic fault.
      if (auto s = validateManifestDirKey(key); !s.ok()) return base::Errorf("dir key %q: %w", key, s.error());
      return base::Errorf("dir %q: nil directory entry", key);
    }
    BASE_RETURN_IF_ERROR(validateManifestFolder(key, dir->Files, Stats.TotalSize, count, total));
    for (const auto& sd : dir->SubDirs) {
      if (auto s = validateManifestEntryName(sd); !s.ok()) {
        return base::Errorf("dir %q subdir %q: %w", key, sd, s.error());
      }
      // The root has an empty key, so its child "a" is just "a", while "y" under "x" becomes
      // "x/y".
      std::string child = key.empty() ? sd : key + "/" + sd;
      // Checked in one direction: a listed subfolder needs an entry, but an entry that no parent
      // lists is accepted.
      if (Dirs.find(child) == Dirs.end()) {
        return base::Errorf("dir %q lists subdir %q but it has no directory entry", key, sd);
      }
    }
  }
  if (Stats.FileCount != count) {
    return base::Errorf("stats fileCount %d does not match %d files in manifest", Stats.FileCount, count);
  }
  if (Stats.TotalSize != total) {
    return base::Errorf("stats totalSize %d does not match file sum %d", Stats.TotalSize, total);
  }
  return base::OkStatus();
}

// An empty content hash passes, but a chunk without a hash does not. Null folders are skipped here
// because ValidateStructure reports them.
base::Status Manifest::ValidateHashes() const {
  for (const auto& [key, dir] : Dirs) {
    if (!dir) continue;
    for (const auto& f : dir->Files) {
      if (!f.ContentHash.empty() && !IsSha256Hex(f.ContentHash)) {
        return base::Errorf("file %q (in %q): content hash is not sha-256 hex", f.Name, key);
      }
      for (const auto& c : f.Chunks) {
        if (!IsSha256Hex(c.Hash)) return base::Errorf("file %q (in %q): chunk hash is not sha-256 hex", f.Name, key);
      }
    }
  }
  return base::OkStatus();
}

// Goes from the header fields to the structure and then to the hashes, returning the first fault.
// An empty Timestamp or CloudID is allowed; once filled, it must be valid.
base::Status Manifest::Validate() const {
  if (Version < 2) return base::Errorf("unsupported manifest version %d", Version);
  if (SourceID <= 0) return base::Errorf("manifest sourceId must be positive, got %d", SourceID);
  if (TrimSpaceASCII(SourcePath).empty()) return base::Error("manifest sourcePath is empty");
  if (TrimSpaceASCII(DeviceID).empty()) return base::Error("manifest deviceId is empty");
  if (!Timestamp.empty()) {
    auto t = base::ParseRFC3339(Timestamp);
    if (!t.ok()) return base::Errorf("manifest timestamp %q is not RFC3339: %w", Timestamp, t.error());
  }
  if (!CloudID.empty()) {
    if (auto s = validateCloudID(CloudID); !s.ok()) return base::Errorf("manifest cloudId: %w", s.error());
  }
  BASE_RETURN_IF_ERROR(ValidateStructure());
  return ValidateHashes();
}

// Returns the signed change, or nothing if the file was left as it was: no chunks, not restorable,
// already equal, a negative chunk, or an overflow. Size 31 with chunks 10 and 20 becomes 30 and
// gives -1.
std::optional<int64_t> AlignSizeWithChunks(FileEntry& f) {
  if (f.Chunks.empty() || !f.IsRestorable()) return std::nullopt;
  int64_t sum = 0;
  for (const auto& c : f.Chunks) {
    if (c.Size < 0 || __builtin_add_overflow(sum, c.Size, &sum)) return std::nullopt;
  }
  int64_t d = 0;
  if (sum == f.Size || __builtin_sub_overflow(sum, f.Size, &d)) return std::nullopt;
  f.Size = sum;
  return d;
}

// Returns the number of files changed and the largest single shift without its sign. Shifts of +5
// and -3 give {2, 5} and move the total by +2.
std::pair<int64_t, int64_t> Manifest::AlignSizesWithChunks() {
  int64_t changed = 0;
  int64_t maxDelta = 0;
  int64_t delta = 0;
  for (auto& [key, dir] : Dirs) {
    if (!dir) continue;
    for (auto& f : dir->Files) {
      const std::optional<int64_t> d = AlignSizeWithChunks(f);
      if (!d) continue;
      ++changed;
      delta = base::SaturatingAdd(delta, *d);
      // The negation cannot overflow: the chunk sum is at least 0, so the change is no lower than
      // minus the largest 64-bit value.
      int64_t ad = *d < 0 ? -*d : *d;
      if (ad > maxDelta) maxDelta = ad;
    }
  }
  // Shifts the recorded total by the net change instead of adding up the files again, so a total
  // that was already off stays off by the same amount.
  if (changed > 0) Stats.TotalSize = base::SaturatingAdd(Stats.TotalSize, delta);
  return {changed, maxDelta};
}

// Works from the scan errors and file statuses alone and ignores the stored Completeness, which
// EffectiveCompleteness puts first.
SnapshotCompleteness Manifest::DeriveCompleteness() const {
  if (Stats.ScanErrors > 0) return std::string(kSnapshotIncomplete);
  for (const auto& [key, dir] : Dirs) {
    if (!dir) continue;
    for (const auto& f : dir->Files) {
      if (f.Status == "locked" || f.Status == "error") return std::string(kSnapshotIncomplete);
    }
  }
  return std::string(kSnapshotComplete);
}

SnapshotCompleteness Manifest::EffectiveCompleteness() const {
  if (!Completeness.empty()) return Completeness;
  return DeriveCompleteness();
}

bool Manifest::IsComplete() const { return EffectiveCompleteness() == kSnapshotComplete; }

}  // namespace ombrel::simple
