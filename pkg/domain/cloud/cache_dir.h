// The local cache folders of cloud repositories, the one place their paths
// are made.
//
//   <data>/cache/qz/cloud_<id>                     a backend's folder: its own
//                                                  folder_cache.json
//   <data>/cache/qz/cloud_<id>/repo-<16 hex>       one repository's folder: its
//                                                  index.json and blob cache
//
// <16 hex> is the start of the SHA-256 of the repository path exactly as the
// source's repository list holds it, so two repositories on one backend
// never share a blob index. Pure functions of their arguments except
// InvalidateCloudCache, which touches the file system.
#pragma once

#include <string>

namespace tarnel::cloud {

// The backend's folder of a "cloud://<id>/..." path; empty without a data
// directory or a backend id above 0.
std::string BackendCacheDir(const std::string& dataDir, const std::string& repoPath);

// The repository's folder below its backend's folder; a path without a
// backend id (a peer repository) lies below "cloud_0". Empty without a data
// directory.
std::string RepoCacheDir(const std::string& dataDir, const std::string& repoPath);

// Removes index.json from a backend's folder and from every "repo-*" folder
// below it, so that the next run of every repository on the backend starts
// from the backend's real content. The blob caches stay. An empty path, or a
// folder without any index, does nothing and logs nothing; each removal is
// logged ("invalidated cloud cache index", or a warning "failed to
// invalidate cloud cache index" with the error). Answers how many indexes
// it removed.
int InvalidateCloudCache(const std::string& backendDir);

}  // namespace tarnel::cloud
