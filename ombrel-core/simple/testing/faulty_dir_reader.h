// A folder reader for tests of the manifest listings and their callers: it
// fails the reads of the folders a test picks, while installed for the
// whole process (every ReadDirSorted goes through it).
#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/manifest_list.h"

namespace ombrel::simple::testing {

class FaultyDirReader : public DirReader {
 public:
  // Every later read of exactly this folder fails with err.
  void FailDir(const std::string& dir, int err = EIO) {
    std::lock_guard<std::mutex> l(mu_);
    fail_[dir] = err;
  }
  void Heal() {
    std::lock_guard<std::mutex> l(mu_);
    fail_.clear();
  }
  int Reads(const std::string& dir) {
    std::lock_guard<std::mutex> l(mu_);
    return reads_[dir];
  }

  base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++reads_[dir];
      if (auto it = fail_.find(dir); it != fail_.end()) return fsutil::PathError("open", dir, it->second);
    }
    return DirReader::ReadDir(dir);
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> fail_;
  std::map<std::string, int> reads_;
};

// Installs a reader for the process while it lives, and puts the previous
// one back.
class ScopedDirReader {
 public:
  explicit ScopedDirReader(std::shared_ptr<DirReader> reader) : previous_(SetDirReaderForTest(std::move(reader))) {}
  ~ScopedDirReader() { SetDirReaderForTest(previous_); }
  ScopedDirReader(const ScopedDirReader&) = delete;
  ScopedDirReader& operator=(const ScopedDirReader&) = delete;

 private:
  std::shared_ptr<DirReader> previous_;
};

}  // namespace ombrel::simple::testing
