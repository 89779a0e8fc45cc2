// The source registry: one small record per source beside its manifests.
//
// It names the source the manifests belong to (cloud id, name, folder,
// device, host, operating system), its creation time, latest snapshot and
// snapshot count, a copy of its settings and the pins and notes of its
// snapshots, so that a server importing the repository can rebuild them.
// File: <meta>/manifests/_sources/<cloudID>.json.zst, bytes "QZR1" |
// SHA-256(payload) | zstd frame of the JSON record; never encrypted. Saves
// replace the whole file atomically; no locks are taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/error.h"

namespace ombrel::simple {

inline const base::ErrorKind ErrUnsupportedSourceRegistrySchema{"unsupported source registry schema version"};
inline constexpr int64_t kSourceRegistrySchemaVersion = 1;

struct RegistryPin {
  std::string RepoPath;
  int64_t SnapshotTime = 0;
  std::string Note;
  int64_t CreatedAt = 0;
  bool operator==(const RegistryPin&) const = default;
};

struct RegistryNote {
  std::string RepoPath;
  int64_t SnapshotTime = 0;
  std::string Content;
  std::string PushedFiles;
  std::string Source;
  int64_t CreatedAt = 0;
  std::string AuthorDeviceID;
  std::string AuthorName;
  bool operator==(const RegistryNote&) const = default;
};

struct RegistrySnapshot {
  std::string Timestamp;
  int64_t FileCount = 0;
  int64_t TotalSize = 0;
  bool operator==(const RegistrySnapshot&) const = default;
};

struct RegistrySettings {
  std::string Schedule;
  std::string ScheduleConfig;
  std::string Retention;
  std::string RetentionCustom;
  std::vector<std::string> Excludes;
  bool EnableAI = false;
  std::string WatchMode;
  bool operator==(const RegistrySettings&) const = default;
};

struct SourceRegistry {
  int64_t SchemaVersion = 0;
  std::string CloudID;
  std::string Name;
  std::string Path;
  std::string DeviceID;
  std::string Hostname;
  std::string OS;
  std::vector<RegistryPin> Pins;
  std::vector<RegistryNote> Notes;
  std::vector<RegistrySnapshot> Snapshots;
  std::optional<RegistrySettings> Settings;
  std::string LastSnapshot;
  int64_t SnapshotCount = 0;
  std::string CreatedAt;
  bool operator==(const SourceRegistry&) const = default;
};

struct SourceRegistryLoadFailure {
  std::string CloudID;
  std::string Path;
  base::Error Err{""};
  std::string String() const;
};

// The error of a listing with damaged registries; found with
// base::As<SourceRegistryLoadError> on the returned error.
struct SourceRegistryLoadError {
  std::vector<SourceRegistryLoadFailure> Failures;
  std::string Error() const;
};

// Sets SchemaVersion 0 to 1 on reg, then "QZR1" | digest | zstd(JSON).
base::Result<base::Bytes> EncodeSourceRegistry(SourceRegistry& reg);
base::Result<SourceRegistry> DecodeSourceRegistry(base::ByteView data);

base::Status SaveSourceRegistry(const std::string& metaDir, SourceRegistry& reg);
base::Result<SourceRegistry> LoadSourceRegistry(const std::string& metaDir, const std::string& cloudID);

// The good registries, plus an error carrying SourceRegistryLoadError when
// some failed to load (both are returned then).
struct SourceRegistryList {
  std::vector<SourceRegistry> registries;
  std::optional<base::Error> err;
};
SourceRegistryList ListSourceRegistries(const std::string& metaDir);

base::Status DeleteSourceRegistry(const std::string& metaDir, const std::string& cloudID);

// <meta>/manifests/_sources/<cloudID>.json.zst
std::string SourceRegistryPath(const std::string& metaDir, const std::string& cloudID);

}  // namespace ombrel::simple
