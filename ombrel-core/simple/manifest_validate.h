// Name rules used by the manifest structure check; exposed for the readers
// of other subsystems that build paths from manifest names.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace ombrel::simple {

class Manifest;

// "" is the root; otherwise a "/"-separated relative path without empty or
// dot segments and without a zero byte. "\" and ":" are name characters.
base::Status validateManifestDirKey(std::string_view key);
// One segment: not empty, no "/", not "." or "..", no zero byte.
base::Status validateManifestEntryName(std::string_view name);
// m->ValidateStructure(), or "manifest is nil" for no manifest.
base::Status ValidateStructure(const Manifest* m);

}  // namespace ombrel::simple
