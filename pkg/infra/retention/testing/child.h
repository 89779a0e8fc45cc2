// A child program of the crash tests and benchmarks, whose standard output
// (and error) the caller reads line by line while it runs, and may kill at
// any line. Free of the test framework: a child that could not be started
// is not ok() and says why in error().
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/process.h"

namespace tarnel::retention::testing {

// A running child program whose standard output (and error) the test reads
// line by line.
class Child {
 public:
  Child(const std::string& path, std::vector<std::string> argv, std::vector<std::string> env) {
    platform::SpawnOptions o;
    o.path = path;
    o.argv = std::move(argv);
    o.env = std::move(env);
    o.pipe_stdout = true;
    o.stderr_to_stdout = true;
    auto p = platform::Spawn(o);
    if (!p.ok()) {
      error_ = path + ": " + p.error().message();
      return;
    }
    proc_ = std::move(*p);
    fd_ = proc_->TakeStdout();
  }
  ~Child() {
    if (proc_ && !proc_->Reaped()) {
      (void)proc_->Signal(SIGKILL);
      (void)proc_->Wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return proc_ != nullptr; }
  const std::string& error() const { return error_; }
  // Reads until a line starts with one of the prefixes (true) or the
  // output ends (false). The child's output so far is kept in output().
  bool WaitForLine(const std::vector<std::string>& prefixes) {
    for (;;) {
      size_t start = 0;
      for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
        for (const auto& prefix : prefixes) {
          if (buf_.compare(start, prefix.size(), prefix) != 0) continue;
          line_ = buf_.substr(start, nl - start);
          out_ += buf_.substr(0, nl + 1);
          buf_.erase(0, nl + 1);
          return true;
        }
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        out_ += buf_;
        buf_.clear();
        return false;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Reads the output to its end (the child closed it, or ended).
  void Drain() {
    while (WaitForLine({"\x01"})) {
    }
  }
  // Whether the child has ended (its output is closed), without waiting.
  bool Ended() {
    for (;;) {
      struct pollfd p {};
      p.fd = fd_;
      p.events = POLLIN;
      if (::poll(&p, 1, 0) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return true;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  const std::string& line() const { return line_; }
  std::string output() const { return out_ + buf_; }
  void Kill() { (void)proc_->Signal(SIGKILL); }
  platform::ExitStatus Wait() {
    auto st = proc_->Wait();
    return st.ok() ? *st : platform::ExitStatus{};
  }

 private:
  std::unique_ptr<platform::ChildProcess> proc_;
  int fd_ = -1;
  std::string buf_, out_, line_, error_;
};

}  // namespace tarnel::retention::testing
