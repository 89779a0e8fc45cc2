// The launcher: starts the server program that lies beside it, detached,
// and returns at once. It is what a desktop entry or the autostart entry
// runs; what the server does once started is the server's own business.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tarnel::launcher {

// The server program's file name, looked for in the launcher's folder.
inline constexpr const char* kServerName = "tarnel-server";

// Starts `<folder of selfPath>/tarnel-server` with no arguments (argv[0]
// its path), the environment `env`, the caller's working folder, in a new
// session, standard streams on /dev/null and no other descriptor, and does
// not wait for it. Returns the exit code: 0 when the server was started;
// 1 when selfPath has no folder (nothing printed), when the server file is
// missing or a folder, or when it cannot be started (one line on `err`
// each, "Tarnel Backup: " first, the errno of the failed start in decimal).
int Launch(const std::string& selfPath, const std::vector<std::string>& env, std::ostream& err);

}  // namespace tarnel::launcher
