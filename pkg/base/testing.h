// Small fixtures shared by the tests of every package: a temporary folder
// removed with everything in it, whole-file reads, and a capture of the
// process-wide logger. Header-only; nothing outside tests includes it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/log.h"

namespace base::testing {

// A fresh folder under the system's temporary folder, removed on
// destruction (permissions restored first, so tests may make it read-only).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tarnel-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file, or "" when it cannot be read.
inline std::string ReadFileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records every line of the process-wide logger while alive, then puts the
// previous logger back.
class CaptureLog {
 public:
  class Handler : public base::LogHandler {
   public:
    bool Enabled(base::LogLevel) const override { return true; }
    void Handle(const base::LogRecord& r) override {
      std::lock_guard<std::mutex> lk(mu);
      lines.push_back(base::FormatLogText(r));
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  CaptureLog() : prev_(base::Log()), h_(std::make_shared<Handler>()) { base::SetDefaultLogger(base::Logger(h_)); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;
  ~CaptureLog() { base::SetDefaultLogger(prev_); }
  // Number of recorded lines that contain needle.
  size_t Count(std::string_view needle) {
    std::lock_guard<std::mutex> lk(h_->mu);
    size_t n = 0;
    for (const auto& l : h_->lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(h_->mu);
    return h_->lines;
  }

 private:
  base::Logger prev_;
  std::shared_ptr<Handler> h_;
};

// Sets (or, with nullptr, removes) an environment variable for the life of
// the object, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace base::testing
