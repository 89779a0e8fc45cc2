// The processor architecture under the short names that reports and the
// usage ping send.
#pragma once

#include <string>

namespace platform {

// "amd64", "arm64", "386" or "arm" for the architectures built for; on any
// other, the machine name the kernel reports, or "unknown" when it reports
// none.
std::string ArchName();

}  // namespace platform
