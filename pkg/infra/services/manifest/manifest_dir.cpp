// Listing a source's manifest folder.
#include "pkg/infra/services/manifest/manifest_dir.h"

#include <algorithm>
#include <filesystem>

namespace tarnel::services {

namespace fs = std::filesystem;

// Lists a folder's direct entries by ascending name and tells manifest names by suffix. A missing
// folder gets its own error kind, apart from other failures.
base::Result<std::vector<ManifestDirEntry>> readManifestDir(const std::string& dir) {
  std::vector<ManifestDirEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      return base::Error::OfKind(ErrManifestDirMissing, "open " + dir + ": no such file or directory");
    }
    return base::Error("open " + dir + ": " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Error("readdirent " + dir + ": " + ec.message());
    std::error_code dec;
    // An entry whose type can't be read is listed as no folder; dec keeps that failure out of ec.
    out.push_back({it->path().filename().string(), it->path().string(), it->is_directory(dec)});
  }
  // A failed increment leaves the end iterator, so the loop stops without another pass and the
  // error is seen here.
  if (ec) return base::Error("readdirent " + dir + ": " + ec.message());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

bool isManifestFileName(std::string_view name) {
  auto ends = [&](std::string_view suf) {
    return name.size() >= suf.size() && name.substr(name.size() - suf.size()) == suf;
  };
  return ends(".json") || ends(".json.zst");
}

}  // namespace tarnel::services
