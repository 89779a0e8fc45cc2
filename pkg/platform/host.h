// The computer's identity as the operating system reports it.
#pragma once

#include <string>

namespace platform {

// The host name (gethostname), "" when it cannot be read. Safe from any
// thread.
std::string Hostname();

}  // namespace platform
