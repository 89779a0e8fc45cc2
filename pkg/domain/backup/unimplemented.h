// A base for fakes of the backup service in tests: every method answers an
// error that is base::ErrNotImplemented, with the text "not implemented:
// <Method>"; a method without a Result or Status answers an empty value (a
// void one does nothing). A fake derives from it and overrides only what its
// test uses. Holds no state: safe from any task.
#pragma once

#include "pkg/base/error.h"
#include "pkg/domain/backup/service.h"

namespace tarnel::backup {

// backup::Service with nothing implemented.
class UnimplementedService : public Service {
 public:
  base::Status BackupAll(const base::Context&) override { return base::NotImplemented("BackupAll"); }
  base::Status BackupSource(const base::Context&, int64_t, const std::string&) override {
    return base::NotImplemented("BackupSource");
  }
  base::Status BackupSourceDirected(const base::Context&, const DirectedBackupParams&) override {
    return base::NotImplemented("BackupSourceDirected");
  }
  void CancelAll(const base::Context&) override {}
  base::Status CancelBackup(const base::Context&, int64_t) override { return base::NotImplemented("CancelBackup"); }
  void Close() override {}
  base::Result<DryRunResult> DryRun(const base::Context&, int64_t) override { return base::NotImplemented("DryRun"); }
  base::Status ForceFullBackup(const base::Context&, int64_t) override {
    return base::NotImplemented("ForceFullBackup");
  }
  std::map<int64_t, BackupProgress> GetAllProgress(const base::Context&) override { return {}; }
  base::Result<std::optional<BackupProgress>> GetProgress(const base::Context&, int64_t) override {
    return base::NotImplemented("GetProgress");
  }
  base::Result<std::vector<std::string>> GetRepoPaths(const base::Context&, int64_t) override {
    return base::NotImplemented("GetRepoPaths");
  }
  base::Result<std::optional<source::Source>> GetSourceByID(const base::Context&, int64_t) override {
    return base::NotImplemented("GetSourceByID");
  }
  bool IsRunning(int64_t) override { return {}; }
  void Start() override {}
  base::Result<std::string> StartBackup(const base::Context&, int64_t, const std::string&, bool) override {
    return base::NotImplemented("StartBackup");
  }
  base::Result<std::string> StartBackupWithMessage(const base::Context&, int64_t, const std::string&,
                                                   const std::string&, bool) override {
    return base::NotImplemented("StartBackupWithMessage");
  }
  void StashCheckpointMessage(int64_t, const std::string&) override {}
};

}  // namespace tarnel::backup
