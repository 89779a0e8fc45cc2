// Merging the files of a staging folder into the scan of a source tree.
#include "ombrel-core/simple/overlay.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>

namespace ombrel::simple {

namespace {

// The pushed folders join the scanned ones, in walk order.
void mergeDirs(std::vector<std::string>& into, const std::vector<std::string>& from) {
  // The set's views point into the strings of into, so new folders are gathered in added and into
  // grows only after the last look-up; growing it inside the loop could leave the views dangling.
  std::set<std::string_view> have(into.begin(), into.end());
  std::vector<std::string> added;
  for (const auto& d : from) {
    if (!have.count(d)) added.push_back(d);
  }
  if (added.empty()) return;
  into.insert(into.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  // With into {"a"} and from {"a", "a/b"}, only "a/b" was appended, and the sort puts it in its
  // place.
  std::stable_sort(into.begin(), into.end(), walkOrderLess);
}

}  // namespace

base::Status layOverlay(const base::Context& ctx, const std::string& overlayDir, const ScanLogContext& slog,
                        ScanResult& scan) {
  const std::string files = (std::filesystem::path(overlayDir) / "files").string();
  std::error_code ec;
  // The error code overload does not throw: a path that cannot be examined counts as no folder.
  if (!std::filesystem::is_directory(files, ec)) return base::OkStatus();
  auto pushed = scanSourceTree(ctx, files, ExcludeRules{}, slog);
  // Nothing has been merged yet, so a failed scan leaves the caller's result as it was.
  if (!pushed.ok()) return pushed.error();
  scan.files.Merge(pushed->files);
  mergeDirs(scan.dirs, pushed->dirs);
  scan.scanErrors += pushed->scanErrors;
  scan.errorPaths.insert(scan.errorPaths.end(), pushed->errorPaths.begin(), pushed->errorPaths.end());
  // Only the sample is cut, from its end, so the tree's own paths stay first; scanErrors keeps the
  // full count.
  if (scan.errorPaths.size() > kScanErrorSampleLimit) scan.errorPaths.resize(kScanErrorSampleLimit);
  scan.failedFiles.insert(scan.failedFiles.end(), pushed->failedFiles.begin(), pushed->failedFiles.end());
  return base::OkStatus();
}

}  // namespace ombrel::simple
