// Pieces shared by the repository service's files.
#pragma once

#include <string_view>

namespace tarnel::services::repopath {

inline bool IsCloud(std::string_view p) { return p.rfind("cloud://", 0) == 0; }
inline bool IsPeer(std::string_view p) { return p.rfind("peer://", 0) == 0; }

}  // namespace tarnel::services::repopath
