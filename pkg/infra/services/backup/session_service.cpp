// Backup sessions: opening and closing them, their phases and events, and
// the recovery of sessions left running by an earlier process.
#include "pkg/infra/services/backup/session_service.h"

#include <mutex>
#include <set>
#include <unordered_map>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/errkind/errkind.h"

namespace tarnel::services {

namespace {

using session::BackupSession;
using session::SessionPhase;

base::Logger sessLog() { return base::Log().With({{"component", "sessionservice"}}); }

// Also the sign for the last page: a page with fewer items ends the listing.
constexpr int64_t kRecoverPage = 100;
// With kSnapshotAfter, the window around a session's start, in microseconds, in which a complete
// snapshot counts as its result. A session started at 10:00:00 accepts snapshots from 09:59:55 to
// 12:00:00, both ends included.
constexpr int64_t kSnapshotBefore = 5'000'000;     // 5 s
constexpr int64_t kSnapshotAfter = 7'200'000'000;  // 2 h

// Writes sessions to the store and keeps a copy of each open one in memory. The copy saves a read
// when the session is closed, and it tells recovery that a session marked "running" belongs to
// this process and must be left alone.
class sessionService : public session::Service {
 public:
  // snaps and sources may be null: recovery then skips the search for a snapshot or the update of
  // the source. A null clock means the system clock. repo is used unchecked and must be set.
  sessionService(std::shared_ptr<session::Repo> repo, std::shared_ptr<snapshot::SnapshotRepo> snaps,
                 std::shared_ptr<source::SourceRepo> sources, std::shared_ptr<base::Clock> clock)
      : repo_(std::move(repo)),
        snapshotRepo_(std::move(snaps)),
        sourceRepo_(std::move(sources)),
        clock_(clock ? std::move(clock) : base::SystemClock()) {}

  base::Result<BackupSession> StartSession(const base::Context& ctx, int64_t source_id, const std::string& name,
                                           const session::TriggerType& trigger) override {
    int64_t now = nowMicro();
    BackupSession s;
    // Start time in microseconds and source, such as "1700000000000000_7" for source 7.
    s.ID = base::Format("%d_%d", now, source_id);
    s.SourceID = source_id;
    s.SourceName = name;
    s.Status = "running";
    s.Trigger = trigger;
    s.StartedAt = now;
    // The store comes first, so a failed create leaves no session in memory that has no row.
    if (auto st = repo_->CreateSession(ctx, s); !st.ok()) return base::Errorf("create session: %w", st.error());
    std::lock_guard lk(mu_);
    active_[s.ID] = s;
    return s;
  }

  // Starts from the known session, so its ID, source, trigger and start time stay, and takes the
  // results from `done`. The end time and duration are the caller's too, unlike in FailSession and
  // CancelSession, which work them out here.
  base::Status CompleteSession(const base::Context& ctx, const std::string& id, const BackupSession& done) override {
    // Registers a session read from the store, so that store() has an entry to keep the results in
    // when the write fails.
    auto found = find(ctx, id, true);
    if (!found.ok()) return found.error();
    BackupSession s = *found;
    s.Status = "completed";
    s.SnapshotTime = done.SnapshotTime;
    s.FinishedAt = done.FinishedAt;
    s.DurationMs = done.DurationMs;
    s.TotalFiles = done.TotalFiles;
    s.NewFiles = done.NewFiles;
    s.ChangedFiles = done.ChangedFiles;
    s.DeletedFiles = done.DeletedFiles;
    s.TotalBytes = done.TotalBytes;
    s.NewBytes = done.NewBytes;
    s.CachedBytes = done.CachedBytes;
    s.HashedBytes = done.HashedBytes;
    s.UploadedBytes = done.UploadedBytes;
    s.ExcludedDirs = done.ExcludedDirs;
    s.ExcludedFiles = done.ExcludedFiles;
    s.ErrorCount = done.ErrorCount;
    s.WarningCount = done.WarningCount;
    s.RepoPaths = done.RepoPaths;
    s.IsLightweight = done.IsLightweight;
    s.SkippedLinks = done.SkippedLinks;
    s.SkippedLinkPaths = done.SkippedLinkPaths;
    s.FailedFiles = done.FailedFiles;
    // An empty message or kind in `done` doesn't erase one the session already has.
    if (!done.ErrorMessage.empty()) s.ErrorMessage = done.ErrorMessage;
    if (!done.ErrorKind.empty()) s.ErrorKind = done.ErrorKind;
    return store(ctx, s);
  }

  base::Status FailSession(const base::Context& ctx, const std::string& id, const std::string& message,
                           const std::string& error_kind) override {
    auto found = find(ctx, id, false);
    if (!found.ok()) return found.error();
    BackupSession s = *found;
    int64_t now = nowMicro();
    s.Status = "failed";
    s.FinishedAt = now;
    // Microseconds to milliseconds: a run of 2,500,000 µs is stored as 2500.
    s.DurationMs = (now - s.StartedAt) / 1000;
    s.ErrorMessage = message;
    s.ErrorKind = error_kind.empty() ? std::string(errkind::kOther) : error_kind;
    return store(ctx, s);
  }

  // Sets the kind but no message; an error message already in the session stays.
  base::Status CancelSession(const base::Context& ctx, const std::string& id) override {
    auto found = find(ctx, id, false);
    if (!found.ok()) return found.error();
    BackupSession s = *found;
    int64_t now = nowMicro();
    s.Status = "cancelled";
    s.ErrorKind = std::string(errkind::kCancelled);
    s.FinishedAt = now;
    s.DurationMs = (now - s.StartedAt) / 1000;
    return store(ctx, s);
  }

  base::Status StartPhase(const base::Context& ctx, const std::string& id, const std::string& phase) override {
    SessionPhase p;
    p.SessionID = id;
    p.Phase = phase;
    p.Status = "running";
    p.StartedAt = nowMicro();
    p.MetricsJSON = "{}";
    if (auto st = repo_->CreatePhase(ctx, &p); !st.ok()) return base::Errorf("create phase: %w", st.error());
    std::lock_guard lk(mu_);
    // Copied after CreatePhase, which gets a pointer, so anything the store wrote into the phase
    // is there for the later UpdatePhase. Starting the same phase of a session again replaces the
    // entry.
    activePhase_[phaseKey(id, phase)] = p;
    return base::Status();
  }

  // Takes the phase from memory, or else the first one in the store with this name that is still
  // running, as after a restart. When the update fails the entry stays in memory, so the call can
  // be repeated.
  base::Status FinishPhase(const base::Context& ctx, const std::string& id, const std::string& phase,
                           const std::optional<std::string>& metrics) override {
    std::optional<SessionPhase> found;
    {
      std::lock_guard lk(mu_);
      // Copies the phase, since the entry may be changed or erased by another task once the lock
      // is released.
      if (auto it = activePhase_.find(phaseKey(id, phase)); it != activePhase_.end()) found = it->second;
    }
    // Taken before the store is searched, so that the search doesn't lengthen the phase.
    int64_t now = nowMicro();
    if (!found) {
      auto list = repo_->ListPhases(ctx, id);
      if (!list.ok()) return base::Errorf("list phases: %w", list.error());
      for (const auto& p : *list) {
        if (p.Phase == phase && p.Status == "running") {
          found = p;
          break;
        }
      }
    }
    if (!found) return base::Errorf("phase %s not found for session %s", phase, id);
    found->Status = "completed";
    found->FinishedAt = now;
    found->DurationMs = (now - found->StartedAt) / 1000;
    // Without metrics the stored value stays, which is "{}" for a phase begun by StartPhase.
    if (metrics) found->MetricsJSON = *metrics;
    if (auto st = repo_->UpdatePhase(ctx, *found); !st.ok()) return base::Errorf("update phase: %w", st.error());
    std::lock_guard lk(mu_);
    activePhase_.erase(phaseKey(id, phase));
    return base::Status();
  }

  base::Status AddEvent(const base::Context& ctx, const std::string& id, const std::string& level,
                        const std::string& category, const std::string& message, const std::string& detail) override {
    session::SessionEvent e;
    e.SessionID = id;
    e.Timestamp = nowMicro();
    e.Level = level;
    e.Category = category;
    e.Message = message;
    e.DetailJSON = detail;
    return repo_->CreateEvent(ctx, &e);
  }

  base::Result<session::SessionPage> ListSessions(const base::Context& ctx,
                                                  const session::ListSessionsOptions& opts) override {
    return repo_->ListSessions(ctx, opts);
  }

  // Reads the store and not the copies in memory. Phases and events are extras: if either list
  // can't be read, the session is still returned without an error.
  base::Result<BackupSession> GetSession(const base::Context& ctx, const std::string& id) override {
    auto s = repo_->GetSession(ctx, id);
    if (!s.ok()) return s.error();
    if (auto phases = repo_->ListPhases(ctx, id); phases.ok()) s->Phases = *phases;
    if (auto events = repo_->ListEvents(ctx, id); events.ok()) s->Events = *events;
    return s;
  }

  base::Result<session::SessionStats> GetSessionStats(const base::Context& ctx, int64_t source_id, int days) override {
    return repo_->GetSessionStats(ctx, source_id, days);
  }

  // Looks at every session the store calls running and this process doesn't hold. One with a
  // matching snapshot becomes completed, the others failed; both count as recovered once the store
  // has taken the change. Sources whose scheduled run failed this way are returned for a new run.
  session::RecoverResult RecoverStaleSessions(const base::Context& ctx) override {
    // Noted before the listing. A session that was open then may be listed as running and closed a
    // moment later; without this set it would no longer be found in active_ and its real result
    // would be overwritten.
    std::set<std::string> held;
    {
      std::lock_guard lk(mu_);
      for (const auto& [id, s] : active_) held.insert(id);
    }
    std::vector<BackupSession> running;
    // Collects all pages before changing a row. Marking the first 100 as failed would take them
    // out of the "running" list, and offset 100 would then skip the next 100. With 250 sessions
    // the pages hold 100, 100 and 50.
    for (int64_t offset = 0;; offset += kRecoverPage) {
      session::ListSessionsOptions o;
      o.Status = "running";
      o.Limit = kRecoverPage;
      o.Offset = offset;
      auto page = repo_->ListSessions(ctx, o);
      if (!page.ok()) {
        sessLog().Error("RecoverStaleSessions: failed to list running sessions", {{"error", page.error()}});
        // The sessions from the pages read so far are still handled.
        break;
      }
      running.insert(running.end(), page->Items.begin(), page->Items.end());
      if (static_cast<int64_t>(page->Items.size()) < kRecoverPage) break;
    }
    session::RecoverResult out;
    int64_t now = nowMicro();
    for (auto s : running) {
      if (held.count(s.ID)) continue;
      {
        // Catches a session started after `held` was filled but before the listing.
        std::lock_guard lk(mu_);
        if (active_.count(s.ID)) continue;
      }
      if (tryRecoverAsCompleted(ctx, s)) {
        ++out.Recovered;
        continue;
      }
      s.Status = "failed";
      s.ErrorMessage = "session interrupted: process restarted while backup was running";
      s.ErrorKind = std::string(errkind::kOther);
      s.FinishedAt = now;
      // Without a start time the difference would be the whole time since 1970.
      if (s.StartedAt > 0) s.DurationMs = (now - s.StartedAt) / 1000;
      if (auto st = repo_->UpdateSession(ctx, s); !st.ok()) {
        sessLog().Error("RecoverStaleSessions: failed to mark session as failed",
                        {{"session_id", s.ID}, {"error", st.error()}});
        // Not counted and not requeued, and the source keeps its last result, because the store
        // did not take the change.
        continue;
      }
      ++out.Recovered;
      sessLog().Error("RecoverStaleSessions: marked stale session as failed",
                      {{"session_id", s.ID}, {"source_id", s.SourceID}});
      markSourceInterrupted(ctx, s);
      // Each source is listed once: two interrupted scheduled sessions of source 4 give a
      // Recovered of 2 but a single 4 in Requeue. Runs with another trigger are not repeated.
      if (s.Trigger == "schedule" &&
          std::find(out.Requeue.begin(), out.Requeue.end(), s.SourceID) == out.Requeue.end()) {
        out.Requeue.push_back(s.SourceID);
      }
    }
    return out;
  }

 private:
  static std::string phaseKey(const std::string& id, const std::string& phase) { return id + "_" + phase; }
  int64_t nowMicro() const { return clock_->Now().UnixMicro(); }

  // The session to close: held in memory, else read from the store (and
  // registered when `keep` is set).
  base::Result<BackupSession> find(const base::Context& ctx, const std::string& id, bool keep) {
    {
      std::lock_guard lk(mu_);
      if (auto it = active_.find(id); it != active_.end()) return it->second;
    }
    auto s = repo_->GetSession(ctx, id);
    if (!s.ok()) return base::Errorf("session %s not found: %w", id, s.error());
    // A read that succeeds but brings an empty ID also counts as not found.
    if (s->ID.empty()) return base::Errorf("session %s not found", id);
    if (keep) {
      std::lock_guard lk(mu_);
      active_[id] = *s;
    }
    return s;
  }

  // Writes the closed session and only then forgets it. Erased earlier, it could be taken by
  // recovery for a stale one while its row still says "running". After a failed write the entry,
  // if there is one, holds the closed state, and a repeated close starts from it.
  base::Status store(const base::Context& ctx, const BackupSession& s) {
    if (auto st = repo_->UpdateSession(ctx, s); !st.ok()) {
      std::lock_guard lk(mu_);
      if (auto it = active_.find(s.ID); it != active_.end()) it->second = s;
      return base::Errorf("update session: %w", st.error());
    }
    std::lock_guard lk(mu_);
    active_.erase(s.ID);
    return base::Status();
  }

  // Decides by the snapshots whether the run had in fact finished. False means the caller marks
  // the session as failed; that includes a failed list, a session without a start time and a
  // failed update.
  bool tryRecoverAsCompleted(const base::Context& ctx, BackupSession& s) {
    if (!snapshotRepo_) return false;
    snapshot::ListOptions o;
    o.Limit = 5;
    auto page = snapshotRepo_->List(ctx, s.SourceID, o);
    if (!page.ok() || s.StartedAt <= 0) return false;
    // Points into page->Items, so `page` has to live as long as `match` is used. The first fitting
    // snapshot in list order wins, among at most five.
    const snapshot::Snapshot* match = nullptr;
    for (const auto& snap : page->Items) {
      if (snap.Status == "complete" && snap.Timestamp > 0 && snap.Timestamp >= s.StartedAt - kSnapshotBefore &&
          snap.Timestamp <= s.StartedAt + kSnapshotAfter) {
        match = &snap;
        break;
      }
    }
    if (!match) return false;
    s.Status = "completed";
    // The snapshot's time stands in for the unknown end: a start at 10:00:00 and a snapshot at
    // 10:03:00 give 180,000 ms.
    s.FinishedAt = match->Timestamp;
    s.TotalFiles = match->FileCount;
    s.TotalBytes = match->TotalSize;
    s.NewFiles = match->NewFiles;
    s.ChangedFiles = match->ChangedFiles;
    s.NewBytes = match->NewBytes;
    s.DurationMs = (s.FinishedAt - s.StartedAt) / 1000;
    s.ErrorMessage.clear();
    s.ErrorKind.clear();
    if (auto st = repo_->UpdateSession(ctx, s); !st.ok()) {
      sessLog().Error("RecoverStaleSessions: failed to mark session as completed",
                      {{"session_id", s.ID}, {"error", st.error()}});
      return false;
    }
    if (sourceRepo_ && s.FinishedAt > 0) {
      // A failure here is only logged, since the session is already stored as completed.
      if (auto st = sourceRepo_->UpdateRecoveryStats(ctx, s.SourceID, s.FinishedAt, s.TotalFiles, s.TotalBytes);
          !st.ok()) {
        sessLog().Warn("RecoverStaleSessions: failed to update source stats",
                       {{"source_id", s.SourceID}, {"error", st.error()}});
      }
    }
    sessLog().Info("RecoverStaleSessions: marked stale session as completed (snapshot found)",
                   {{"session_id", s.ID}, {"source_id", s.SourceID}});
    return true;
  }

  // The interrupted run is the source's last result (an earlier success
  // no longer is); the time of its last backup stays. A source whose last
  // result was recorded after the session started (a later run) keeps it.
  void markSourceInterrupted(const base::Context& ctx, const BackupSession& s) {
    if (!sourceRepo_) return;
    auto src = sourceRepo_->GetByID(ctx, s.SourceID);
    // Two things to check: the read may fail, and it may succeed without finding the source.
    // Neither stops the recovery.
    if (!src.ok() || !src->has_value()) return;
    const source::Source& cur = **src;
    if (cur.LastFinishedAt > s.StartedAt) return;
    // The old end time is passed back in, which is how the time of the last backup stays the same.
    if (auto st = sourceRepo_->UpdateLastBackupResult(ctx, s.SourceID, source::kStatusFailed, s.ErrorMessage,
                                                      cur.LastFinishedAt, s.ErrorKind);
        !st.ok()) {
      sessLog().Warn("RecoverStaleSessions: failed to record the interrupted run",
                     {{"source_id", s.SourceID}, {"error", st.error()}});
    }
  }

  std::shared_ptr<session::Repo> repo_;
  std::shared_ptr<snapshot::SnapshotRepo> snapshotRepo_;
  std::shared_ptr<source::SourceRepo> sourceRepo_;
  std::shared_ptr<base::Clock> clock_;
  // Guards the two maps below. It is never held during a call to a repository, so a slow store
  // doesn't block other sessions; that is why the methods work on copies.
  std::mutex mu_;
  // By session ID. An entry leaves only when store() has written the closed session.
  std::unordered_map<std::string, BackupSession> active_;
  // By phaseKey. An entry leaves only when FinishPhase has updated the store.
  std::unordered_map<std::string, SessionPhase> activePhase_;
};

}  // namespace

// The only way to get the service from outside, as its class is local to this file. The same null
// rules hold as for the constructor.
std::shared_ptr<session::Service> NewSessionService(std::shared_ptr<session::Repo> repo,
                                                    std::shared_ptr<snapshot::SnapshotRepo> snapshots,
                                                    std::shared_ptr<source::SourceRepo> sources,
                                                    std::shared_ptr<base::Clock> clock) {
  return std::make_shared<sessionService>(std::move(repo), std::move(snapshots), std::move(sources), std::move(clock));
}

}  // namespace tarnel::services
