// Repository paths as the server sees them: which paths are remote, where
// the server keeps the local copies of remote repositories' metadata, where
// a source's registry of a repository lives, and the server's default data
// folder. What lies inside a repository is ombrel-core/simple/layout.h's.
//
// A repository path is a local folder or a remote one written with its
// scheme: "cloud://<backendID>[/<folder>]", "peer://<peerID>/<repoID>", and
// the older "s3://", "webdav://" and "sftp://" paths kept as written. The
// schemes are compared exactly (case-sensitive prefixes).
//
// Everything here is pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnel::repository {

inline constexpr std::string_view kCloudScheme = "cloud://";
inline constexpr std::string_view kPeerScheme = "peer://";

// True for paths that begin with "cloud://".
bool IsCloudPath(std::string_view path);
// True for paths that begin with "peer://".
bool IsPeerPath(std::string_view path);
// True for the remote repository paths: "cloud://", "s3://", "webdav://",
// "sftp://" and "peer://". Every other path is a local folder.
bool IsRemotePath(std::string_view path);

// <dataDir>/cloud-manifests: the folder of the local copies of remote
// repositories' metadata, one metadata folder per cloud id.
std::string CloudManifestsDir(std::string_view dataDir);
// <dataDir>/cloud-manifests/<cloudID>: the local metadata folder of one
// cloud id (its manifests under manifests/<cloudID>, its registry under
// manifests/_sources). The cloud id is not checked.
std::string CloudManifestCopyDir(std::string_view dataDir, std::string_view cloudID);

// The metadata folder that holds a source's registry for one repository
// path of the source: for every remote path (peer ones included) the local
// copy CloudManifestCopyDir(dataDir, cloudID), shared by all remote
// repositories of the source; for a local folder its own
// <repoPath>/.tarnel-backup. The registry file itself is
// <folder>/manifests/_sources/<cloudID>.json.zst.
std::string SourceRegistryDir(std::string_view dataDir, std::string_view repoPath, std::string_view cloudID);

// The server's data folder when none is configured: <home>/.tarnel-backup.
std::string DefaultDataDir(std::string_view home);

}  // namespace tarnel::repository
