// Shared by the oversight service's files: its logger.
#pragma once

#include "pkg/base/log.h"

namespace tarnel::services::oversight_internal {

inline base::Logger OLog() { return base::Log().With({{"component", "oversight"}}); }

}  // namespace tarnel::services::oversight_internal
