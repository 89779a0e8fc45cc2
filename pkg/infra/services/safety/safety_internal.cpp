// The manifest lookup and repository paths shared by the guard and drills.
#include "pkg/infra/services/safety/safety_internal.h"

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"

namespace tarnel::safety {

namespace {
// Finds one snapshot's manifest by file name, and takes a source's repository paths from its
// record before asking the store. Errors end here: callers see only nullptr or an empty list.
bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

std::shared_ptr<ombrel::simple::Manifest> loadManifestForSnapshot(const std::string& dir, int64_t snapshot_time) {
  // Snapshot times are microseconds while names carry whole seconds: 1700000000123456 gives
  // "1700000000_". The underscore keeps a longer number with the same leading digits from
  // matching.
  const std::string prefix = base::Format("%d_", snapshot_time / 1000000);
  auto entries = ombrel::simple::ReadDirSorted(dir);
  if (!entries.ok()) return nullptr;
  for (const auto& e : *entries) {
    if (e.isDir || e.name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!endsWith(e.name, ".json") && !endsWith(e.name, ".json.zst")) continue;
    auto m = ombrel::simple::LoadManifest(ombrel::fsutil::Join(dir, e.name));
    // A match that fails to load is passed over, so a later one can still answer.
    if (m.ok()) return *m;
  }
  return nullptr;
}

std::vector<std::string> sourceRepoPaths(source::SourceRepo& repo, const base::Context& ctx,
                                         const source::Source& src) {
  if (!src.RepoPaths.empty()) return src.RepoPaths;
  auto paths = repo.GetRepoPaths(ctx, src.ID);
  return paths.ok() ? *paths : std::vector<std::string>{};
}

}  // namespace tarnel::safety
