// Bases for fakes of the source service and the source store in tests: every
// method answers an error that is base::ErrNotImplemented, with the text "not
// implemented: <Method>"; a method without a Result or Status answers an empty
// value (a void one does nothing). A fake derives from it and overrides only
// what its test uses. Holds no state: safe from any task.
#pragma once

#include "pkg/base/error.h"
#include "pkg/domain/source/service.h"
#include "pkg/domain/source/source.h"

namespace tarnel::source {

// source::Service with nothing implemented.
class UnimplementedService : public Service {
 public:
  // The answer is an error, not "no conflict", so a fake for code that asks before deleting has to
  // override this to let the delete go on.
  base::Status CheckDeleteConflict(const base::Context&, int64_t, const std::vector<std::string>&) override {
    return base::NotImplemented("CheckDeleteConflict");
  }
  // There is no Result to carry an error, so a caller sees "nothing excluded" and goes on. A test
  // that depends on exclusions must override this, as forgetting it gives no failure.
  std::vector<std::string> ComputeAutoExcludedPaths(const base::Context&, const std::string&) override { return {}; }
  base::Result<Source> Create(const base::Context&, const CreateSourceRequest&) override {
    return base::NotImplemented("Create");
  }
  // The error takes the place of the DeleteResult, so no partly filled result reaches the caller.
  base::Result<DeleteResult> Delete(const base::Context&, int64_t, bool, const std::vector<std::string>&) override {
    return base::NotImplemented("Delete");
  }
  base::Result<DetachResult> DetachRepository(const base::Context&, const std::string&) override {
    return base::NotImplemented("DetachRepository");
  }
  // Not the same as a miss, which would be ok with an empty optional; a test of the "no such
  // source" path has to override this.
  base::Result<std::optional<Source>> GetByCloudID(const base::Context&, const std::string&) override {
    return base::NotImplemented("GetByCloudID");
  }
  base::Result<std::optional<Source>> GetByID(const base::Context&, int64_t) override {
    return base::NotImplemented("GetByID");
  }
  base::Result<std::optional<Source>> GetByPath(const base::Context&, const std::string&) override {
    return base::NotImplemented("GetByPath");
  }
  // An empty list looks just like a system with no candidates, so an unexpected call here goes
  // unnoticed.
  std::vector<Candidate> GetCandidates(const base::Context&) override { return {}; }
  std::vector<CleanupStatus> GetCleanupStatuses() override { return {}; }
  // Unlike GetCandidates, this reports an error, so a caller cannot take it for an empty store.
  base::Result<std::vector<Source>> List(const base::Context&) override { return base::NotImplemented("List"); }
  base::Result<std::vector<Source>> ListEnabled(const base::Context&) override {
    return base::NotImplemented("ListEnabled");
  }
  base::Status SetAIEnabled(const base::Context&, int64_t, bool) override {
    return base::NotImplemented("SetAIEnabled");
  }
  base::Result<Source> Takeover(const base::Context&, int64_t, const std::string&) override {
    return base::NotImplemented("Takeover");
  }
  base::Status Update(const base::Context&, int64_t, const UpdateSourceRequest&) override {
    return base::NotImplemented("Update");
  }
};

// source::SourceRepo with nothing implemented.
class UnimplementedSourceRepo : public SourceRepo {
 public:
  base::Result<std::vector<Source>> List(const base::Context&) override { return base::NotImplemented("List"); }
  base::Result<std::vector<Source>> ListEnabled(const base::Context&) override {
    return base::NotImplemented("ListEnabled");
  }
  base::Result<int64_t> CountEnabled(const base::Context&) override { return base::NotImplemented("CountEnabled"); }
  // The error is ErrNotImplemented and not ErrSourceNotFound, so code that handles a missing
  // source separately does not take that branch.
  base::Result<std::optional<Source>> GetByID(const base::Context&, int64_t) override {
    return base::NotImplemented("GetByID");
  }
  base::Result<std::optional<Source>> GetByPath(const base::Context&, const std::string&) override {
    return base::NotImplemented("GetByPath");
  }
  base::Result<std::optional<Source>> GetByCloudID(const base::Context&, const std::string&) override {
    return base::NotImplemented("GetByCloudID");
  }
  // The record is not touched, so its ID and times stay as the caller left them.
  base::Status Create(const base::Context&, Source*) override { return base::NotImplemented("Create"); }
  base::Status Update(const base::Context&, Source*) override { return base::NotImplemented("Update"); }
  // Fails for any ID, whereas a store that keeps the contract accepts an unknown one.
  base::Status Delete(const base::Context&, int64_t) override { return base::NotImplemented("Delete"); }
  base::Result<std::vector<std::string>> GetRepoPaths(const base::Context&, int64_t) override {
    return base::NotImplemented("GetRepoPaths");
  }
  base::Result<std::map<int64_t, std::vector<std::string>>> GetAllRepoPaths(const base::Context&) override {
    return base::NotImplemented("GetAllRepoPaths");
  }
  base::Status SetRepoPaths(const base::Context&, int64_t, const std::vector<std::string>&) override {
    return base::NotImplemented("SetRepoPaths");
  }
  // Does not go through SetRepoPaths as FakeSourceRepo does, so a fake that overrides one of them
  // still gets an error from the other.
  base::Status ClearRepoPaths(const base::Context&, int64_t) override { return base::NotImplemented("ClearRepoPaths"); }
  // The narrow updates from here down are separate from Update; overriding Update does not make
  // them succeed.
  base::Status UpdateStats(const base::Context&, int64_t, int64_t, int64_t) override {
    return base::NotImplemented("UpdateStats");
  }
  base::Status UpdateRecoveryStats(const base::Context&, int64_t, int64_t, int64_t, int64_t) override {
    return base::NotImplemented("UpdateRecoveryStats");
  }
  base::Status UpdateLastBackupAt(const base::Context&, int64_t) override {
    return base::NotImplemented("UpdateLastBackupAt");
  }
  // Default arguments of a virtual method come from the static type at the call, not from the
  // override that runs. They are therefore repeated here with the values FakeSourceRepo uses, an
  // empty kind and 0 links.
  base::Status UpdateLastBackupResult(const base::Context&, int64_t, const BackupStatus&, const std::string&, int64_t,
                                      const std::string& = "", int64_t = 0) override {
    return base::NotImplemented("UpdateLastBackupResult");
  }
  base::Status UpdateLockedFiles(const base::Context&, int64_t, const std::vector<std::string>&, int64_t) override {
    return base::NotImplemented("UpdateLockedFiles");
  }
  base::Status UpdateCloudID(const base::Context&, int64_t, const std::string&) override {
    return base::NotImplemented("UpdateCloudID");
  }
  base::Status SetVolumeBinding(const base::Context&, int64_t, bool, const std::string&, const std::string&) override {
    return base::NotImplemented("SetVolumeBinding");
  }
};

}  // namespace tarnel::source
