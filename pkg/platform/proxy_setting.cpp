// Linux keeps no desktop proxy setting that the server reads.
#include "pkg/platform/proxy_setting.h"

namespace platform {

std::optional<ProxySetting> ReadUserProxySetting() { return std::nullopt; }

}  // namespace platform
