// The backup_sessions table with its session_phases and session_events: one
// row per backup run, its timed phases and its events. Creating and updating
// a session retry a busy database; every other operation runs once.
#pragma once

#include <memory>

#include "pkg/domain/session/session.h"
#include "pkg/infra/sqlite/db.h"

namespace tarnel::sqlite {

class SessionRepo final : public session::Repo {
 public:
  explicit SessionRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // Writes id, source, name, snapshot time, status, trigger, start and
  // repository paths; the other columns take their defaults.
  base::Status CreateSession(const base::Context& ctx, const session::BackupSession& s) override;
  // Writes everything but the source, its name, the trigger and the start.
  // An unknown id changes nothing and is no error.
  base::Status UpdateSession(const base::Context& ctx, const session::BackupSession& s) override;
  base::Result<session::BackupSession> GetSession(const base::Context& ctx, const std::string& id) override;
  // Newest start first; a limit below 1 is 20, above 200 is 200.
  base::Result<session::SessionPage> ListSessions(const base::Context& ctx,
                                                  const session::ListSessionsOptions& opts) override;
  base::Result<session::SessionStats> GetSessionStats(const base::Context& ctx, int64_t source_id, int days) override;
  // Never deletes a running session. The phases and events of the deleted
  // sessions go with them in the same transaction.
  base::Result<int64_t> PurgeOldSessions(const base::Context& ctx, int days) override;
  base::Status CreatePhase(const base::Context& ctx, session::SessionPhase* p) override;
  base::Status UpdatePhase(const base::Context& ctx, const session::SessionPhase& p) override;
  // Oldest start first.
  base::Result<std::vector<session::SessionPhase>> ListPhases(const base::Context& ctx,
                                                              const std::string& session_id) override;
  base::Status CreateEvent(const base::Context& ctx, session::SessionEvent* e) override;
  base::Status CreateEvents(const base::Context& ctx, std::vector<session::SessionEvent>* events) override;
  // Oldest first.
  base::Result<std::vector<session::SessionEvent>> ListEvents(const base::Context& ctx,
                                                              const std::string& session_id) override;

 private:
  std::shared_ptr<DB> db_;
};

std::shared_ptr<SessionRepo> NewSessionRepo(std::shared_ptr<DB> db);

}  // namespace tarnel::sqlite
