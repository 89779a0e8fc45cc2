// A base for fakes of the repository service in tests: every method answers an
// error that is base::ErrNotImplemented, with the text "not implemented:
// <Method>"; a method without a Result or Status answers an empty value (a
// void one does nothing). A fake derives from it and overrides only what its
// test uses. Holds no state: safe from any task.
#pragma once

#include "pkg/base/error.h"
#include "pkg/domain/repository/service.h"

namespace tarnel::repository {

// repository::Service with nothing implemented.
class UnimplementedService : public Service {
 public:
  // The name is passed as a literal, so renaming a method means changing its string too; the text
  // is how a failing test tells which call it did not expect. A pure virtual method added to
  // Service needs an override here as well, otherwise a fake that does not define it stays
  // abstract and cannot be instantiated.
  base::Result<std::vector<Repository>> List(const base::Context&) override { return base::NotImplemented("List"); }
  base::Result<Repository> GetByPath(const base::Context&, const std::string&) override {
    return base::NotImplemented("GetByPath");
  }
  // Fails even where the service contract answers false without an error, as for a path with no
  // record. A test that needs an unencrypted repository must override this.
  base::Result<bool> IsEncrypted(const base::Context&, const std::string&) override {
    return base::NotImplemented("IsEncrypted");
  }
  base::Result<RepoStatus> GetStatus(const base::Context&, const std::string&) override {
    return base::NotImplemented("GetStatus");
  }
  base::Result<RepoScanResult> ScanRepoInfo(const base::Context&, const std::string&) override {
    return base::NotImplemented("ScanRepoInfo");
  }
  // The return type has no room for an error, so an unexpected call goes unnoticed: the caller
  // just sees a machine without drives to offer.
  std::vector<DriveCandidate> GetDriveCandidates(const base::Context&) override { return {}; }
  // The same helper call serves here as in the Result methods, because its return value converts
  // to a Status as well as to a Result of each type used.
  base::Status Remove(const base::Context&, const std::string&) override { return base::NotImplemented("Remove"); }
  base::Status Rename(const base::Context&, const std::string&, const std::string&) override {
    return base::NotImplemented("Rename");
  }
  base::Status MarkReachable(const base::Context&, const std::string&) override {
    return base::NotImplemented("MarkReachable");
  }
  // The pointer is dropped and its reference released when the call ends. Setting a source store
  // therefore changes no later answer.
  void SetSourceRepo(std::shared_ptr<source::SourceRepo>) override {}
  base::Result<Repository> AddLocal(const base::Context&, const std::string&, const std::string&, bool) override {
    return base::NotImplemented("AddLocal");
  }
  base::Result<Repository> AddCloud(const base::Context&, int64_t, const std::string&, const std::string&,
                                    bool) override {
    return base::NotImplemented("AddCloud");
  }
  base::Result<Repository> AddPeer(const base::Context&, const std::string&, const std::string&, const std::string&,
                                   bool) override {
    return base::NotImplemented("AddPeer");
  }
  base::Result<ConnectResult> ConnectToRepository(const base::Context&, const std::string&, const std::string&,
                                                  const std::string&) override {
    return base::NotImplemented("ConnectToRepository");
  }
  // An error, not an empty list, which callers would read as a source that has no manifest folder
  // yet.
  base::Result<std::vector<ManifestSnapshot>> ListManifestSnapshots(const base::Context&, const std::string&,
                                                                    int64_t) override {
    return base::NotImplemented("ListManifestSnapshots");
  }
  base::Result<base::Bytes> ReadBlob(const base::Context&, const std::string&, const std::string&) override {
    return base::NotImplemented("ReadBlob");
  }
  base::Result<CompressionStats> GetCompressionStats(const base::Context&, const std::string&) override {
    return base::NotImplemented("GetCompressionStats");
  }
  // The contract makes this a successful no-op without a source store; here it fails regardless,
  // so startup code under test must override it or tolerate the error.
  base::Status AutoRegisterFromSources(const base::Context&) override {
    return base::NotImplemented("AutoRegisterFromSources");
  }
  // Empty is also the contract's answer when no source contains the repository, so code under test
  // takes its path without exclusions.
  std::vector<AutoExcludedSource> QueryAutoExcludedSources(const base::Context&, const std::string&) override {
    return {};
  }
  // No method here calls another. Overriding Unlock alone leaves MigrateLegacyKey and
  // ChangePassword failing, although by contract both finish with an unlock.
  base::Status Unlock(const base::Context&, const std::string&, const std::string&) override {
    return base::NotImplemented("Unlock");
  }
  // Answering "none" instead would claim that the repository has no key file.
  base::Result<std::string> KeyProtection(const base::Context&, const std::string&) override {
    return base::NotImplemented("KeyProtection");
  }
  base::Status MigrateLegacyKey(const base::Context&, const std::string&, const std::string&) override {
    return base::NotImplemented("MigrateLegacyKey");
  }
  base::Status ChangePassword(const base::Context&, const std::string&, const std::string&,
                              const std::string&) override {
    return base::NotImplemented("ChangePassword");
  }
  base::Result<Repository> CreateEncrypted(const base::Context&, const std::string&, const std::string&) override {
    return base::NotImplemented("CreateEncrypted");
  }
  base::Result<KeyExportData> ExportKey(const base::Context&, const std::string&, const std::string&) override {
    return base::NotImplemented("ExportKey");
  }
  // The error is of neither kind that the contract names for a rejected key,
  // ErrKeyDoesNotOpenRepository or ErrRepositoryKeyDiffers. Tests of those branches must return
  // them from an override.
  base::Result<std::string> ImportKey(const base::Context&, const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&) override {
    return base::NotImplemented("ImportKey");
  }
  base::Result<std::string> ExportRecoveryCode(const base::Context&, const std::string&, const std::string&) override {
    return base::NotImplemented("ExportRecoveryCode");
  }
  base::Status ImportRecoveryCode(const base::Context&, const std::string&, const std::string&,
                                  const std::string&) override {
    return base::NotImplemented("ImportRecoveryCode");
  }
};

}  // namespace tarnel::repository
