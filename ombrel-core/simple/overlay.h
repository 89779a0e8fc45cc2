// Pushed files laid over a scanned source tree: the files below an overlay
// folder take the place of the scanned entries with the same relative path,
// or are added where the tree has none. Deletions are not expressed here:
// a file removed by the pusher but still in the source folder stays.
#pragma once

#include <string>

#include "ombrel-core/simple/scan.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace ombrel::simple {

// Scans `<overlayDir>/files` (no exclusions: what was pushed is backed up)
// and merges it into `scan`, keeping the scan's depth-first byte order. A
// missing files folder adds nothing. Its scan errors and unrecordable
// names count with the tree's.
base::Status layOverlay(const base::Context& ctx, const std::string& overlayDir, const ScanLogContext& slog,
                        ScanResult& scan);

}  // namespace ombrel::simple
