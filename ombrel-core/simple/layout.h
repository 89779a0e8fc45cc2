// Repository layout: the one place that names the folders, files and object
// keys of a repository.
//
// A repository holds two areas: the metadata folder ".tarnel-backup"
// (config.json, repo.key, REPO.json, maintenance.lock, manifests/<cloud id>/,
// manifests/_sources/) and the blob folder "qz", sharded by the first two
// characters of each blob key (qz/<ab>/<key>.qz).
//
// The layout comes in two forms:
// - local paths under a repository root (MetaDir, ConfigPath, BlobPath...)
//   or under a metadata folder (ManifestDirIn, SourceRegistryDirIn): a
//   metadata folder is either <root>/.tarnel-backup or a local copy of a
//   remote repository's metadata kept elsewhere, laid out alike;
// - repository-relative object keys ("/"-separated, no leading "/"), which
//   remote stores place below their own prefix (ConfigKey, ManifestDirKey,
//   BlobKey...).
// Local paths are joined with fsutil::Join: one "/" between the parts,
// whatever trailing "/" the root carries.
//
// Everything here is pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ombrel::simple {

inline constexpr std::string_view kMetaDirName = ".tarnel-backup";
inline constexpr std::string_view kBlobDirName = "qz";
inline constexpr std::string_view kBlobFileExt = ".qz";
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kKeyFileName = "repo.key";
inline constexpr std::string_view kRepoInfoFileName = "REPO.json";
inline constexpr std::string_view kMaintenanceLockFileName = "maintenance.lock";
inline constexpr std::string_view kManifestsDirName = "manifests";
inline constexpr std::string_view kTrashDirName = "trash";
// The folder of source registries beside the manifest folders of the cloud
// ids; it is never a cloud id's manifest folder.
inline constexpr std::string_view kSourcesDirName = "_sources";
// The ignore file of a source folder, whose lines are exclude patterns.
inline constexpr std::string_view kIgnoreFileName = ".tarnel-backupignore";
// The suffix of a file being restored, in the folder of its final name;
// backups never pick such a file up.
inline constexpr std::string_view kRestoreTempSuffix = ".tarnel-backup-restore-tmp";

// --- Local paths under a repository root ---

// <root>/.tarnel-backup
std::string MetaDir(std::string_view root);
// <root>/.tarnel-backup/manifests
std::string ManifestsDir(std::string_view root);
// <root>/.tarnel-backup/config.json
std::string ConfigPath(std::string_view root);
// <root>/.tarnel-backup/repo.key
std::string KeyFilePath(std::string_view root);
// <root>/.tarnel-backup/REPO.json
std::string RepoInfoPath(std::string_view root);
// <root>/.tarnel-backup/maintenance.lock
std::string MaintenanceLockPath(std::string_view root);
// <root>/qz
std::string BlobDir(std::string_view root);
// <root>/qz/<first two characters of key>; the key is not checked.
std::string BlobShardDir(std::string_view root, std::string_view key);
// <root>/qz/<ab>/<key>.qz; the key is not checked.
std::string BlobPath(std::string_view root, std::string_view key);

// The repository whose metadata folder is metaDir (its parent, trailing "/"
// ignored), or "" when the last element of metaDir is not ".tarnel-backup".
std::string RepoRootOfMetaDir(std::string_view metaDir);

// --- Local paths under a metadata folder ---

// <metaDir>/manifests/<cloudID>: the manifests of one cloud id. The cloud id
// is not checked (callers that take it from outside validate it first).
std::string ManifestDirIn(std::string_view metaDir, std::string_view cloudID);
// <metaDir>/manifests/_sources: the source registries.
std::string SourceRegistryDirIn(std::string_view metaDir);

// --- Repository-relative object keys ---

// ".tarnel-backup/"
std::string MetaKeyPrefix();
// ".tarnel-backup/manifests/"
std::string ManifestsKeyPrefix();
// ".tarnel-backup/trash/": trashed manifests, one folder per cloud id.
std::string TrashKeyPrefix();
// ".tarnel-backup/manifests/<cloudID>/" (the cloud id unchanged).
std::string ManifestDirKey(std::string_view cloudID);
// ".tarnel-backup/manifests/_sources/"
std::string SourceRegistryDirKey();
// ".tarnel-backup/config.json"
std::string ConfigKey();
// ".tarnel-backup/repo.key"
std::string KeyFileKey();
// ".tarnel-backup/REPO.json"
std::string RepoInfoKey();
// "qz/"
std::string BlobKeyPrefix();
// "qz/<shard>/": the keys of one shard, shard being two characters.
std::string BlobShardKey(std::string_view shard);
// "qz/<ab>/<key>.qz"; the key is not checked.
std::string BlobKey(std::string_view key);

}  // namespace ombrel::simple
