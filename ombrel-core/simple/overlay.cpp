// Merging the files of a staging folder into the scan of a source tree.
#include "ombrel-core/simple/overlay.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string_view>

namespace ombrel::simple {

namespace {

// Depth first, names in byte order: compares element by element, so
// "a/b" sorts before "a.txt" as the walk visits it.
bool walkOrder(const scanEntry& x, const scanEntry& y) {
  std::string_view a = x.relPath, b = y.relPath;
  for (;;) {
    size_t ea = a.find('/'), eb = b.find('/');
    std::string_view ha = a.substr(0, ea), hb = b.substr(0, eb);
    if (ha != hb) return ha < hb;
    if (ea == std::string_view::npos || eb == std::string_view::npos) return ea == std::string_view::npos && eb != ea;
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

void mergeInto(std::vector<scanEntry>& into, std::vector<scanEntry>& from) {
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < into.size(); ++i) at[into[i].relPath] = i;
  bool added = false;
  for (auto& e : from) {
    auto it = at.find(e.relPath);
    if (it != at.end()) {
      into[it->second] = std::move(e);
    } else {
      into.push_back(std::move(e));
      added = true;
    }
  }
  if (added) std::stable_sort(into.begin(), into.end(), walkOrder);
}

}  // namespace

base::Status layOverlay(const base::Context& ctx, const std::string& overlayDir, const ScanLogContext& slog,
                        ScanResult& scan) {
  const std::string files = (std::filesystem::path(overlayDir) / "files").string();
  std::error_code ec;
  if (!std::filesystem::is_directory(files, ec)) return base::OkStatus();
  auto pushed = scanSourceTree(ctx, files, ExcludeRules{}, slog);
  if (!pushed.ok()) return pushed.error();
  mergeInto(scan.files, pushed->files);
  mergeInto(scan.dirs, pushed->dirs);
  scan.scanErrors += pushed->scanErrors;
  scan.errorPaths.insert(scan.errorPaths.end(), pushed->errorPaths.begin(), pushed->errorPaths.end());
  if (scan.errorPaths.size() > kScanErrorSampleLimit) scan.errorPaths.resize(kScanErrorSampleLimit);
  scan.failedFiles.insert(scan.failedFiles.end(), pushed->failedFiles.begin(), pushed->failedFiles.end());
  return base::OkStatus();
}

}  // namespace ombrel::simple
