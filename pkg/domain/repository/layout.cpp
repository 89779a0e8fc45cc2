// Repository paths (see layout.h).
#include "pkg/domain/repository/layout.h"

#include "ombrel-core/simple/layout.h"

namespace tarnel::repository {

namespace {

// Matched as exact prefixes, and no entry is a prefix of another, so their order does not change
// the answer. A scheme that is not listed counts as local, and normalizeRepoPath would then join
// its paths to the working directory and clean them.
constexpr std::string_view kRemoteSchemes[] = {kCloudScheme, "s3://", "webdav://", "sftp://", kPeerScheme};
constexpr std::string_view kDataDirName = ".tarnel-backup";

}  // namespace

bool IsCloudPath(std::string_view path) { return path.starts_with(kCloudScheme); }
bool IsPeerPath(std::string_view path) { return path.starts_with(kPeerScheme); }

bool IsRemotePath(std::string_view path) {
  for (std::string_view scheme : kRemoteSchemes) {
    if (path.starts_with(scheme)) return true;
  }
  return false;
}

std::string CloudManifestsDir(std::string_view dataDir) { return std::string(dataDir) + "/cloud-manifests"; }

std::string CloudManifestCopyDir(std::string_view dataDir, std::string_view cloudID) {
  return CloudManifestsDir(dataDir) + "/" + std::string(cloudID);
}

std::string SourceRegistryDir(std::string_view dataDir, std::string_view repoPath, std::string_view cloudID) {
  if (IsRemotePath(repoPath)) return CloudManifestCopyDir(dataDir, cloudID);
  return ombrel::simple::MetaDir(repoPath);
}

std::string DefaultDataDir(std::string_view home) { return std::string(home) + "/" + std::string(kDataDirName); }

}  // namespace tarnel::repository
