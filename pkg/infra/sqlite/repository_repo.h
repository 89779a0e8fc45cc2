// The repositories table: the registered repositories, keyed by their exact
// path (case-sensitive), with their reachability state.
//
// Reads return database failures as errors, never as an absent record or a
// short list. The object holds only the shared handle and a clock and may be
// used from any number of tasks at once.
#pragma once

#include <memory>

#include "pkg/base/clock.h"
#include "pkg/domain/repository/repository.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

class RepositoryRepo final : public repository::RepositoryRepo {
 public:
  explicit RepositoryRepo(std::shared_ptr<DB> db, std::shared_ptr<base::Clock> clock = base::SystemClock())
      : db_(std::move(db)), clock_(std::move(clock)) {}
  // An empty Format is stored as "ombrel"; the record's UnreachableAt and
  // UnreachableMsg are not written (a new repository is reachable) and its
  // CloudConfig is not stored.
  base::Status Create(const base::Context& ctx, repository::Repository* r) override;
  base::Status Delete(const base::Context& ctx, const std::string& path) override;
  base::Result<std::optional<repository::Repository>> GetByPath(const base::Context& ctx,
                                                                const std::string& path) override;
  base::Result<std::vector<repository::Repository>> List(const base::Context& ctx) override;
  base::Status MarkReachable(const base::Context& ctx, const std::string& path) override;
  base::Status MarkUnreachable(const base::Context& ctx, const std::string& path, const std::string& message) override;
  base::Status UpdateDisplayName(const base::Context& ctx, const std::string& path, const std::string& name) override;
  base::Status UpdateEncrypted(const base::Context& ctx, const std::string& path, bool encrypted) override;

 private:
  std::shared_ptr<DB> db_;
  std::shared_ptr<base::Clock> clock_;
};

std::shared_ptr<RepositoryRepo> NewRepositoryRepo(std::shared_ptr<DB> db,
                                                  std::shared_ptr<base::Clock> clock = base::SystemClock());

}  // namespace tarnel::sqlite
