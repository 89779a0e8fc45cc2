// Test helpers: an archive written to a file and read back by the system's
// unzip tools.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/api/zipstream/zipstream.h"

namespace tarnel::api::zipstream::testing {

// A sink appending to a file.
inline Sink FileSink(std::ofstream& out) {
  return [&out](std::string_view b) -> base::Status {
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
    if (!out) return base::Error("write failed");
    return base::OkStatus();
  };
}

// Runs a shell command; its standard output and exit status.
struct CommandResult {
  std::string out;
  int status = -1;
};
inline CommandResult RunShell(const std::string& cmd) {
  CommandResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// The entry names of an archive in central-directory order (zipinfo -1).
inline std::vector<std::string> Names(const std::string& zip) {
  std::vector<std::string> names;
  auto r = RunShell("zipinfo -1 '" + zip + "'");
  size_t start = 0;
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    if (nl == std::string::npos) nl = r.out.size();
    if (nl > start) names.push_back(r.out.substr(start, nl - start));
    start = nl + 1;
  }
  return names;
}

}  // namespace tarnel::api::zipstream::testing
