// Pieces shared by the repository service's files.
#pragma once

#include <string_view>

namespace tarnel::services::repopath {

// Where a cloud repository keeps its wrapped key.
inline constexpr const char* kKeyFileObject = ".tarnel-backup/repo.key";

inline bool IsCloud(std::string_view p) { return p.rfind("cloud://", 0) == 0; }
inline bool IsPeer(std::string_view p) { return p.rfind("peer://", 0) == 0; }

}  // namespace tarnel::services::repopath
