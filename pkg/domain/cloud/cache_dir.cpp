/*
 * Builds the local folder names for cached cloud data and deletes the index files inside them.
 * Both path functions take the backend id from the repository path and share one helper, which
 * keeps a repository's folder inside its backend's. Invalidation starts from that backend folder
 * and looks exactly one level down.
 */
#include "pkg/domain/cloud/cache_dir.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::cloud {

namespace fs = std::filesystem;

namespace {

std::string backendFolder(const std::string& dataDir, int64_t id) {
  return dataDir + "/cache/qz/cloud_" + std::to_string(id);
}

// Deletes folder/index.json when it is there; logs the outcome only then.
// Answers whether it removed one.
bool removeIndex(const fs::path& folder) {
  const fs::path index = folder / "index.json";
  std::error_code ec;
  // Does not follow links, so a link named index.json is itself what gets removed, even when its
  // target is gone.
  const auto st = fs::symlink_status(index, ec);
  if (ec || !fs::exists(st)) return false;
  if (!fs::remove(index, ec) || ec) {
    base::Log().Warn("failed to invalidate cloud cache index",
                     {{"path", index.string()}, {"error", ec ? ec.message() : std::string("not removed")}});
    return false;
  }
  base::Log().Info("invalidated cloud cache index", {{"path", index.string()}});
  return true;
}

}  // namespace

std::string BackendCacheDir(const std::string& dataDir, const std::string& repoPath) {
  if (dataDir.empty()) return "";
  const int64_t id = repository::ParseCloudPath(repoPath).BackendID;
  if (id <= 0) return "";
  return backendFolder(dataDir, id);
}

std::string RepoCacheDir(const std::string& dataDir, const std::string& repoPath) {
  if (dataDir.empty()) return "";
  // Paths without a positive id share cloud_0; the hash still separates them.
  const int64_t id = std::max<int64_t>(repository::ParseCloudPath(repoPath).BackendID, 0);
  return backendFolder(dataDir, id) + "/repo-" + base::Sha256Hex(repoPath).substr(0, 16);
}

int InvalidateCloudCache(const std::string& backendDir) {
  if (backendDir.empty()) return 0;
  const fs::path root(backendDir);
  int removed = removeIndex(root) ? 1 : 0;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  // A backend that has cached nothing yet has no folder, which is no failure.
  if (ec) return removed;
  std::vector<fs::path> repos;
  for (const auto& entry : it) {
    std::error_code dec;
    // is_directory follows links, so the second test is what keeps linked folders out.
    if (!entry.is_directory(dec) || entry.is_symlink(dec)) continue;
    if (entry.path().filename().string().rfind("repo-", 0) == 0) repos.push_back(entry.path());
  }
  for (const auto& r : repos) removed += removeIndex(r) ? 1 : 0;
  return removed;
}

}  // namespace tarnel::cloud
