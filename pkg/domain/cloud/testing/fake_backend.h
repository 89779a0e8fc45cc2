// In-memory cloud backend and factory for tests (never linked into the
// server). Objects live in a map shared by every backend the factory opens
// with one name and base path, so a second open sees what the first wrote.
// Failures are set per operation and key; every call is counted. Safe from
// several tasks at once. It keeps the contract of every Backend (the
// contract suite of pkg/infra/cloud runs on it).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/domain/cloud/backend.h"

namespace tarnel::cloud::testing {

// Objects by their full key (base path included), shared by the backends
// that view one store under different base paths.
struct FakeStore {
  std::mutex mu;
  std::map<std::string, base::Bytes> objects;
  std::map<std::string, int64_t> modTimes;  // Unix seconds of the last write; absent: 0
};

// One store per name for the life of the test program, made on first use:
// stores opened over one folder root of a contract suite see one set of
// objects.
inline std::shared_ptr<FakeStore> FakeStoreNamed(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<FakeStore>> stores;
  std::lock_guard l(mu);
  auto& s = stores[name];
  if (!s) s = std::make_shared<FakeStore>();
  return s;
}

class FakeBackend : public Backend {
 public:
  explicit FakeBackend(std::string name = "fake", std::string type = "s3")
      : name_(std::move(name)), type_(std::move(type)) {}
  // A view of `store` that places key K at "<basePath>/K" (K when the base
  // path is empty), as real backends do.
  FakeBackend(std::shared_ptr<FakeStore> store, std::string basePath, std::string name = "fake",
              std::string type = "s3")
      : name_(std::move(name)), type_(std::move(type)), store_(std::move(store)), base_(std::move(basePath)) {}

  // Listing depth: false lists every object under the prefix at any depth
  // (S3, OneDrive); true lists one level, folders with a trailing "/" (SFTP).
  bool oneLevelListing = false;
  // Modification times: each write is stamped with this clock's time (none
  // set: every time is 0); List and Head report it. With listingWithoutTimes
  // List reports 0, as backends whose listings carry no time do, while Head
  // still answers. Set before use.
  std::shared_ptr<base::Clock> clock;
  bool listingWithoutTimes = false;
  // Sets an object's modification time (Unix seconds).
  void SetModTime(const std::string& key, int64_t unix) {
    std::lock_guard l(store_->mu);
    store_->modTimes[remote(key)] = unix;
  }

  // Makes operation `op` ("put", "get", "delete", "exists", "list", "head",
  // "getrange", "close", "test") fail with `message`; an empty key fails it
  // for every key.
  void Fail(const std::string& op, const std::string& key, const std::string& message) {
    std::lock_guard l(store_->mu);
    failures_[{op, key}] = message;
  }
  void ClearFailures() {
    std::lock_guard l(store_->mu);
    failures_.clear();
  }
  int Calls(const std::string& op) {
    std::lock_guard l(store_->mu);
    return calls_[op];
  }
  bool closed() {
    std::lock_guard l(store_->mu);
    return closed_;
  }
  std::optional<std::string> Object(const std::string& key) {
    std::lock_guard l(store_->mu);
    auto it = objects().find(remote(key));
    if (it == objects().end()) return std::nullopt;
    return std::string(it->second.begin(), it->second.end());
  }
  void SetObject(const std::string& key, std::string_view data) {
    std::lock_guard l(store_->mu);
    objects()[remote(key)] = base::Bytes(data.begin(), data.end());
    stampLocked(key);
  }
  // The keys under this backend's base path, without it.
  std::vector<std::string> Keys() {
    std::lock_guard l(store_->mu);
    std::vector<std::string> out;
    const std::string under = remote("");
    for (const auto& [k, v] : objects()) {
      if (k.compare(0, under.size(), under) == 0) out.push_back(k.substr(under.size()));
    }
    return out;
  }

  base::Status Close() override {
    std::lock_guard l(store_->mu);
    ++calls_["close"];
    closed_ = true;
    return FailureLocked("close", "");
  }
  base::Status Delete(const base::Context&, const std::string& key) override {
    std::lock_guard l(store_->mu);
    ++calls_["delete"];
    if (auto st = FailureLocked("delete", key); !st.ok()) return st;
    objects().erase(remote(key));
    store_->modTimes.erase(remote(key));
    return base::OkStatus();
  }
  base::Result<bool> Exists(const base::Context&, const std::string& key) override {
    std::lock_guard l(store_->mu);
    ++calls_["exists"];
    if (auto st = FailureLocked("exists", key); !st.ok()) return st.error();
    return objects().count(remote(key)) > 0;
  }
  base::Result<base::Bytes> Get(const base::Context&, const std::string& key) override {
    std::lock_guard l(store_->mu);
    ++calls_["get"];
    if (auto st = FailureLocked("get", key); !st.ok()) return st.error();
    auto it = objects().find(remote(key));
    if (it == objects().end()) return base::Error("object not found: " + key);
    return it->second;
  }
  base::Result<base::Bytes> GetRange(const base::Context&, const std::string& key, int64_t offset,
                                     int64_t length) override {
    std::lock_guard l(store_->mu);
    ++calls_["getrange"];
    if (auto st = FailureLocked("getrange", key); !st.ok()) return st.error();
    auto it = objects().find(remote(key));
    if (it == objects().end()) return base::Error("object not found: " + key);
    const auto& b = it->second;
    if (offset < 0 || length < 0 || static_cast<size_t>(offset) > b.size()) return base::Error("range out of bounds");
    size_t end = std::min(b.size(), static_cast<size_t>(offset + length));
    return base::Bytes(b.begin() + offset, b.begin() + static_cast<std::ptrdiff_t>(end));
  }
  base::Result<int64_t> Head(const base::Context&, const std::string& key) override {
    std::lock_guard l(store_->mu);
    ++calls_["head"];
    if (auto st = FailureLocked("head", key); !st.ok()) return st.error();
    if (!objects().count(remote(key))) return base::Error("object not found: " + key);
    return modTimeLocked(remote(key));
  }
  base::Result<std::vector<ObjectInfo>> List(const base::Context&, const std::string& prefix) override {
    std::lock_guard l(store_->mu);
    ++calls_["list"];
    if (auto st = FailureLocked("list", prefix); !st.ok()) return st.error();
    std::vector<ObjectInfo> out;
    std::set<std::string> folders;
    const std::string under = remote("");
    for (const auto& [full, v] : objects()) {
      if (full.compare(0, under.size(), under) != 0) continue;
      const std::string k = full.substr(under.size());
      if (k.compare(0, prefix.size(), prefix) != 0) continue;
      if (oneLevelListing) {
        size_t slash = k.find('/', prefix.size());
        if (slash != std::string::npos) {
          std::string folder = k.substr(0, slash + 1);
          if (folders.insert(folder).second) out.push_back({folder, 0, 0});
          continue;
        }
      }
      out.push_back({k, static_cast<int64_t>(v.size()), listingWithoutTimes ? 0 : modTimeLocked(full)});
    }
    return out;
  }
  std::string Name() const override { return name_; }
  base::Status Put(const base::Context&, const std::string& key, base::ByteView data) override {
    std::lock_guard l(store_->mu);
    ++calls_["put"];
    if (auto st = FailureLocked("put", key); !st.ok()) return st;
    objects()[remote(key)] = base::Bytes(data.begin(), data.end());
    stampLocked(key);
    return base::OkStatus();
  }
  base::Status TestConnection(const base::Context&) override {
    std::lock_guard l(store_->mu);
    ++calls_["test"];
    return FailureLocked("test", "");
  }
  std::string Type() const override { return type_; }

 private:
  std::map<std::string, base::Bytes>& objects() { return store_->objects; }
  std::string remote(const std::string& key) const { return base_.empty() ? key : base_ + "/" + key; }
  void stampLocked(const std::string& key) { store_->modTimes[remote(key)] = clock ? clock->Now().Unix() : 0; }
  int64_t modTimeLocked(const std::string& fullKey) const {
    auto it = store_->modTimes.find(fullKey);
    return it == store_->modTimes.end() ? 0 : it->second;
  }
  base::Status FailureLocked(const std::string& op, const std::string& key) {
    auto it = failures_.find({op, key});
    if (it == failures_.end()) it = failures_.find({op, ""});
    if (it == failures_.end()) return base::OkStatus();
    return base::Error(it->second);
  }

  std::string name_;
  std::string type_;
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::string base_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::map<std::string, int> calls_;
  bool closed_ = false;
};

// Opens one FakeBackend per (name, base path), the same one on every open;
// records every configuration and cache folder it was given.
class FakeBackendFactory : public BackendFactory {
 public:
  struct Opened {
    BackendConfig cfg;
    std::string cacheDir;
  };

  base::Result<std::shared_ptr<Backend>> Create(const BackendConfig& cfg, const std::string& cache_dir) override {
    std::lock_guard l(mu_);
    opened_.push_back({cfg, cache_dir});
    if (failCreate) return base::Error(*failCreate);
    auto& b = backends_[{cfg.Name, cfg.BasePath}];
    if (!b) b = std::make_shared<FakeBackend>(cfg.Name, cfg.Type);
    return std::shared_ptr<Backend>(b);
  }

  // The backend of a name and base path (made when absent).
  std::shared_ptr<FakeBackend> BackendFor(const std::string& name, const std::string& base_path) {
    std::lock_guard l(mu_);
    auto& b = backends_[{name, base_path}];
    if (!b) b = std::make_shared<FakeBackend>(name);
    return b;
  }
  std::vector<Opened> opened() {
    std::lock_guard l(mu_);
    return opened_;
  }

  std::optional<std::string> failCreate;  // set before use

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<FakeBackend>> backends_;
  std::vector<Opened> opened_;
};

}  // namespace tarnel::cloud::testing
