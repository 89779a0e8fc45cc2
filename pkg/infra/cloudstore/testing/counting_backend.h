// A backend that forwards every call to another and counts the calls by
// operation, for tests that must show which requests a store made (the
// in-memory FakeBackend counts its own; real backends do not). Optional
// hooks run before each call (with its operation name) and before each Put,
// where a test may hold it back or fail it.
// Safe from several tasks at once. Tests only.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/domain/cloud/backend.h"

namespace tarnel::cloudstore::testing {

class CountingBackend : public cloud::Backend {
 public:
  explicit CountingBackend(std::shared_ptr<cloud::Backend> inner) : inner_(std::move(inner)) {}

  // Runs first in every call, with the operation's name.
  std::function<void(const std::string& op)> onCall;
  // Runs before each forwarded Put; an error it returns is the Put's.
  std::function<base::Status(const base::Context&, const std::string& key)> beforePut;

  int Calls(const std::string& op) {
    std::lock_guard l(mu_);
    return calls_[op];
  }

  base::Status Close() override { return count("close"), inner_->Close(); }
  base::Status Delete(const base::Context& ctx, const std::string& key) override {
    return count("delete"), inner_->Delete(ctx, key);
  }
  base::Result<bool> Exists(const base::Context& ctx, const std::string& key) override {
    return count("exists"), inner_->Exists(ctx, key);
  }
  base::Result<base::Bytes> Get(const base::Context& ctx, const std::string& key) override {
    return count("get"), inner_->Get(ctx, key);
  }
  base::Result<base::Bytes> GetRange(const base::Context& ctx, const std::string& key, int64_t offset,
                                     int64_t length) override {
    return count("getrange"), inner_->GetRange(ctx, key, offset, length);
  }
  base::Result<int64_t> Head(const base::Context& ctx, const std::string& key) override {
    return count("head"), inner_->Head(ctx, key);
  }
  base::Result<std::vector<cloud::ObjectInfo>> List(const base::Context& ctx, const std::string& prefix) override {
    return count("list"), inner_->List(ctx, prefix);
  }
  std::string Name() const override { return inner_->Name(); }
  base::Status Put(const base::Context& ctx, const std::string& key, base::ByteView data) override {
    count("put");
    if (beforePut) {
      if (auto st = beforePut(ctx, key); !st.ok()) return st;
    }
    return inner_->Put(ctx, key, data);
  }
  base::Status TestConnection(const base::Context& ctx) override { return count("test"), inner_->TestConnection(ctx); }
  std::string Type() const override { return inner_->Type(); }

 private:
  void count(const std::string& op) {
    if (onCall) onCall(op);
    std::lock_guard l(mu_);
    ++calls_[op];
  }

  std::shared_ptr<cloud::Backend> inner_;
  std::mutex mu_;
  std::map<std::string, int> calls_;
};

}  // namespace tarnel::cloudstore::testing
