// The shared table of mount slots (mount::SlotTable): "Z" down to "D", each
// the folder <data>/mounts/<slot>.
#pragma once

#include <memory>
#include <string>

#include "pkg/domain/mount/mount.h"

namespace tarnel::services {

// The slot table of a data directory; `mountInfoPath` is the system's mount
// table read at every claim (its lines through parseMountInfo).
std::shared_ptr<mount::SlotTable> NewMountSlotTable(std::string dataDir,
                                                    std::string mountInfoPath = "/proc/self/mountinfo");

}  // namespace tarnel::services
