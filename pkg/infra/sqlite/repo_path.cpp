// Normal form of repository paths.
#include "pkg/infra/sqlite/repo_path.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "pkg/domain/pathutil/pathutil.h"
#include "pkg/domain/repository/repository.h"

namespace tarnel::sqlite {

std::string normalizeRepoPath(std::string_view path) {
  // Must come first: a remote path does not begin with a slash and would otherwise be joined to
  // the working directory.
  if (repository::IsRemoteRepoPath(path)) return std::string(path);
  std::string abs(path);
  if (abs.empty() || abs.front() != '/') {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) != nullptr) abs = std::string(buf) + "/" + abs;
  }
  return pathutil::Clean(abs);
}

std::vector<std::string> dedupRepoPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    // Normal forms are compared, so in /srv the inputs "repo" and "/srv/repo" yield one entry.
    std::string n = normalizeRepoPath(p);
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace tarnel::sqlite
