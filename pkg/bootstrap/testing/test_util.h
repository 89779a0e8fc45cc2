// Helpers shared by the tests of this package.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testing/testing.h"

namespace tarnel::bootstrap::testing {

// Small file helpers and a thread-safe log collector for tests. A test hands the collector's sink
// to the code it runs and then queries the lines gathered so far. Reading a file that cannot be
// opened gives an empty string, the same as an empty file, so FileExists is needed to tell them
// apart.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

using base::testing::WaitUntil;

// Collects debug-log lines from any thread.
class LogCapture {
 public:
  // The returned function keeps a bare pointer to this object, so the capture must outlive
  // whatever still logs to it.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(line);
    };
  }
  // Returns a copy, so the queries below loop without holding the lock while other threads go on
  // logging.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool HasPrefix(const std::string& prefix) const {
    for (const auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }
  std::string Joined() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tarnel::bootstrap::testing
