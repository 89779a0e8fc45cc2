// Name rules used by the manifest structure check; exposed for the readers
// of other subsystems that build paths from manifest names.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/base/error.h"

namespace ombrel::simple {

class Manifest;
struct FileEntry;

// "" is the root; otherwise a "/"-separated relative path without empty or
// dot segments and without a zero byte. "\" and ":" are name characters.
base::Status validateManifestDirKey(std::string_view key);
// One segment: not empty, no "/", not "." or "..", no zero byte.
base::Status validateManifestEntryName(std::string_view name);
// One folder's checks of Manifest::ValidateStructure, with its messages:
// the key, each file's name (valid, once in the folder), size and chunk
// sizes (not negative, summing to the size of a restorable file). count and
// total grow by the folder's files and sizes; statsTotal is the total the
// manifest declares, for the message of a total that overflows.
base::Status validateManifestFolder(std::string_view key, std::span<const FileEntry> files, int64_t statsTotal,
                                    int64_t& count, int64_t& total);
// m->ValidateStructure(), or "manifest is nil" for no manifest.
base::Status ValidateStructure(const Manifest* m);

}  // namespace ombrel::simple
