// An in-memory key store for the tests of the services that read
// encrypted repositories, with a gate that holds HasKey callers until the
// test releases them (to catch a task while it runs). Tests only.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/domain/vault/vault.h"

namespace tarnel::services::testing {

class MemoryKeyStore : public vault::KeyStore {
 public:
  void Set(const std::string& repo, base::ByteView key) {
    std::lock_guard lk(mu_);
    keys_[repo] = base::Bytes(key.begin(), key.end());
  }
  // HasKey blocks from now until Release.
  void BlockHasKey() {
    std::lock_guard lk(mu_);
    blocking_ = true;
  }
  // Waits (real time) until a HasKey caller is held.
  bool WaitBlocked() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return held_ > 0; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    blocking_ = false;
    cv_.notify_all();
  }

  base::Status SaveKey(const base::Context&, const std::string& repo, base::ByteView key) override {
    Set(repo, key);
    return base::OkStatus();
  }
  base::Result<base::SecretBytes> LoadKey(const base::Context&, const std::string& repo) override {
    std::lock_guard lk(mu_);
    auto it = keys_.find(repo);
    if (it == keys_.end()) return base::Error("no key for " + repo);
    return base::SecretBytes(base::Bytes(it->second));
  }
  bool HasKey(const base::Context&, const std::string& repo) override {
    std::unique_lock lk(mu_);
    if (blocking_) {
      ++held_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !blocking_; });
      --held_;
    }
    return keys_.count(repo) > 0;
  }
  base::Status DeleteKey(const base::Context&, const std::string& repo) override {
    std::lock_guard lk(mu_);
    keys_.erase(repo);
    return base::OkStatus();
  }
  std::vector<std::string> ListKeys(const base::Context&) override {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : keys_) out.push_back(k);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, base::Bytes> keys_;
  bool blocking_ = false;
  int held_ = 0;
};

}  // namespace tarnel::services::testing
