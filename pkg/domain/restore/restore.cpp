// The restore-destination check, with POSIX path rules.
#include "pkg/domain/restore/restore.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "pkg/domain/pathutil/pathutil.h"

namespace tarnel::restore {

namespace {

bool InListedFolder(std::string_view path) {
  for (std::string_view dir : systemDirectories) {
    if (dir.front() != '/') continue;  // drive-letter entries never match a POSIX path
    if (pathutil::pathContains(dir, path)) return true;
  }
  return false;
}

// realpath, or "" when it fails.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

// Whether path is the server user's home folder or below it, as the home
// folder is written in $HOME or as it resolves.
bool InHome(const std::string& path) {
  const char* env = getenv("HOME");
  if (env == nullptr) return false;
  const std::string home = pathutil::Clean(env);
  // An unset, relative or root home would exempt nothing sensible.
  if (home.empty() || home.front() != '/' || home == "/") return false;
  if (pathutil::pathContains(home, path)) return true;
  const std::string real = RealPath(home);
  return !real.empty() && real != "/" && pathutil::pathContains(real, path);
}

bool Blocked(const std::string& path) { return InListedFolder(path) && !InHome(path); }

}  // namespace

std::string ResolveDeepestAncestor(const std::string& path) {
  std::string ancestor = path;
  std::string rest;
  while (true) {
    if (std::string real = RealPath(ancestor); !real.empty()) {
      if (!rest.empty()) real = real == "/" ? "/" + rest : real + "/" + rest;
      return real;
    }
    if (ancestor == "/" || ancestor.empty() || ancestor.front() != '/') return path;
    size_t slash = ancestor.rfind('/');
    std::string name = ancestor.substr(slash + 1);
    rest = rest.empty() ? name : name + "/" + rest;
    ancestor = slash == 0 ? "/" : ancestor.substr(0, slash);
  }
}

bool InsideFolder(const std::string& folder, const std::string& path) {
  if (folder.empty() || folder.front() != '/' || path.empty() || path.front() != '/') return false;
  const std::string f = pathutil::Clean(folder);
  const std::string p = pathutil::Clean(path);
  return pathutil::pathContains(f, p) || pathutil::pathContains(ResolveDeepestAncestor(f), ResolveDeepestAncestor(p));
}

bool InSystemDirectory(const std::string& path) { return Blocked(path) || Blocked(ResolveDeepestAncestor(path)); }

base::Status ValidateRestoreDestPath(const std::string& dest) {
  if (pathutil::Clean(dest) != dest) {
    return base::Error("dest_path must be a clean absolute path (no . or .. components)");
  }
  if (dest.empty() || dest.front() != '/') return base::Error("dest_path must be an absolute path");
  if (InSystemDirectory(dest)) {
    return base::Error("dest_path cannot be inside a system directory");
  }
  struct stat st;
  if (lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return base::Error("dest_path cannot be a symlink");
  return base::Status();
}

}  // namespace tarnel::restore
