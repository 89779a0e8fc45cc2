// File-system helpers.
#include "pkg/platform/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/format.h"

namespace platform {

base::Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return base::OkStatus();
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" gives "/a", then "/a/b" once find
    // returns npos.
    pos = path.find('/', pos + 1);
    std::string cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Errorf("mkdir %s: %s", cur, std::strerror(errno));
    }
  }
  // mkdir reports EEXIST for a plain file too, so the end of the path is checked here; stat
  // follows links, so a link to a folder passes.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Errorf("mkdir %s: not a directory", path);
  return base::OkStatus();
}

}  // namespace platform
