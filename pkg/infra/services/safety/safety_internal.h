// What the anomaly guard and the restore drills share: the lookup of one
// snapshot's manifest in a manifest folder, and a source's repository paths.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ombrel-core/simple/manifest.h"
#include "pkg/base/context.h"
#include "pkg/domain/source/source.h"

namespace tarnel::safety {

// The first manifest file of the folder (ascending names) whose name begins
// with the snapshot's Unix seconds and "_", ends in ".json" or ".json.zst"
// and loads; nullptr when there is none or the folder cannot be read.
std::shared_ptr<ombrel::simple::Manifest> loadManifestForSnapshot(const std::string& dir, int64_t snapshot_time);

// The source's repository paths in its order: those the record carries,
// else the store's; empty when neither has any.
std::vector<std::string> sourceRepoPaths(source::SourceRepo& repo, const base::Context& ctx, const source::Source& src);

}  // namespace tarnel::safety
