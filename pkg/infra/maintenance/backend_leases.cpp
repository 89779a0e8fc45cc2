// Repository leases kept on a cloud backend (the same files as in a local
// repository, as objects below the repository's base path), and the lease
// renewed in the background.
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "pkg/base/format.h"
#include "pkg/infra/maintenance/leases.h"

namespace tarnel::maintenance {

std::string BackendLeaseFolderKey() { return ombrel::simple::MetaKeyPrefix() + "leases/"; }

namespace {

class backendLeaseFiles : public LeaseFiles {
 public:
  explicit backendLeaseFiles(std::shared_ptr<cloud::Backend> backend) : backend_(std::move(backend)) {}
  // A Put replaces the whole object, which is what a renewal needs.
  base::Status Write(const std::string& name, base::ByteView data) override {
    return backend_->Put(base::Context::Background(), key(name), data);
  }
  // A lease released since the listing reads as a missing file, as in a
  // local folder; any other failure, or one whose object cannot be told
  // absent, stays the backend's error (and the lease unreadable).
  // An object the last listing showed larger than a lease is never
  // fetched, nor one that turns out larger.
  base::Result<base::Bytes> Read(const std::string& name) override {
    const base::Context ctx = base::Context::Background();
    if (auto size = listedSize(name); size > kMaxLeaseFileSize) return tooLarge(name, size);
    auto data = backend_->Get(ctx, key(name));
    if (data.ok() && static_cast<int64_t>(data->size()) > kMaxLeaseFileSize) {
      return tooLarge(name, static_cast<int64_t>(data->size()));
    }
    if (data.ok()) return data;
    if (auto exists = backend_->Exists(ctx, key(name)); exists.ok() && !*exists) {
      return ombrel::fsutil::PathError("read", key(name), ENOENT);
    }
    return data.error();
  }
  base::Result<std::vector<std::string>> List() override {
    auto objects = backend_->List(base::Context::Background(), BackendLeaseFolderKey());
    if (!objects.ok()) return base::Errorf("list leases: %w", objects.error());
    const std::string folder = BackendLeaseFolderKey();
    std::vector<std::string> out;
    std::map<std::string, int64_t> sizes;
    for (const auto& o : *objects) {
      if (o.Key.compare(0, folder.size(), folder) != 0) continue;
      std::string name = o.Key.substr(folder.size());
      // Only the files lying directly in the folder are leases.
      if (name.find('/') != std::string::npos) continue;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
        sizes[name] = o.Size;
        out.push_back(std::move(name));
      }
    }
    std::lock_guard lk(mu_);
    sizes_ = std::move(sizes);
    return out;
  }
  base::Status Remove(const std::string& name) override {
    return backend_->Delete(base::Context::Background(), key(name));
  }

 private:
  static std::string key(const std::string& name) { return BackendLeaseFolderKey() + name; }
  int64_t listedSize(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = sizes_.find(name);
    return it == sizes_.end() ? 0 : it->second;
  }
  static base::Error tooLarge(const std::string& name, int64_t size) {
    return base::Error::WithCauses(
        base::Format("read lease %s: %d bytes exceeds the limit of %d bytes", name, size, kMaxLeaseFileSize),
        {base::Error(ombrel::fsutil::ErrFileTooLarge)});
  }
  std::shared_ptr<cloud::Backend> backend_;
  std::mutex mu_;
  std::map<std::string, int64_t> sizes_;  // of the last listing
};

}  // namespace

base::Result<std::unique_ptr<RenewedLease>> RenewedLease::Take(const base::Context& ctx,
                                                               std::shared_ptr<LeaseFiles> files,
                                                               const LeaseIdentity& self, const std::string& op,
                                                               std::shared_ptr<base::Clock> clock) {
  auto held = HeldLease::Take(std::move(files), self, op, std::move(clock));
  if (!held.ok()) return held.error();
  std::unique_ptr<RenewedLease> out(new RenewedLease());
  out->lease_ = std::move(*held);
  out->name_ = out->lease_->name();
  auto [renewCtx, stop] = base::WithCancel(base::WithoutCancel(ctx));
  out->stop_ = stop;
  out->renewing_.Go(renewCtx, [l = out->lease_.get()](const base::Context& c) { l->RenewUntil(c); });
  return out;
}

base::Status RenewedLease::Release() {
  std::lock_guard lk(mu_);
  if (!lease_) return base::OkStatus();
  stop_();
  renewing_.Wait();
  auto st = lease_->Release();
  lease_.reset();
  return st;
}

std::shared_ptr<LeaseFiles> NewBackendLeaseFiles(std::shared_ptr<cloud::Backend> backend) {
  return std::make_shared<backendLeaseFiles>(std::move(backend));
}

}  // namespace tarnel::maintenance
