// Name rules used by the manifest structure check; exposed for the readers
// of other subsystems that build paths from manifest names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ombrel-core/simple/manifest.h"
#include "pkg/base/error.h"

namespace ombrel::simple {

// "" is the root; otherwise a "/"-separated relative path without empty or
// dot segments and without a zero byte. "\" and ":" are name characters.
base::Status validateManifestDirKey(std::string_view key);
// One segment: not empty, no "/", not "." or "..", no zero byte.
base::Status validateManifestEntryName(std::string_view name);
// m->ValidateStructure(), or "manifest is nil" for no manifest.
base::Status ValidateStructure(const Manifest* m);

// The structure check of a manifest, folder by folder (for forms that
// never hold every folder's records at once): Folder for each folder in key
// order, then Finish, which compares the counts with the statistics.
class StructureCheck {
 public:
  explicit StructureCheck(const ManifestStats& stats) : stats_(stats) {}
  // has_dir tells whether the manifest has a folder with that key.
  base::Status Folder(const std::string& key, const std::optional<Dir>& dir,
                      const std::function<bool(const std::string&)>& has_dir);
  base::Status Finish() const;

 private:
  ManifestStats stats_;
  int64_t count_ = 0;
  int64_t total_ = 0;
};

}  // namespace ombrel::simple
