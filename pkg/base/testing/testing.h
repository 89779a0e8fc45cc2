// Small fixtures shared by the tests of every package: a temporary folder
// removed with everything in it, whole-file reads, a capture of the
// process-wide logger and a bounded wait for a condition that another thread
// makes true. Header-only; nothing outside tests includes it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/log.h"

namespace base::testing {

// The background context of a test's calls. Test files take it with
// `using base::testing::bg;`, which may be repeated when several test files
// share one unity translation unit (a definition of its own in each could not).
inline const Context bg = Context::Background();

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
    restoreOwnerAccess(path_);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  // Gives the owner access to every folder below p again (tests make some
  // unreadable), never following links, so that the removal can reach all.
  static void restoreOwnerAccess(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(p, ec))) return;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (const auto& e : std::filesystem::directory_iterator(p, ec)) restoreOwnerAccess(e.path());
  }
  std::filesystem::path path_;
};

// Polls pred (real time, `step` apart, 1 ms by default) until it holds;
// false once `timeout` passed without it. The default bound leaves room for
// a loaded machine: waits in tests end as soon as the condition holds, so a
// long bound costs nothing when all goes well. A pred that asks the API
// server takes a step of kApiPollStep, so that a slow task cannot make the
// polls themselves hit the server's per-address request limit.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::steady_clock::duration timeout = std::chrono::seconds(20),
                      std::chrono::steady_clock::duration step = std::chrono::milliseconds(1)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(step);
  }
  return true;
}
// 5 polls a second: 300 a minute, half the API's 600 requests per minute.
inline constexpr std::chrono::milliseconds kApiPollStep{200};

// Writes text as the whole content of a file, making its parent folders.
inline void WriteFile(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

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
