// The diagnosis context collector: the thirteen steps of Collect.
#include "pkg/infra/services/diagnose/diagnose_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/domain/backup/service.h"
#include "pkg/domain/config/log_service.h"
#include "pkg/domain/config/settings.h"
#include "pkg/domain/oversight/service.h"
#include "pkg/domain/retention/retention.h"
#include "pkg/domain/safety/safety.h"
#include "pkg/domain/source/source.h"
#include "pkg/domain/sync/sync.h"
#include "pkg/infra/fsutil/fsutil.h"
#include "pkg/infra/services/oversight/oversight_service.h"
#include "pkg/infra/sqlite/db.h"
#include "pkg/platform/memory.h"

namespace tarnel::services {

namespace fs = std::filesystem;

namespace {

// Gathers a picture of the program's state for diagnosis: Collect runs thirteen steps in a row,
// and each fills its own part of one DiagnoseContext. A step that lacks its service or gets an
// error from it leaves its part unset or partly filled and the next steps still run, so a gap
// means unknown rather than healthy. Source ID 0 stands for no particular source, and most
// source-related steps then look at all of them. Blob files, manifests and trash are examined in
// local repositories only, with cloud paths passed over. The TLS provider can be set later, under
// a mutex.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr int kRecentErrorLimit = 20;
constexpr base::Duration kRecentErrorWindow = std::chrono::hours(2);
constexpr base::Duration kProgressStaleAfter = std::chrono::minutes(10);
constexpr int kGCHistoryLimit = 10;
constexpr int kPresetLookback = 5;
// These two cap the rows fetched per status, so the counts drawn from them stop at 100 stuck
// uploads and 50 sign-in errors.
constexpr int64_t kSyncingExamined = 100;
constexpr int64_t kAbandonedExamined = 50;

base::Logger collectorLog() { return base::Log().With({{"component", "diagnose"}}); }

// Only the bytes A to Z change, whatever the locale, so multi-byte UTF-8 text passes through
// intact.
std::string lowerASCIIText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The default DiagnoseSystem, backed by the real machine. A volume or disk lookup that fails gives
// nullopt, which the disk step handles by itself.
class linuxDiagnoseSystem final : public DiagnoseSystem {
 public:
  std::optional<uint64_t> VolumeOf(const std::string& path) override {
    struct stat st {};
    // stat follows symbolic links, so a linked path reports the volume of its target.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_dev);
  }
  std::optional<Space> DiskSpace(const std::string& path) override {
    auto info = fsutil::GetDiskSpaceInfo(path);
    if (!info.ok) return std::nullopt;
    return Space{info.totalBytes, info.freeBytes};
  }
  int64_t TotalMemoryMB() override { return fsutil::GetTotalSystemMemoryMB(); }
  int64_t AvailableMemoryMB() override { return fsutil::GetAvailableSystemMemoryMB(); }
  uint64_t HeapInUseBytes() override { return platform::HeapInUseBytes(); }
};

// The blob files under a folder: count and summed size. Entries that
// cannot be read are passed over. One readdir per folder and one fstatat
// per entry (folders known from the listing are not examined), since the
// folder may hold hundreds of thousands of files.
void countBlobFilesIn(int parentFd, const char* name, int64_t& count, int64_t& bytes) {
  // Opening relative to the parent's descriptor saves resolving the whole path again at each
  // level. A folder that cannot be opened adds nothing to the totals.
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // From here the stream owns fd, and closedir closes it; only when fdopendir fails must fd be
  // closed by hand. While the stream is open, fd still serves the openat and fstatat calls below.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  const std::string_view ext = ombrel::simple::kBlobFileExt;
  while (dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    // The recursion reads its own stream, so e stays valid. One descriptor stays open for each
    // level of depth.
    if (e->d_type == DT_DIR) {
      countBlobFilesIn(fd, e->d_name, count, bytes);
      continue;
    }
    // A known type with the wrong name is dropped here without an fstatat. DT_UNKNOWN has to go
    // on, since some file systems do not report types and the entry may be a folder.
    if (e->d_type != DT_UNKNOWN && (entry.size() < 3 || !entry.ends_with(ext))) continue;
    struct stat st {};
    // Links are not followed, so a link to a folder is not entered and cannot lead the walk into a
    // loop.
    const bool known = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (known && S_ISDIR(st.st_mode)) {
      countBlobFilesIn(fd, e->d_name, count, bytes);
      continue;
    }
    // Needed again for DT_UNKNOWN entries, which passed the first name test unchecked.
    if (entry.size() < 3 || !entry.ends_with(ext)) continue;
    // A matching name counts even when fstatat failed; only its size is then left out.
    ++count;
    if (known) bytes += st.st_size;
  }
  ::closedir(d);
}

void countBlobFiles(const std::string& repo, int64_t& count, int64_t& bytes) {
  // AT_FDCWD makes openat resolve the path as plain open would. The totals are added to, not
  // reset, so a caller can sum several repositories.
  countBlobFilesIn(AT_FDCWD, ombrel::simple::BlobDir(repo).c_str(), count, bytes);
}

}  // namespace

std::shared_ptr<DiagnoseSystem> LinuxDiagnoseSystem() { return std::make_shared<linuxDiagnoseSystem>(); }

// Looks for any of the words as a substring, ignoring ASCII case: "HTTP 403 Forbidden" matches on
// "403". collectCloudSync uses it to count abandoned uploads that failed on sign-in or access.
bool isAuthErrorMessage(std::string_view text) {
  if (text.empty()) return false;
  const std::string lower = lowerASCIIText(text);
  static constexpr std::string_view kWords[] = {"auth",    "unauthorized", "401",        "403",
                                                "token",   "credential",   "permission", "forbidden",
                                                "expired", "revoked",      "login"};
  for (auto w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// Picks the largest unit that divides the whole minutes evenly: 2880 gives "2d", 120 gives "2h"
// and 90 stays "90m". Seconds are cut off, so anything under a minute, like zero or a negative
// duration, gives "0".
std::string formatDurationCompact(base::Duration d) {
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (minutes <= 0) return "0";
  if (minutes % 1440 == 0) return base::Format("%dd", minutes / 1440);
  if (minutes % 60 == 0) return base::Format("%dh", minutes / 60);
  return base::Format("%dm", minutes);
}

// Counts the notes of one source, or of all when source_id is 0 or below. A missing database is an
// error here, not a count of zero, so the caller can leave its part unset.
base::Result<AiNoteCollector::Counts> aiNoteCollectorAdapter::CountNotes(const base::Context& ctx, int64_t source_id) {
  if (!db_) return base::Errorf("count notes: %w", base::Error("database not available"));
  // One pass gives all three counts. SUM over no rows is NULL, hence the COALESCE around both
  // sums.
  const std::string sql =
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN source='ai' THEN 1 ELSE 0 END),0), COALESCE(SUM(CASE WHEN "
      "source='push' THEN 1 ELSE 0 END),0) FROM snapshot_notes";
  Counts c;
  auto read = [&](const sqlite::Row& r) -> base::Status {
    c.total = r.Int(0);
    c.ai = r.Int(1);
    c.push = r.Int(2);
    return base::OkStatus();
  };
  // The arguments are a view: each call keeps its own list alive.
  auto st = source_id > 0 ? db_->QueryRow(ctx, sql + " WHERE source_id = ?", {source_id}, read)
                          : db_->QueryRow(ctx, sql, {}, read);
  if (!st.ok()) return base::Errorf("count notes: %w", st.error());
  return c;
}

// Gives 0 when there are no settings to ask.
int64_t aiNoteCollectorAdapter::GetRetentionDays(const base::Context& ctx) {
  if (!settings_) return 0;
  return settings_->GetAINoteRetentionDays(ctx);
}

// The clock and the system get defaults, so the steps use them unchecked. The other dependencies
// may be null, and the steps test for that before use.
diagnoseContextCollector::diagnoseContextCollector(DiagnoseCollectorDeps deps) : d_(std::move(deps)) {
  if (!d_.clock) d_.clock = base::SystemClock();
  if (!d_.system) d_.system = LinuxDiagnoseSystem();
}

std::shared_ptr<diagnoseContextCollector> NewDiagnoseContextCollector(DiagnoseCollectorDeps deps) {
  return std::make_shared<diagnoseContextCollector>(std::move(deps));
}

// May be called after construction, even while a collection runs; collectTLS takes the same lock
// to read the pointer.
void diagnoseContextCollector::SetTLSInfoProvider(std::shared_ptr<TLSInfoProvider> provider) {
  std::lock_guard lk(tlsMu_);
  tlsProvider_ = std::move(provider);
}

// The steps return nothing and handle their own failures, so the result is a success even when
// parts are missing.
base::Result<ai::DiagnoseContext> diagnoseContextCollector::Collect(const base::Context& ctx,
                                                                    const ai::DiagnoseRequest& req) {
  // Negative IDs are folded into 0, so the steps only have to test for sourceID > 0.
  const int64_t id = req.SourceID > 0 ? req.SourceID : 0;
  ai::DiagnoseContext out;
  collectRecentErrors(ctx, out);
  collectBackupStatus(ctx, id, out);
  collectDiskSpace(ctx, id, out);
  collectMemory(out);
  collectGCHistory(ctx, out);
  collectBlobStats(ctx, id, out);
  collectSourceInfo(ctx, id, out);
  collectSafetyConfig(ctx, out);
  collectManifestHealth(ctx, id, out);
  collectCloudSync(ctx, out);
  collectNotion(ctx, out);
  collectAiNotes(ctx, id, out);
  collectTLS(out);
  return out;
}

// 1. The warnings of the last two hours, newest first.
void diagnoseContextCollector::collectRecentErrors(const base::Context& ctx, ai::DiagnoseContext& out) {
  if (!d_.logSvc) return;
  config::ListLogOptions o;
  o.Limit = kRecentErrorLimit;
  o.Level = "warn";
  o.StartTime = d_.clock->Now().Add(-kRecentErrorWindow).UnixMicro();
  auto page = d_.logSvc->List(ctx, o);
  if (!page.ok()) {
    collectorLog().Warn("diagnose: collect recent errors failed", {{"error", page.error()}});
    return;
  }
  for (const auto& e : page->Items) {
    // The braces fill the record by position, so the values must keep the order of its fields.
    out.RecentErrors.push_back({e.CreatedAt, e.Level, e.Stage, e.MessageKey, e.Message, e.SourceID});
  }
}

// 2. Whether a backup runs, and for one source whether it went stale.
void diagnoseContextCollector::collectBackupStatus(const base::Context& ctx, int64_t sourceID,
                                                   ai::DiagnoseContext& out) {
  if (!d_.backupSvc) return;
  ai::BackupStatus st;
  if (sourceID > 0) {
    st.IsRunning = d_.backupSvc->IsRunning(sourceID);
    if (st.IsRunning) {
      auto p = d_.backupSvc->GetProgress(ctx, sourceID);
      // Progress may fail to load or be absent although the backup runs; IsRunning then stays true
      // with no phase or start time.
      if (p.ok() && p->has_value()) {
        const auto& prog = **p;
        st.CurrentPhase = prog.Phase;
        if (prog.StartedAt > 0) {
          const base::Time started = base::Time::FromUnixMicro(prog.StartedAt);
          st.ProgressStale = d_.clock->Now().Sub(started) > kProgressStaleAfter;
          // StartedAt is in microseconds, so dividing by 1000 gives milliseconds.
          st.StartedAtMillis = prog.StartedAt / 1000;
        }
      }
    }
  } else {
    // Without a chosen source, the first entry in an unfinished phase stands for all. An empty
    // phase and the three end phases do not count as running, and no start time or staleness is
    // set here.
    for (const auto& [id, prog] : d_.backupSvc->GetAllProgress(ctx)) {
      if (prog.Phase.empty() || prog.Phase == "complete" || prog.Phase == "error" || prog.Phase == "cancelled") {
        continue;
      }
      st.IsRunning = true;
      st.CurrentPhase = prog.Phase;
      break;
    }
  }
  out.BackupStatus = st;
}

// 3. The free space of each volume among the source paths and the data
// directory, each volume once.
void diagnoseContextCollector::collectDiskSpace(const base::Context& ctx, int64_t sourceID, ai::DiagnoseContext& out) {
  std::vector<std::string> candidates;
  if (d_.sourceRepo && sourceID > 0) {
    auto s = d_.sourceRepo->GetByID(ctx, sourceID);
    if (s.ok() && s->has_value()) candidates.push_back((*s)->Path);
  } else if (d_.sourceRepo) {
    auto all = d_.sourceRepo->List(ctx);
    if (all.ok()) {
      for (const auto& s : *all) {
        // Inserting at the front reverses the listed order, so the last source listed is tried
        // first. The data directory comes after all sources either way.
        if (!s.Path.empty()) candidates.insert(candidates.begin(), s.Path);
      }
    }
  }
  candidates.push_back(d_.dataDir);
  std::set<uint64_t> seen;
  for (const auto& path : candidates) {
    if (path.empty()) continue;
    // A path whose volume cannot be told is not matched against the others, but its space is still
    // asked for below.
    if (auto vol = d_.system->VolumeOf(path)) {
      if (!seen.insert(*vol).second) continue;
    }
    auto space = d_.system->DiskSpace(path);
    if (!space) continue;
    ai::DiskSpace rec;
    rec.TotalBytes = space->total;
    rec.FreeBytes = space->free;
    // The values are unsigned, so free space above the total would wrap to a huge number without
    // this test.
    rec.UsedBytes = space->total >= space->free ? space->total - space->free : 0;
    rec.Path = path;
    // The first volume that could be measured becomes the main record, and later ones hang off its
    // Extra list.
    if (!out.DiskSpace) {
      out.DiskSpace = rec;
    } else {
      out.DiskSpace->Extra.push_back(rec);
    }
  }
}

// 4. The heap in use, the machine's memory and the memory guard's limit.
void diagnoseContextCollector::collectMemory(ai::DiagnoseContext& out) {
  ai::MemoryUsage m;
  m.WorkingSetMB = d_.system->HeapInUseBytes() / kMiB;
  const int64_t total = d_.system->TotalMemoryMB();
  // Without a known total, both machine figures keep their defaults.
  if (total > 0) {
    m.TotalBytes = static_cast<uint64_t>(total) * kMiB;
    // A negative reading is raised to 0 first, as the cast to unsigned would make it enormous.
    m.AvailableBytes = static_cast<uint64_t>(std::max<int64_t>(d_.system->AvailableMemoryMB(), 0)) * kMiB;
  }
  if (d_.memoryGuard) {
    const int64_t limit = d_.memoryGuard->LimitMB();
    // Only a positive limit is used, which also keeps the division below from dividing by zero.
    // The percentage is cut to a whole number: 150 MB in use of 512 gives 29.
    if (limit > 0) {
      m.LimitMB = static_cast<uint64_t>(limit);
      m.LimitPercent = static_cast<int64_t>(m.WorkingSetMB * 100 / m.LimitMB);
    }
  }
  out.MemoryUsage = m;
}

// 5. The collections among the ten newest clean-up log rows.
void diagnoseContextCollector::collectGCHistory(const base::Context& ctx, ai::DiagnoseContext& out) {
  if (!d_.logSvc) return;
  auto rows = d_.logSvc->GetCleanupLogs(ctx, kGCHistoryLimit);
  if (!rows.ok()) {
    collectorLog().Warn("diagnose: collect gc history failed", {{"error", rows.error()}});
    return;
  }
  for (const auto& r : *rows) {
    // The filter runs after the limit, so ten rows with three collections among them yield three
    // entries, even if older collections exist.
    if (r.Action != "gc") continue;
    out.GCHistory.push_back({r.CreatedAt, r.Action, r.BlobsRemoved, r.BytesFreed, r.Error});
  }
}

// 6. The blob files of one source's local repositories and the database's
// size.
void diagnoseContextCollector::collectBlobStats(const base::Context& ctx, int64_t sourceID, ai::DiagnoseContext& out) {
  if (!d_.sourceRepo) return;
  auto all = d_.sourceRepo->List(ctx);
  if (!all.ok() || all->empty()) return;
  // Without a chosen source, the first one listed is used; the folder walk is not run for every
  // source.
  const int64_t id = sourceID > 0 ? sourceID : all->front().ID;
  auto paths = d_.sourceRepo->GetRepoPaths(ctx, id);
  if (!paths.ok() || paths->empty()) return;
  ai::BlobStats b;
  for (const auto& repo : *paths) {
    if (isCloudPath(repo)) continue;
    // Totals add up over the source's local repositories, so a blob held in two of them counts
    // twice.
    countBlobFiles(repo, b.TotalBlobs, b.TotalBytes);
  }
  // Whole-number division, with 0 when there are no blobs to divide by.
  b.AvgBlobBytes = b.TotalBlobs > 0 ? b.TotalBytes / b.TotalBlobs : 0;
  std::error_code ec;
  // The error_code form does not throw, so a missing database file gives a size of 0 and the blob
  // figures are kept.
  const auto dbSize = fs::file_size(base::Format("%s/db/tarnel.db", d_.dataDir), ec);
  b.DBSizeBytes = ec ? 0 : static_cast<int64_t>(dbSize);
  out.BlobStats = b;
}

// 7. The looked-at sources.
void diagnoseContextCollector::collectSourceInfo(const base::Context& ctx, int64_t sourceID, ai::DiagnoseContext& out) {
  if (!d_.sourceRepo) return;
  auto add = [&](const source::Source& s) {
    out.SourceInfo.push_back({s.ID, s.Path, s.FileCount, s.TotalBytes, s.ExcludePatterns});
  };
  // An unknown ID or a failed lookup leaves the list empty; it does not fall back to all sources.
  if (sourceID > 0) {
    auto s = d_.sourceRepo->GetByID(ctx, sourceID);
    if (s.ok() && s->has_value()) add(**s);
    return;
  }
  auto all = d_.sourceRepo->List(ctx);
  if (!all.ok()) return;
  for (const auto& s : *all) add(s);
}

// 8. The default collection safety, and the preset a recent failed
// collection names.
void diagnoseContextCollector::collectSafetyConfig(const base::Context& ctx, ai::DiagnoseContext& out) {
  // These are the built-in defaults, not values read from a running collection.
  const retention::SafetyParams p = retention::DefaultSafetyParams();
  ai::SafetyConfig c;
  c.SafetyPreset = "normal";
  c.MinBlobAge = formatDurationCompact(p.MinBlobAge);
  c.MarginBetweenGC = formatDurationCompact(p.MarginBetweenGC);
  c.TrashRetention = formatDurationCompact(p.TrashRetention);
  if (d_.logSvc) {
    auto rows = d_.logSvc->GetCleanupLogs(ctx, kPresetLookback);
    if (rows.ok()) {
      for (const auto& r : *rows) {
        // Only the error text of a collection can reveal the preset, in any letter case. If none
        // of the last five clean-up rows names it, or the rows cannot be read, "normal" stands.
        if (r.Action == "gc" && lowerASCIIText(r.Error).find("aggressive") != std::string::npos) {
          c.SafetyPreset = "aggressive";
          break;
        }
      }
    }
  }
  out.SafetyConfig = c;
}

// Counts the source's local repositories whose latest manifest exists but does not load. It uses
// sourceRepo unchecked, as collectManifestHealth tests it first. If the paths cannot be read, the
// count is 0.
int64_t diagnoseContextCollector::countCorruptManifests(const base::Context& ctx, int64_t sourceID) {
  auto paths = d_.sourceRepo->GetRepoPaths(ctx, sourceID);
  if (!paths.ok()) return 0;
  int64_t corrupt = 0;
  std::optional<std::string> cloudID;
  for (const auto& repo : *paths) {
    if (isCloudPath(repo)) continue;
    // Looked up once, at the first local repository, and reused for the rest; a source with cloud
    // paths only never needs it.
    if (!cloudID) cloudID = source::ResolveCloudID(*d_.sourceRepo, ctx, sourceID);
    auto m = ombrel::simple::LoadLatestManifest(ombrel::simple::MetaDir(repo), *cloudID);
    // A manifest that is not there is not corrupt; GetBackupHealth reports missing ones
    // separately.
    if (m.ok() || base::Is(m.error(), ombrel::simple::ErrManifestNotFound)) continue;
    ++corrupt;
    collectorLog().Warn("diagnose: manifest failed to load (counted as corrupt)",
                        {{"source_id", sourceID}, {"repo", repo}, {"error", m.error()}});
  }
  return corrupt;
}

// Sums the trash entries of the source's local repositories. A repository that cannot be counted
// adds 0, and so do paths that cannot be read. Like countCorruptManifests, it relies on the caller
// having checked sourceRepo.
int64_t diagnoseContextCollector::countTrash(const base::Context& ctx, int64_t sourceID) {
  auto paths = d_.sourceRepo->GetRepoPaths(ctx, sourceID);
  if (!paths.ok()) return 0;
  int64_t n = 0;
  for (const auto& repo : *paths) {
    if (!isCloudPath(repo)) n += CountTrashEntries(repo).value_or(0);
  }
  return n;
}

// 9. Lost and unreadable manifests, snapshots and trash of the looked-at
// sources.
void diagnoseContextCollector::collectManifestHealth(const base::Context& ctx, int64_t sourceID,
                                                     ai::DiagnoseContext& out) {
  if (!d_.oversightSvc || !d_.sourceRepo) return;
  std::vector<int64_t> ids;
  if (sourceID > 0) {
    ids.push_back(sourceID);
  } else {
    auto all = d_.sourceRepo->List(ctx);
    if (!all.ok() || all->empty()) return;
    for (const auto& s : *all) ids.push_back(s.ID);
  }
  ai::ManifestHealth mh;
  for (int64_t id : ids) {
    auto bh = d_.oversightSvc->GetBackupHealth(ctx, id);
    if (!bh.ok()) {
      // For a single source a failure leaves the whole part unset, since zeros would look like
      // good health. Among many, only the failing source is left out, and without a log entry.
      if (sourceID > 0) {
        collectorLog().Warn("diagnose: collect manifest health failed", {{"error", bh.error()}});
        return;
      }
      continue;
    }
    if (bh->ManifestMissing) mh.MissingManifest.push_back(base::Format("source_%d", id));
    // If retention health fails, only the snapshot total misses this source; its corrupt manifests
    // and trash are still counted.
    if (auto rh = d_.oversightSvc->GetRetentionHealth(ctx, id); rh.ok()) mh.TotalSnapshots += rh->TotalSnapshots;
    mh.CorruptManifest += countCorruptManifests(ctx, id);
    mh.TrashCount += countTrash(ctx, id);
  }
  out.ManifestHealth = mh;
}

// 10. Uploads waiting, stuck and abandoned.
void diagnoseContextCollector::collectCloudSync(const base::Context& ctx, ai::DiagnoseContext& out) {
  if (!d_.pendingSync) return;
  ai::CloudSyncStatus cs;
  // The three queries stand alone: one that fails leaves its figures at their defaults, and the
  // others still count.
  if (auto n = d_.pendingSync->CountByStatus(ctx, sync::kPendingSyncPending); n.ok()) cs.PendingSyncs = *n;
  if (auto syncing = d_.pendingSync->ListByStatus(ctx, sync::kPendingSyncSyncing, kSyncingExamined); syncing.ok()) {
    // One time is taken for the whole list, so all uploads are judged stale against the same
    // moment.
    const base::Time now = d_.clock->Now();
    for (const auto& e : *syncing) cs.StuckSyncs += sync::IsStaleSyncing(e, now) ? 1 : 0;
  }
  auto abandoned = d_.pendingSync->ListByStatus(ctx, sync::kPendingSyncAbandoned, kAbandonedExamined);
  if (abandoned.ok()) {
    for (const auto& e : *abandoned) {
      if (isAuthErrorMessage(e.ErrorMsg)) ++cs.AuthErrors;
      if (e.LastRetryAt) cs.LastSyncSuccess = std::max(cs.LastSyncSuccess, *e.LastRetryAt);
    }
  }
  out.CloudSyncStatus = cs;
}

// 11. The Notion accounts.
void diagnoseContextCollector::collectNotion(const base::Context& ctx, ai::DiagnoseContext& out) {
  if (!d_.notionSvc) return;
  auto accounts = d_.notionSvc->ListAccounts(ctx);
  // The failure is logged and the list stays empty, which looks the same as having no accounts.
  if (!accounts.ok()) {
    collectorLog().Warn("diagnose: collect notion status failed", {{"error", accounts.error()}});
    return;
  }
  for (const auto& a : *accounts) {
    out.NotionStatus.push_back(
        {a.SourceID, a.Name, a.Status, a.LastSync, a.SyncError, a.HasToken, a.AutoSync, a.ItemCount});
  }
}

// 12. The snapshot notes.
void diagnoseContextCollector::collectAiNotes(const base::Context& ctx, int64_t sourceID, ai::DiagnoseContext& out) {
  if (!d_.aiNoteSvc) return;
  auto counts = d_.aiNoteSvc->CountNotes(ctx, sourceID);
  if (!counts.ok()) {
    collectorLog().Warn("diagnose: collect ai notes status failed", {{"error", counts.error()}});
    return;
  }
  // Set only after the counts succeeded, so an unset part differs from one that holds zeros.
  out.AiNotesStatus = ai::AiNotesStatus{counts->total, counts->ai, counts->push, d_.aiNoteSvc->GetRetentionDays(ctx)};
}

// 13. The API server's TLS state, once start-up has named the server.
void diagnoseContextCollector::collectTLS(ai::DiagnoseContext& out) {
  std::shared_ptr<TLSInfoProvider> p;
  {
    // The pointer is copied under the lock and used after its release: the copy keeps the provider
    // alive if it is replaced meanwhile, and TLSInfo does not run while the mutex is held.
    std::lock_guard lk(tlsMu_);
    p = tlsProvider_;
  }
  // With no provider set yet, TLSStatus is left untouched.
  if (p) out.TLSStatus = p->TLSInfo();
}

}  // namespace tarnel::services
