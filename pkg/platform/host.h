// The computer's identity as the operating system reports it.
#pragma once

#include <string>

namespace platform {

// The host name (gethostname), "" when it cannot be read. Safe from any
// thread.
std::string Hostname();

// This boot of the kernel as this process sees it: the boot id
// (/proc/sys/kernel/random/boot_id) and the inode of the process's PID
// namespace, as "<boot id>/<inode>". Two processes with the same value
// share one process table, so a process id means the same process to
// both. "" when either cannot be read. Safe from any thread.
std::string BootIdentity();

}  // namespace platform
