// What the patrol's files share: the logger with the service's component.
#pragma once

#include "pkg/base/log.h"

namespace tarnel::safety::detail {

inline constexpr const char* kComponent = "patrolservice";

inline base::Logger plog() { return base::Log().With({{"component", kComponent}}); }

}  // namespace tarnel::safety::detail
