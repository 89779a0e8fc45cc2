// Repository layout (see layout.h).
#include "ombrel-core/simple/layout.h"

#include "ombrel-core/fsutil/os_error.h"

namespace ombrel::simple {

namespace {

using fsutil::Join;

// The slash is added even when b is empty, which is how the folder prefixes get their ending: "qz"
// and "" give "qz/".
std::string Key(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

// substr clamps the count, so a key shorter than two characters is its own shard. The result
// points into the caller's text and must not outlive it.
std::string_view Shard(std::string_view key) { return key.substr(0, 2); }

std::string BlobFileName(std::string_view key) {
  std::string out(key);
  out += kBlobFileExt;
  return out;
}

}  // namespace

std::string MetaDir(std::string_view root) { return Join(root, kMetaDirName); }
std::string ManifestsDir(std::string_view root) { return Join(MetaDir(root), kManifestsDirName); }
std::string ConfigPath(std::string_view root) { return Join(MetaDir(root), kConfigFileName); }
std::string KeyFilePath(std::string_view root) { return Join(MetaDir(root), kKeyFileName); }
std::string RepoInfoPath(std::string_view root) { return Join(MetaDir(root), kRepoInfoFileName); }
std::string MaintenanceLockPath(std::string_view root) { return Join(MetaDir(root), kMaintenanceLockFileName); }
std::string BlobDir(std::string_view root) { return Join(root, kBlobDirName); }
std::string BlobShardDir(std::string_view root, std::string_view key) { return Join(BlobDir(root), Shard(key)); }
std::string BlobPath(std::string_view root, std::string_view key) {
  return Join(BlobShardDir(root, key), BlobFileName(key));
}

// Works on the text alone and never asks the file system. Stripping stops at one character, so "/"
// stays "/".
std::string RepoRootOfMetaDir(std::string_view metaDir) {
  while (metaDir.size() > 1 && metaDir.back() == '/') metaDir.remove_suffix(1);
  const size_t slash = metaDir.rfind('/');
  // Without a slash the whole text is the name, so a bare ".tarnel-backup" passes and its root is
  // ".".
  const std::string_view name = slash == std::string_view::npos ? metaDir : metaDir.substr(slash + 1);
  if (name != kMetaDirName) return "";
  return fsutil::Dir(metaDir);
}

// A cloud id may hold a slash: "dev-1/7" gives a folder within a folder.
std::string ManifestDirIn(std::string_view metaDir, std::string_view cloudID) {
  return Join(Join(metaDir, kManifestsDirName), cloudID);
}
std::string SourceRegistryDirIn(std::string_view metaDir) {
  return Join(Join(metaDir, kManifestsDirName), kSourcesDirName);
}

std::string MetaKeyPrefix() { return Key(kMetaDirName, ""); }
std::string ManifestsKeyPrefix() { return Key(Key(kMetaDirName, kManifestsDirName), ""); }
std::string TrashKeyPrefix() { return Key(Key(kMetaDirName, kTrashDirName), ""); }
// The prefix already ends in a slash, so the id is appended directly; Key would double it. The
// closing slash keeps the prefix of "42" from also matching "420".
std::string ManifestDirKey(std::string_view cloudID) { return Key(ManifestsKeyPrefix() + std::string(cloudID), ""); }
std::string SourceRegistryDirKey() { return ManifestDirKey(kSourcesDirName); }
std::string ConfigKey() { return Key(kMetaDirName, kConfigFileName); }
std::string KeyFileKey() { return Key(kMetaDirName, kKeyFileName); }
std::string RepoInfoKey() { return Key(kMetaDirName, kRepoInfoFileName); }
std::string BlobKeyPrefix() { return Key(kBlobDirName, ""); }
std::string BlobShardKey(std::string_view shard) { return Key(BlobKeyPrefix() + std::string(shard), ""); }
// The file name keeps the whole key, shard characters included: "0fee" gives "qz/0f/0fee.qz".
std::string BlobKey(std::string_view key) { return BlobShardKey(Shard(key)) + BlobFileName(key); }

}  // namespace ombrel::simple
