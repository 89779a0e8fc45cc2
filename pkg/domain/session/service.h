// The session service as its callers see it: one durable record per backup
// run, opened when the run starts and closed as completed, failed or
// cancelled. Safe to call from any task at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domain/session/session.h"

namespace tarnel::session {

class Service {
 public:
  virtual ~Service() = default;
  // Opens a "running" session with the id "<start µs>_<source id>".
  virtual base::Result<BackupSession> StartSession(const base::Context& ctx, int64_t source_id,
                                                   const std::string& source_name, const TriggerType& trigger) = 0;
  // Copies the counters, end time and duration of `done`, its left-out
  // links and failed files (and its error text and kind, when set) into the session
  // and marks it "completed". CompleteSession, FailSession and
  // CancelSession fail with "session %s not found: ..." for an unknown id.
  virtual base::Status CompleteSession(const base::Context& ctx, const std::string& id, const BackupSession& done) = 0;
  // Marks the session "failed" with the message and the error's kind
  // (errkind), ended now.
  virtual base::Status FailSession(const base::Context& ctx, const std::string& id, const std::string& message,
                                   const std::string& error_kind) = 0;
  // Marks the session "cancelled" (of error kind "cancelled"), ended now.
  virtual base::Status CancelSession(const base::Context& ctx, const std::string& id) = 0;
  // Records a "running" phase of the session starting now; the session is
  // not looked up.
  virtual base::Status StartPhase(const base::Context& ctx, const std::string& id, const std::string& phase) = 0;
  // Marks the session's running phase of that name "completed", ended now.
  // Metrics are an object text; none keeps the stored metrics. No such
  // running phase fails with "phase %s not found for session %s".
  virtual base::Status FinishPhase(const base::Context& ctx, const std::string& id, const std::string& phase,
                                   const std::optional<std::string>& metrics_json) = 0;
  // Records an event of the session now; the session is not looked up.
  virtual base::Status AddEvent(const base::Context& ctx, const std::string& id, const std::string& level,
                                const std::string& category, const std::string& message,
                                const std::string& detail_json) = 0;
  // As Repo::ListSessions.
  virtual base::Result<SessionPage> ListSessions(const base::Context& ctx, const ListSessionsOptions& opts) = 0;
  // An unknown id fails as Repo::GetSession does. With its phases and events (each left out when it cannot be read).
  virtual base::Result<BackupSession> GetSession(const base::Context& ctx, const std::string& id) = 0;
  // As Repo::GetSessionStats.
  virtual base::Result<SessionStats> GetSessionStats(const base::Context& ctx, int64_t source_id, int days) = 0;
  // Closes the sessions an earlier process left "running"; never fails.
  virtual RecoverResult RecoverStaleSessions(const base::Context& ctx) = 0;
};

}  // namespace tarnel::session
