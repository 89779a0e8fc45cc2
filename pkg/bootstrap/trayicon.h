// The tray icon's embedded image assets.
#pragma once

#include <cstdint>
#include <iterator>

#include "pkg/base/bytes.h"

namespace tarnel::bootstrap {

base::Bytes trayIconICO();  // "trayicon/icon.ico"
base::Bytes trayIconPNG();  // "trayicon/icon.png"

}  // namespace tarnel::bootstrap
