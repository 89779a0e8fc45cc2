// Files opened beneath a folder: no element of the relative path may lead
// out of it, through ".." or through a symbolic link. Uses openat2 with
// RESOLVE_BENEATH where the kernel has it; where it is missing (ENOSYS) or
// refused by a system-call filter (EPERM) every element is opened with
// O_NOFOLLOW, which refuses links altogether.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace platform {

// The path would leave its folder (or names no file at all).
inline const base::ErrorKind ErrPathEscapes{"invalid path"};

// The elements of a relative path with "/" or "\" separators, "." and
// empty elements dropped. ErrPathEscapes for an absolute path, a "..", a
// NUL, or nothing left.
base::Result<std::vector<std::string>> SplitRelativePath(std::string_view rel);

// Opens the file at `elems` beneath the folder `root` with `flags` (and
// `mode` when it creates). The descriptor is the caller's. ErrPathEscapes
// when resolving would leave root.
base::Result<int> OpenBeneath(const std::string& root, const std::vector<std::string>& elems, int flags,
                              mode_t mode = 0);

// Makes OpenBeneath take the element-by-element walk without trying
// openat2, as on a kernel or behind a system-call filter without it
// (process-wide; tests set it to run the walk).
void ForceBeneathWalk(bool on);

// Creates the folders `elems` beneath root with `mode` where missing and
// returns a descriptor of the last (root itself for no elements).
base::Result<int> MkdirAllBeneath(const std::string& root, const std::vector<std::string>& elems, mode_t mode);

}  // namespace platform
