// The restore-destination check, with POSIX path rules.
#include "pkg/domain/restore/restore.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "pkg/domain/pathutil/pathutil.h"

namespace tarnel::restore {

namespace {

bool InSystemDirectory(std::string_view path) {
  for (std::string_view dir : systemDirectories) {
    if (dir.front() != '/') continue;  // drive-letter entries never match a POSIX path
    if (path == dir) return true;
    if (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/') return true;
  }
  return false;
}

// The resolved form of a clean absolute path: links in its deepest existing
// ancestor are resolved and the missing rest is appended.
std::string Resolved(const std::string& path) {
  std::string ancestor = path;
  std::string rest;
  while (true) {
    char buf[PATH_MAX];
    if (realpath(ancestor.c_str(), buf) != nullptr) {
      std::string out(buf);
      if (!rest.empty()) out = out == "/" ? "/" + rest : out + "/" + rest;
      return out;
    }
    if (ancestor == "/") return path;
    size_t slash = ancestor.rfind('/');
    std::string name = ancestor.substr(slash + 1);
    rest = rest.empty() ? name : name + "/" + rest;
    ancestor = slash == 0 ? "/" : ancestor.substr(0, slash);
  }
}

}  // namespace

base::Status ValidateRestoreDestPath(const std::string& dest) {
  if (pathutil::Clean(dest) != dest) {
    return base::Error("dest_path must be a clean absolute path (no . or .. components)");
  }
  if (dest.empty() || dest.front() != '/') return base::Error("dest_path must be an absolute path");
  if (InSystemDirectory(dest) || InSystemDirectory(Resolved(dest))) {
    return base::Error("dest_path cannot be inside a system directory");
  }
  struct stat st;
  if (lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return base::Error("dest_path cannot be a symlink");
  return base::Status();
}

}  // namespace tarnel::restore
