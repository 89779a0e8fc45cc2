// A file layer for tests of the local blob store and its callers: it records
// every operation of a put, barrier, deletion or presence check and fails
// the ones a test picks (by call number or by path).
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/local_blob_store.h"

namespace ombrel::simple::testing {

class FaultyBlobEnv : public BlobFileEnv {
 public:
  enum class Op { MakeDirs, CreateFile, WriteAll, SyncFile, CloseFile, MoveNoReplace, SyncDir, Unlink, Stat };

  // From now on, the nth next call of op (1 = the next one) fails with EIO,
  // and so does every later one when sticky.
  void FailAt(Op op, int nth, bool sticky = false) {
    std::lock_guard<std::mutex> l(mu_);
    fail_[op] = {calls_[op] + nth, sticky};
  }
  // From now on, every call of op on a path that `match` accepts fails
  // with `err`.
  void FailWhere(Op op, std::function<bool(const std::string&)> match, int err = EIO) {
    std::lock_guard<std::mutex> l(mu_);
    failWhere_[op] = {std::move(match), err};
  }
  void Heal() {
    std::lock_guard<std::mutex> l(mu_);
    fail_.clear();
    failWhere_.clear();
  }
  // The operations so far, in order, with the path each one named.
  std::vector<std::pair<Op, std::string>> Log() {
    std::lock_guard<std::mutex> l(mu_);
    return log_;
  }
  int Count(Op op) {
    std::lock_guard<std::mutex> l(mu_);
    return calls_[op];
  }
  // Called before each folder flush with the folder (set before use).
  std::function<void(const std::string&)> beforeSyncDir;

  base::Status MakeDirs(const std::string& dir) override {
    BASE_RETURN_IF_ERROR(enter(Op::MakeDirs, dir, "mkdir"));
    return BlobFileEnv::MakeDirs(dir);
  }
  base::Result<int> CreateFile(const std::string& path) override {
    BASE_RETURN_IF_ERROR(enter(Op::CreateFile, path, "open"));
    return BlobFileEnv::CreateFile(path);
  }
  base::Status WriteAll(int fd, const std::string& path, base::ByteView data) override {
    BASE_RETURN_IF_ERROR(enter(Op::WriteAll, path, "write"));
    return BlobFileEnv::WriteAll(fd, path, data);
  }
  base::Status SyncFile(int fd, const std::string& path) override {
    BASE_RETURN_IF_ERROR(enter(Op::SyncFile, path, "sync"));
    return BlobFileEnv::SyncFile(fd, path);
  }
  base::Status CloseFile(int fd, const std::string& path) override {
    base::Status injected = enter(Op::CloseFile, path, "close");
    base::Status real = BlobFileEnv::CloseFile(fd, path);  // the descriptor is released either way
    return injected.ok() ? real : injected;
  }
  base::Status MoveNoReplace(const std::string& from, const std::string& to) override {
    BASE_RETURN_IF_ERROR(enter(Op::MoveNoReplace, to, "rename"));
    return BlobFileEnv::MoveNoReplace(from, to);
  }
  base::Status SyncDir(const std::string& dir) override {
    if (beforeSyncDir) beforeSyncDir(dir);
    BASE_RETURN_IF_ERROR(enter(Op::SyncDir, dir, "fsync"));
    return BlobFileEnv::SyncDir(dir);
  }
  base::Status Unlink(const std::string& path) override {
    BASE_RETURN_IF_ERROR(enter(Op::Unlink, path, "remove"));
    return BlobFileEnv::Unlink(path);
  }
  base::Status Stat(const std::string& path, struct stat* st) override {
    BASE_RETURN_IF_ERROR(enter(Op::Stat, path, "stat"));
    return BlobFileEnv::Stat(path, st);
  }

 private:
  base::Status enter(Op op, const std::string& path, const char* verb) {
    std::lock_guard<std::mutex> l(mu_);
    const int n = ++calls_[op];
    log_.emplace_back(op, path);
    auto it = fail_.find(op);
    if (it != fail_.end() && (n == it->second.first || (it->second.second && n > it->second.first))) {
      return fsutil::PathError(verb, path, EIO);
    }
    if (auto w = failWhere_.find(op); w != failWhere_.end() && w->second.first(path)) {
      return fsutil::PathError(verb, path, w->second.second);
    }
    return base::OkStatus();
  }

  std::mutex mu_;
  std::map<Op, int> calls_;
  std::map<Op, std::pair<int, bool>> fail_;  // op -> (failing call number, sticky)
  std::map<Op, std::pair<std::function<bool(const std::string&)>, int>> failWhere_;  // op -> (paths, errno)
  std::vector<std::pair<Op, std::string>> log_;
};

}  // namespace ombrel::simple::testing
