// The start-up failure report: <data>/startup-failure.json, written once by
// the watchdog parent when it gives up restarting the server, so that a user
// or a support tool sees in one file why the server would not stay up.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/format.h"

namespace tarnel::bootstrap {

// The watchdog limits that the report names.
struct WatchdogLimits {
  int max_restarts = 5;
  base::Duration crash_window = std::chrono::minutes(5);
  base::Duration restart_cooldown = std::chrono::seconds(10);
};

// Gathers the facts and writes the report; best effort, reports nothing.
void writeDiagnosticJSON(const std::string& data_dir, const WatchdogLimits& limits = {});

// The report's text, without writing it (the facts gathered now). Empty
// when the home folder is unknown.
std::string buildDiagnosticJSON(const std::string& data_dir, const WatchdogLimits& limits);

struct Tail {
  std::string text;
  int64_t count = 0;
};
// The last n lines of a text file, joined by line feeds; empty when the
// file cannot be read or holds a line longer than 65,535 bytes.
Tail tailFile(const std::string& path, int n);
// At most the last `limit` bytes of a file.
Tail readFileLimited(const std::string& path, int64_t limit);

}  // namespace tarnel::bootstrap
