// The manifest folder of one source in a local repository, as restore and
// verification read it: entries in ascending order of name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tarnel::services {

inline const base::ErrorKind ErrManifestDirMissing{"manifest folder does not exist"};

struct ManifestDirEntry {
  std::string name;
  std::string path;
  bool dir = false;
};

// The folder's entries sorted by name. A folder that does not exist fails
// with an error of kind ErrManifestDirMissing; other failures carry the
// system's text ("open <dir>: ...").
base::Result<std::vector<ManifestDirEntry>> readManifestDir(const std::string& dir);

// Names ending in ".json" or ".json.zst".
bool isManifestFileName(std::string_view name);

}  // namespace tarnel::services
