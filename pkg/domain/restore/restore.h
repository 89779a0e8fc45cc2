// Restore destinations: the folders a restore must never write into and the
// check of a requested destination.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarnel::restore {

inline constexpr std::array<std::string_view, 19> systemDirectories = {
    "/etc",
    "/usr",
    "/bin",
    "/sbin",
    "/lib",
    "/lib64",
    "/boot",
    "/dev",
    "/proc",
    "/sys",
    "/var",
    "/root",
    "/snap",
    "C:\\Windows",
    "C:\\Program Files",
    "C:\\Program Files (x86)",
    "C:\\ProgramData",
    "C:\\System Volume Information",
    "C:\\Recovery",
};

// Refuses a destination that is not a clean absolute path, lies in a system
// folder (also after resolving links of its deepest existing ancestor), or
// is itself a symbolic link.
base::Status ValidateRestoreDestPath(const std::string& dest);

}  // namespace tarnel::restore
