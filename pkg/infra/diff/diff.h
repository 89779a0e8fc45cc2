// Applying a patch in unified-diff form to a text.
//
// ApplyPatch refuses a patch whose context or deleted lines do not match the
// text, so a patch made against another version of a file is never applied
// half-way. It follows what `diff -u` writes: file header lines ("--- ",
// "+++ ") are recognised only between hunks (inside a hunk such a line is a
// deleted "-- " or added "++ " line), and the "\ No newline at end of file"
// marker decides whether the result ends with a line feed. Without a marker
// the result ends with a line feed exactly when its last line had one.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnel::diff {

base::Result<std::string> ApplyPatch(std::string_view base, std::string_view patch);

}  // namespace tarnel::diff
