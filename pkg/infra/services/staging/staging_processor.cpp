// Staging processor: waiting sessions become directed backups of their
// sources, deferred while the source is busy, retried, annotated with a
// note on the new snapshot and cleaned up once they are old.
#include <filesystem>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/domain/backup/backup.h"
#include "pkg/infra/fsutil/fsutil.h"
#include "pkg/infra/services/snapshot/ai_service.h"
#include "pkg/infra/services/staging/staging_internal.h"

namespace tarnel::services {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using staging::FilePush;
using staging::StagingSession;

namespace {

base::Logger cleanupLog() { return base::Log().With({{"component", "stagingservice"}}); }

constexpr int64_t kStagingMicrosPerSecond = 1000000;
constexpr int64_t kDeferWindowUs = 30LL * 60 * kStagingMicrosPerSecond;
constexpr int64_t kListLimit = 10;

int64_t micros(base::Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

// The wait before the next try when the source is busy, with its reason;
// nothing for any other failure.
std::optional<std::pair<base::Duration, std::string>> stagingDeferrableWait(const base::Error& err) {
  // The pause is the remaining interval plus 250ms, and at least one second: a RetryAfter of 500ms
  // gives 750ms and is raised to 1s, while 90s gives 90.25s.
  if (const auto* tr = base::As<backup::TooRecentError>(err)) {
    base::Duration wait = tr->RetryAfter + 250ms;
    if (wait < 1s) wait = 1s;
    return std::make_pair(wait, std::string("minimum backup interval not elapsed"));
  }
  if (base::Is(err, backup::ErrAlreadyRunning)) {
    return std::make_pair(base::Duration(30s), std::string("another backup for this source is still running"));
  }
  return std::nullopt;
}

// For 30 minutes after staging, a busy source may hold a session back without using up its
// retries. At 29 minutes another deferral is granted; at exactly 30 the comparison fails and the
// failure counts as a try. A StagedAt of 0 has no age to measure and stays inside the window.
bool withinDeferWindow(const StagingSession& s, int64_t now) {
  return s.StagedAt == 0 || now - s.StagedAt < kDeferWindowUs;
}

// Takes the count after the failed try has been added: the first failure waits 30s, the second
// 60s, later ones 120s. With MaxRetries 3 the 120s are not reached, because processSession tests 3
// < 3 at the third failure and ends the session.
base::Duration retryDelay(int64_t retryCount) {
  if (retryCount == 1) return 30s;
  if (retryCount == 2) return 60s;
  return 120s;
}

// The relative path as the system stores it: "/" separators.
std::string slashPath(const std::string& rel) {
  std::string out = rel;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace

// Builds a headline, an empty line and the details. With no message, two pushed files and one
// deletion, the headline is "push: 3 file(s)", then come the totals of each kind and the paths
// marked + and -, at most 20 of a kind. Without files the headline stands alone.
std::string buildStagingNoteContent(const std::string& message, const std::vector<FilePush>& files) {
  std::vector<const FilePush*> adds, dels;
  int64_t addBytes = 0;
  for (const auto& f : files) {
    if (f.Action == "delete") {
      dels.push_back(&f);
    } else {
      adds.push_back(&f);
      addBytes += f.Size;
    }
  }
  std::string first = message;
  if (first.empty()) {
    first = files.empty() ? "backup completed" : base::Format("push: %d file(s)", static_cast<int64_t>(files.size()));
  }
  std::vector<std::string> more;
  if (!adds.empty()) {
    more.push_back(base::Format("Pushed: %d file(s), %s", static_cast<int64_t>(adds.size()), humanBytes(addBytes)));
  }
  if (!dels.empty()) more.push_back(base::Format("Deleted: %d file(s)", static_cast<int64_t>(dels.size())));
  auto list = [&](const std::vector<const FilePush*>& v, const char* mark) {
    for (size_t i = 0; i < v.size() && i < 20; ++i) more.push_back(base::Format("  %s %s", mark, v[i]->RelPath));
    if (v.size() > 20) more.push_back(base::Format("  ... and %d more", static_cast<int64_t>(v.size() - 20)));
  };
  list(adds, "+");
  list(dels, "-");
  std::string out = first;
  if (!more.empty()) {
    out += "\n";
    for (const auto& l : more) out += "\n" + l;
  }
  return out;
}

// Turns the entries into the JSON array stored with the note. Separators are unified first, so
// that the "./" test also catches the backslash form: ".\docs\a.txt" becomes "./docs/a.txt" and
// then "docs/a.txt".
std::string buildPushedFiles(const std::vector<FilePush>& files) {
  std::vector<snapshot::PushedFileEntry> entries;
  for (const auto& f : files) {
    std::string p = slashPath(f.RelPath);
    if (p.rfind("./", 0) == 0) p = p.substr(2);
    entries.push_back({p, f.Action, f.Size});
  }
  base::Json arr = base::Json::array();
  for (const auto& e : entries) arr.push_back(snapshot::ToJson(e));
  return base::JsonEncode(arr);
}

// ---- processing ----

void stagingService::persistSession(const base::Context& ctx, const StagingSession& s) {
  if (auto st = d.Repo->UpdateSession(ctx, s); !st.ok()) {
    stagingLog().Error("persist staging session failed",
                       {{"session_id", s.ID}, {"status", s.Status}, {"error", st.error()}});
  }
}

// Carries at most one waiting session to success per call; deferred and failed ones are passed on
// the way. The returned status speaks for the listing alone, as runSessions logs the failures of
// single sessions.
base::Status stagingService::ProcessNext(const base::Context& ctx) {
  auto list = d.Repo->ListPendingSessions(ctx, nowMicros(), kListLimit);
  if (!list.ok()) return list.error();
  runSessions(ctx, *list, true, "process session failed");
  return base::OkStatus();
}

base::Status stagingService::ProcessRetryable(const base::Context& ctx) {
  auto list = d.Repo->ListRetryableSessions(ctx, nowMicros(), kListLimit);
  if (!list.ok()) return list.error();
  runSessions(ctx, *list, false, "retry session failed");
  return base::OkStatus();
}

void stagingService::runSessions(const base::Context& ctx, const std::vector<StagingSession>& list, bool stopAtSuccess,
                                 const char* failureText) {
  for (const auto& s : list) {
    {
      // The source is claimed under the mutex, so two callers at once cannot back up the same
      // source together; a session whose source is taken is left untouched for a later round. The
      // mutex is released before processSession, which takes it again itself: std::mutex is not
      // recursive, and holding it here would deadlock.
      std::lock_guard<std::mutex> lk(mu);
      if (runningSources.count(s.SourceID)) continue;
      runningSources.insert(s.SourceID);
    }
    auto st = processSession(ctx, s);
    {
      std::lock_guard<std::mutex> lk(mu);
      runningSources.erase(s.SourceID);
    }
    if (st.ok()) {
      if (stopAtSuccess) return;
      continue;
    }
    auto wait = stagingDeferrableWait(st.error());
    if (wait && withinDeferWindow(s, nowMicros())) {
      stagingLog().Info("staging session deferred: source busy", {{"session_id", s.ID},
                                                                  {"source_id", s.SourceID},
                                                                  {"reason", wait->second},
                                                                  {"retry_after", base::FormatDuration(wait->first)}});
      continue;
    }
    stagingLog().Error(failureText, {{"error", st.error()}, {"session_id", s.ID}});
  }
}

base::Status stagingService::processSession(const base::Context& ctx, StagingSession s) {
  {
    // The start is taken under the session's lock, so no addition is
    // half-way when the backup reads the folder; the row is read again for
    // what the additions changed.
    auto lock = sessionLock(s.ID);
    std::lock_guard<std::mutex> held(*lock);
    auto fresh = d.Repo->GetSession(ctx, s.ID);
    if (fresh.ok()) s = *fresh;
    // appendFilesToSession accepts additions only in "staged", so once this is stored they are
    // turned away, and the manifest can be read below without the lock.
    s.Status = "running";
    s.StartedAt = nowMicros();
    persistSession(ctx, s);
  }
  auto m = readStagingManifest((fs::path(s.StagingDir) / "manifest.json").string());
  if (!m.ok()) {
    s.Status = "failed";
    s.ErrorMessage = base::Format("read manifest: %s", m.error().message());
    s.FinishedAt = nowMicros();
    persistSession(ctx, s);
    return m.error();
  }
  auto st = executeStagedBackup(ctx, s, *m);
  if (st.ok()) {
    s.Status = "completed";
    s.ErrorMessage.clear();
    s.FinishedAt = nowMicros();
    persistSession(ctx, s);
    std::string dir = s.StagingDir;
    auto clock = d.Clock;
    // The folder goes 30 seconds after success, in a task of its own, so the caller is not held
    // up. Close cuts the sleep short; the folder then stays until Cleanup finds it through the
    // session's row.
    spawn([dir, clock](const base::Context& c) {
      if (!clock->Sleep(c, 30s)) return;
      // Cleanup may remove the same folder at the same time; the retrying
      // removal copes with entries vanishing under it.
      (void)fsutil::RemoveAllWithRetry(dir);
    });
    return base::OkStatus();
  }
  auto wait = stagingDeferrableWait(st.error());
  int64_t now = nowMicros();
  // A deferral leaves RetryCount alone, so waiting for a busy source costs no tries. Once the
  // window has passed, the same error takes the other branch and is counted.
  if (wait && withinDeferWindow(s, now)) {
    s.Status = "staged";
    s.ErrorMessage = st.error().message();
    s.NextRetryAt = now + micros(wait->first);
  } else {
    s.RetryCount++;
    s.ErrorMessage = st.error().message();
    if (s.RetryCount < s.MaxRetries) {
      s.Status = "staged";
      s.NextRetryAt = now + micros(retryDelay(s.RetryCount));
    } else {
      s.Status = "failed";
      s.FinishedAt = now;
    }
  }
  persistSession(ctx, s);
  return st;
}

base::Status stagingService::executeStagedBackup(const base::Context& ctx, const StagingSession& s,
                                                 const stagingManifest& m) {
  std::shared_ptr<backup::Service> svc;
  {
    // The pointer is copied so that the backup runs without the mutex and keeps its service even
    // if SetBackupService swaps it meanwhile.
    std::lock_guard<std::mutex> lk(mu);
    svc = backupSvc;
  }
  if (!svc) return base::Error("backup service not available");
  backup::DirectedBackupParams p;
  p.SourceID = s.SourceID;
  p.StagingDir = s.StagingDir;
  p.Message = s.Message;
  for (const auto& f : m.Files) {
    // Deletions go by path alone and need nothing in the staging folder. An addition needs its
    // staged file; one without it is logged and left out rather than failing the backup.
    if (f.Action == "delete") {
      p.DeleteFiles.push_back(f.RelPath);
      continue;
    }
    fs::path staged = fs::path(s.StagingDir) / "files" / slashPath(f.RelPath);
    std::error_code ec;
    (void)fs::symlink_status(staged, ec);
    if (ec) {
      stagingLog().Info("staged file not found, skipping", {{"path", staged.string()}});
      continue;
    }
    p.AddFiles.push_back({f.RelPath, f.Size, f.Mode, f.Mtime});
  }
  if (auto st = svc->BackupSourceDirected(ctx, p); !st.ok()) return st;
  if (!d.NoteRepo || !d.SnapshotRepo) return base::OkStatus();
  // Integer division cuts the start to its whole second: 12,345,678 becomes 12,000,000. A snapshot
  // stamped 12,000,000 by the same run would otherwise look older than the start, and writeNote
  // would wait for it in vain.
  int64_t startedSec = s.StartedAt / kStagingMicrosPerSecond * kStagingMicrosPerSecond;
  auto self = shared_from_this();
  spawn([self, s, m, startedSec](const base::Context&) { self->writeNote(s, m, startedSec); });
  return base::OkStatus();
}

void stagingService::writeNote(const StagingSession& s, const stagingManifest& m, int64_t startedSec) {
  const auto bg = base::Context::Background();
  // Fifty looks with 49 pauses of 200ms make about 9.8 seconds, plus the time of the queries. A
  // listing error, an empty list and a first entry older than the start are all treated as not
  // there yet.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (attempt > 0 && !d.Clock->Sleep(serviceCtx, 200ms)) return;
    snapshot::ListOptions o;
    o.Limit = 1;
    auto page = d.SnapshotRepo->List(bg, s.SourceID, o);
    if (!page.ok() || page->Items.empty() || page->Items.front().Timestamp < startedSec) continue;
    snapshot::SnapshotNote n;
    n.SourceID = s.SourceID;
    n.SnapshotTime = page->Items.front().Timestamp;
    n.Content = buildStagingNoteContent(s.Message, m.Files);
    n.PushedFiles = buildPushedFiles(m.Files);
    n.Source = m.NoteSource.empty() ? "push" : m.NoteSource;
    n.CreatedAt = nowMicros();
    if (auto st = d.NoteRepo->Create(bg, &n); !st.ok()) {
      stagingLog().Error("failed to create snapshot note", {{"source_id", s.SourceID}, {"error", st.error()}});
    }
    staging::NoteCreatedHook hook;
    {
      // The hook is copied out and called without the mutex, so it can call back into
      // SetOnNoteCreated or SetBackupService without deadlocking.
      std::lock_guard<std::mutex> lk(mu);
      hook = onNoteCreated;
    }
    if (hook) hook(bg, s.SourceID);
    return;
  }
  stagingLog().Warn("timed out waiting for snapshot to create note", {{"source_id", s.SourceID}});
}

base::Status stagingService::Cleanup(const base::Context& ctx, int64_t max_age_us) {
  int64_t now = nowMicros();
  auto list = d.Repo->ListFinishedSessions(ctx, now - max_age_us, 100);
  if (!list.ok()) return base::Errorf("list finished sessions: %w", list.error());
  int64_t deleted = 0;
  for (const auto& s : *list) {
    // The folder goes before the row: the row records the folder's path, and deleting it first
    // would leave a folder that could not be removed with nothing pointing to it.
    if (!s.StagingDir.empty()) {
      auto removed = fsutil::RemoveAllWithRetry(s.StagingDir);
      if (!removed.ok()) {
        // The session stays listed, so the next cleanup tries again.
        cleanupLog().Warn("cleanup: staging folder not removed", {{"session_id", s.ID}, {"error", removed.error()}});
        continue;
      }
    }
    if (d.Repo->DeleteSession(ctx, s.ID).ok()) ++deleted;
  }
  if (deleted > 0) {
    cleanupLog().Info("cleanup: removed expired sessions (s)",
                      {{"max_age_s", max_age_us / kStagingMicrosPerSecond}, {"count", deleted}});
  }
  int days = noteRetentionDays;
  // A retention of zero or less turns the removal of notes off. The cutoff is worked out in 64
  // bits: 90 days are 7,776,000,000,000 microseconds.
  if (d.NoteRepo && days > 0) {
    auto n = d.NoteRepo->DeleteOldNotes(ctx, now - static_cast<int64_t>(days) * 86400LL * kStagingMicrosPerSecond);
    if (n.ok() && *n > 0) {
      cleanupLog().Info("cleanup: removed old notes (d)",
                        {{"retention_days", static_cast<int64_t>(days)}, {"count", *n}});
    }
  }
  return base::OkStatus();
}

// ---- the processor task ----

bool stagingService::hasPendingSessions(const base::Context& ctx) {
  auto list = d.Repo->ListPendingSessions(ctx, nowMicros(), 1);
  return list.ok() && !list->empty();
}

void stagingService::StartBackgroundProcessor(const base::Context& ctx) {
  auto self = shared_from_this();
  base::Context c = ctx;
  spawn([self, c](const base::Context&) { self->runProcessor(c); });
}

void stagingService::runProcessor(const base::Context& parent) {
  // Ends with the caller's context or with Close.
  auto [ctx, cancel] = base::WithCancel(parent);
  auto stop = serviceCtx.OnDone([cancel = cancel] { cancel(); });
  const auto& clock = d.Clock;
  base::Duration period = 5s;
  int idle = 0;
  base::Time start = clock->Now();
  base::Time nextMain = start.Add(period), nextRetry = start.Add(30s), nextDaily = start.Add(24h);
  base::Time lastCleanup = start;
  while (!ctx.Done()) {
    auto [waitCtx, wake] = base::WithCancel(ctx);
    bool signalled = false;
    {
      // The pending flag is checked and the waker registered under one lock. A push that signals
      // earlier is seen here; one that signals later finds the waker and cancels the sleep. In two
      // separate steps, a signal between them would be slept through.
      std::lock_guard<std::mutex> lk(notifyMu);
      if (notifyPending) {
        notifyPending = false;
        signalled = true;
      } else {
        wakeWaiter = wake;
      }
    }
    if (!signalled) {
      base::Time now = clock->Now();
      base::Time next = std::min({nextMain, nextRetry, nextDaily});
      base::Duration d = next > now ? next.Sub(now) : base::Duration(0);
      bool slept = d <= base::Duration(0) || clock->Sleep(waitCtx, d);
      {
        std::lock_guard<std::mutex> lk(notifyMu);
        wakeWaiter = base::CancelFunc();
        // A signal that comes just as the sleep runs out is left pending and taken up at the next
        // turn of the loop.
        if (!slept && notifyPending) {
          notifyPending = false;
          signalled = true;
        }
      }
      wake();
      if (ctx.Done()) break;
    } else {
      wake();
    }
    base::Time now = clock->Now();
    if (signalled) {
      period = 5s;
      // A push brings back the fast pace and restarts the main timer. The other timers are not
      // looked at in this turn; if one is overdue, the next turn without a signal does not sleep
      // and runs it.
      nextMain = now.Add(period);
      (void)ProcessNext(ctx);
      idle = 0;
      continue;
    }
    if (!(now < nextMain)) {
      nextMain = now.Add(period);
      // Three empty rounds in a row slow the timer: with rounds at 5s, 10s and 15s, the third
      // moves the next one to 75s. A waiting session or a signal returns the period to 5s. A
      // failed listing changes neither the count nor the period.
      if (ProcessNext(ctx).ok()) {
        if (hasPendingSessions(ctx)) {
          idle = 0;
          if (period != base::Duration(5s)) {
            period = 5s;
            nextMain = now.Add(period);
          }
        } else if (++idle >= 3 && period != base::Duration(60s)) {
          period = 60s;
          nextMain = now.Add(period);
        }
      }
    }
    if (!(now < nextRetry)) {
      nextRetry = now.Add(30s);
      (void)ProcessRetryable(ctx);
    }
    // The first cleanup comes a day after the processor starts, since the timer begins anew with
    // each start. The age passed on is 604800 seconds, or seven days.
    if (!(now < nextDaily)) {
      nextDaily = now.Add(24h);
      if (now.Sub(lastCleanup) >= base::Duration(23h)) {
        (void)Cleanup(ctx, 604800000000LL);
        lastCleanup = now;
      }
    }
  }
}

}  // namespace tarnel::services
