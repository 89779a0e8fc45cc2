// The program's version text: the build value until the server run sets
// the version it was started with.
#pragma once

#include <string>

namespace tarnel::services {

std::string programVersion();
// Called once by the server run before start-up.
void setProgramVersion(std::string version);

}  // namespace tarnel::services
