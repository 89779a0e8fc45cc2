// A base for fakes of the pending sync store in tests: every method answers an
// error that is base::ErrNotImplemented, with the text "not implemented:
// <Method>"; a method without a Result or Status answers an empty value (a
// void one does nothing). A fake derives from it and overrides only what its
// test uses. Holds no state: safe from any task.
#pragma once

#include "pkg/base/error.h"
#include "pkg/domain/sync/sync.h"

namespace tarnel::sync {

// sync::PendingSyncRepo with nothing implemented.
class UnimplementedPendingSyncRepo : public PendingSyncRepo {
 public:
  base::Result<int64_t> Count(const base::Context&) override { return base::NotImplemented("Count"); }
  base::Result<int64_t> CountByStatus(const base::Context&, const PendingSyncStatus&) override {
    return base::NotImplemented("CountByStatus");
  }
  base::Status Create(const base::Context&, PendingSync*) override { return base::NotImplemented("Create"); }
  base::Status Delete(const base::Context&, int64_t) override { return base::NotImplemented("Delete"); }
  base::Result<PendingSync> GetByID(const base::Context&, int64_t) override { return base::NotImplemented("GetByID"); }
  base::Status IncrementRetry(const base::Context&, int64_t, const std::string&, const std::string& = "") override {
    return base::NotImplemented("IncrementRetry");
  }
  base::Result<std::vector<PendingSync>> ListAll(const base::Context&, int64_t, int64_t) override {
    return base::NotImplemented("ListAll");
  }
  base::Result<std::vector<PendingSync>> ListByRepo(const base::Context&, const std::string&) override {
    return base::NotImplemented("ListByRepo");
  }
  base::Result<std::vector<PendingSync>> ListBySource(const base::Context&, int64_t) override {
    return base::NotImplemented("ListBySource");
  }
  base::Result<std::vector<PendingSync>> ListByStatus(const base::Context&, const PendingSyncStatus&,
                                                      int64_t) override {
    return base::NotImplemented("ListByStatus");
  }
  base::Status UpdateStatus(const base::Context&, int64_t, const PendingSyncStatus&, const std::string&,
                            const std::string& = "") override {
    return base::NotImplemented("UpdateStatus");
  }
  base::Result<PendingSync> UpsertForRetry(const base::Context&, int64_t, const std::string&, const std::string&,
                                           const std::string&) override {
    return base::NotImplemented("UpsertForRetry");
  }
};

}  // namespace tarnel::sync
