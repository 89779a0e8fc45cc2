// The staging_sessions table: one row per push of files that waits in its
// own folder to be backed up as a directed backup of its source. Every
// instant (microseconds since the Unix epoch, 0 meaning not set) comes from
// the caller; the repository never reads the clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/domain/staging/staging.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

using staging::StagingSession;
using staging::StagingStatus;

class StagingSessionRepo final : public staging::Repo {
 public:
  explicit StagingSessionRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  // Fails with the database's error when the id exists already.
  base::Status CreateSession(const base::Context& ctx, const StagingSession& s) override;
  // Writes the progress fields; source, name, trigger, message and staging
  // time never change after creation. An unknown id changes nothing.
  base::Status UpdateSession(const base::Context& ctx, const StagingSession& s) override;
  // "staging session <id> not found" when there is no such row.
  base::Result<StagingSession> GetSession(const base::Context& ctx, const std::string& id) override;
  // Waiting sessions whose retry time (if any) has come, oldest first.
  base::Result<std::vector<StagingSession>> ListPendingSessions(const base::Context& ctx, int64_t now,
                                                                int64_t limit) override;
  // Staged sessions with retries left whose retry time has come, earliest
  // retry first.
  base::Result<std::vector<StagingSession>> ListRetryableSessions(const base::Context& ctx, int64_t now,
                                                                  int64_t limit) override;
  // Finished sessions that finished before the cut-off, oldest first.
  base::Result<std::vector<StagingSession>> ListFinishedSessions(const base::Context& ctx, int64_t cutoff,
                                                                 int64_t limit) override;
  base::Status DeleteSession(const base::Context& ctx, const std::string& id) override;
  // Adds to the counters inside the statement, only while the session is
  // "staged"; otherwise nothing changes and the call succeeds.
  base::Status AppendFiles(const base::Context& ctx, const std::string& id, int64_t files, int64_t bytes) override;

 private:
  std::shared_ptr<DB> db_;
};

std::shared_ptr<StagingSessionRepo> NewStagingSessionRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
