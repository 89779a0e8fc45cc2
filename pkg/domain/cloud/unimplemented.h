// A base for fakes of cloud backends and of the cloud-backend service in tests: every method answers an error
// that is base::ErrNotImplemented, with the text "not implemented: <Method>";
// a method without a Result or Status answers an empty value (a void one does
// nothing). A fake derives from it and overrides only what its test uses.
// Holds no state: safe from any task.
#pragma once

#include "pkg/base/error.h"
#include "pkg/domain/cloud/backend.h"
#include "pkg/domain/cloud/service.h"

namespace tarnel::cloud {

// cloud::Backend with nothing implemented.
class UnimplementedBackend : public Backend {
 public:
  base::Status Close() override { return base::NotImplemented("Close"); }
  base::Status Delete(const base::Context&, const std::string&) override { return base::NotImplemented("Delete"); }
  base::Result<bool> Exists(const base::Context&, const std::string&) override {
    return base::NotImplemented("Exists");
  }
  base::Result<base::Bytes> Get(const base::Context&, const std::string&) override {
    return base::NotImplemented("Get");
  }
  base::Result<base::Bytes> GetRange(const base::Context&, const std::string&, int64_t, int64_t) override {
    return base::NotImplemented("GetRange");
  }
  base::Result<int64_t> Head(const base::Context&, const std::string&) override { return base::NotImplemented("Head"); }
  base::Result<std::vector<ObjectInfo>> List(const base::Context&, const std::string&) override {
    return base::NotImplemented("List");
  }
  std::string Name() const override { return {}; }
  base::Status Put(const base::Context&, const std::string&, base::ByteView) override {
    return base::NotImplemented("Put");
  }
  base::Status TestConnection(const base::Context&) override { return base::NotImplemented("TestConnection"); }
  std::string Type() const override { return {}; }
};

// cloud::Service with nothing implemented.
class UnimplementedService : public Service {
 public:
  base::Result<std::vector<CloudBackendInfo>> List(const base::Context&) override {
    return base::NotImplemented("List");
  }
  base::Result<CloudBackendInfo> GetByID(const base::Context&, int64_t) override {
    return base::NotImplemented("GetByID");
  }
  base::Result<CloudBackendInfo> GetByIDWithCredentials(const base::Context&, int64_t) override {
    return base::NotImplemented("GetByIDWithCredentials");
  }
  base::Result<repository::CloudBackend> GetBackendConfig(const base::Context&, int64_t) override {
    return base::NotImplemented("GetBackendConfig");
  }
  base::Result<CloudBackendInfo> Create(const base::Context&, const CloudBackendCreateRequest&) override {
    return base::NotImplemented("Create");
  }
  base::Status Update(const base::Context&, int64_t, const CloudBackendCreateRequest&) override {
    return base::NotImplemented("Update");
  }
  base::Status Delete(const base::Context&, int64_t) override { return base::NotImplemented("Delete"); }
  base::Result<ConnectionTestResult> TestConnection(const base::Context&, int64_t) override {
    return base::NotImplemented("TestConnection");
  }
  base::Result<ConnectionTestResult> TestConnectionWithBasePath(const base::Context&, int64_t,
                                                                const std::string&) override {
    return base::NotImplemented("TestConnectionWithBasePath");
  }
  std::vector<CloudPreset> GetPresets() override { return {}; }
  base::Result<int64_t> DeduplicateBackends(const base::Context&) override {
    return base::NotImplemented("DeduplicateBackends");
  }
};

}  // namespace tarnel::cloud
