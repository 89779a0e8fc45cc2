// The snapshot service (see snapshot_service.h).
#include "pkg/infra/services/snapshot/snapshot_service.h"

#include <set>
#include <utility>

#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/domain/repository/layout.h"

namespace tarnel::services {

namespace {

// How many change counts run at once.
constexpr int kCountWorkers = 8;
// Global search: the default and largest page, the default and largest
// number of snapshots searched for deleted files.
constexpr int64_t kSearchDefaultLimit = 50;
constexpr int64_t kSearchMaxLimit = 200;
constexpr int64_t kSearchDefaultSnapshots = 12;
constexpr int64_t kSearchMaxSnapshots = 60;

// The static is built on first use, so the base logger is not asked for during program start-up,
// when other globals may not exist yet.
const base::Logger& snapLog() {
  static const base::Logger l = base::Log().With({{"component", "snapshot"}});
  return l;
}

// Shared by the methods that cannot answer without a given store: "pin repository" becomes "pin
// repository not configured".
base::Error notConfigured(std::string_view what) { return base::Error(std::string(what) + " not configured"); }

}  // namespace

// Builds a successful page with no entries. The status carries the reason, so a caller must look
// at it to tell an empty directory from a missing manifest or index.
snapshot::DirectoryPage emptyDirectoryPage(std::string_view status) {
  snapshot::DirectoryPage p;
  p.Entries = std::vector<snapshot::DirectoryEntry>{};
  p.Status = std::string(status);
  return p;
}

// Empty content gives an empty string, not the SHA-256 of zero bytes, so GetFileVersionAt reports
// an empty file with no hash.
std::string computeContentHash(base::ByteView content) {
  if (content.empty()) return "";
  return base::Sha256Hex(content);
}

// Only the clock gets a default, which is why nowMicro can use it unchecked. The stores, the
// manifest reader, the overlay and the updater may be null, and each method tests those it needs
// before use.
snapshotService::snapshotService(SnapshotServiceDeps deps) : d_(std::move(deps)) {
  if (!d_.clock) d_.clock = base::SystemClock();
}

// Destruction blocks until the background registry refreshes are done.
snapshotService::~snapshotService() { Close(); }

// DeleteSnapshots looks at this field on each call, so a deleter set after construction takes
// effect from the next deletion. Passing null puts the service back on its own deletion path.
void snapshotService::SetRetentionDeleter(std::shared_ptr<snapshot::RetentionDeleter> deleter) {
  d_.retentionSvc = std::move(deleter);
}

// Waits for the refreshes started by notifyRegistryUpdater. It cancels nothing, so it takes as
// long as the slowest of them; a caller that wants to read the refreshed registry calls this
// first.
void snapshotService::Close() { refreshes_->Wait(); }

// Microseconds since the Unix epoch, the unit of the CreatedAt and CheckedAt values set in this
// class.
int64_t snapshotService::nowMicro() const { return d_.clock->Now().UnixMicro(); }

// Called after a note or pin change has been stored. The refresh runs as its own task and its
// outcome does not reach the caller, so a note or pin call can succeed while the registry still
// shows the old state.
void snapshotService::notifyRegistryUpdater(int64_t source_id) {
  // The task captures this local copy and the source id, not the service itself.
  auto updater = d_.registryUpdater;
  if (!updater) return;
  // The refresh must not end with the request that caused it.
  refreshes_->Go(
      base::Context::Background(),
      [updater, source_id](const base::Context& bg) { updater->UpdateSourceRegistry(bg, source_id); },
      [source_id](const std::string& what) {
        // A panic in the updater ends here as a log entry; the note or pin change that started the
        // refresh stays stored.
        snapLog().Error("registry refresh panic recovered", {{"source_id", source_id}, {"panic", what}});
      });
}

// --- change counts -----------------------------------------------------

base::Result<std::map<int64_t, snapshot::ChangeCounts>> snapshotService::BatchCountChanges(
    const base::Context& ctx, int64_t source_id, const std::string& repo_path, const std::vector<int64_t>& times) {
  // Counts come from the manifests when a reader is set, otherwise from the stored targets. The
  // manifest path spreads the times over workers through one queue and gathers the answers from a
  // second. A time whose count failed is left out of the map, so callers must not expect a key for
  // each time they asked for.
  auto reader = d_.manifestFallback;
  if (!reader) return batchCountChangesFromDB(ctx, source_id, repo_path, times);

  // A worker sets either cc or e, not both. The time travels with the result because workers
  // finish in no fixed order.
  struct jobResult {
    int64_t t = 0;
    std::optional<snapshot::ChangeCounts> cc;
    std::optional<base::Error> e;
  };
  // Both queues hold every time, so no put ever waits; they are shared with
  // the workers, which may still be unwinding when the last result is read.
  auto jobs = std::make_shared<base::Channel<int64_t>>(times.size());
  // The size counts duplicates too: times {5, 5} makes two jobs and needs room for two results.
  auto results = std::make_shared<base::Channel<jobResult>>(times.size());
  base::WaitGroup workers;
  // The number of workers does not depend on the number of times. With three times, at most three
  // workers get one and the others end once the queue is closed.
  for (int i = 0; i < kCountWorkers; ++i) {
    workers.Go(
        ctx,
        [reader, jobs, results, source_id, repo_path](const base::Context& c) {
          // Each worker takes the next time as soon as it is free, so one slow manifest holds up
          // one worker and not a fixed share of the list. The loop ends when the queue is closed
          // and drained.
          while (auto t = jobs->Receive()) {
            auto cc = reader->CountChangesFromManifest(c, source_id, repo_path, *t);
            jobResult r{*t, std::nullopt, std::nullopt};
            if (cc.ok()) {
              r.cc = *cc;
            } else {
              r.e = cc.error();
            }
            results->Send(std::move(r));
          }
        },
        [source_id](const std::string& what) {
          // A panic ends that worker only. The time it was working on yields no result and is
          // missing from the map; times still queued are left for the other workers.
          snapLog().Error("change count worker panic recovered", {{"source_id", source_id}, {"panic", what}});
        });
  }
  for (int64_t t : times) jobs->Send(t);
  // Closing ends the workers' receive loops. Without it they would wait for more times and the
  // Wait below would not return.
  jobs->Close();
  // Every worker has put its results once all are done; the map is written
  // by this task alone.
  workers.Wait();
  // This must follow the wait, since a worker may send until it ends. Closing lets the loop below
  // stop after the last result instead of blocking.
  results->Close();
  std::map<int64_t, snapshot::ChangeCounts> out;
  while (auto r = results->Receive()) {
    // One unreadable manifest does not fail the whole batch. Its reason is visible only in the
    // debug log.
    if (r->e) {
      snapLog().Debug("manifest count changes failed",
                      {{"source_id", source_id}, {"snapshot_time", r->t}, {"error", *r->e}});
      continue;
    }
    // A time asked for twice is counted twice and lands on the same key, so the map holds it once.
    out[r->t] = *r->cc;
  }
  return out;
}

// Adds up the counts stored with the targets of each time. With targets in two repositories
// holding 3 and 2 new files, an empty repo_path gives 5, and naming the first repository gives 3.
base::Result<std::map<int64_t, snapshot::ChangeCounts>> snapshotService::batchCountChangesFromDB(
    const base::Context& ctx, int64_t source_id, const std::string& repo_path, const std::vector<int64_t>& times) {
  std::map<int64_t, snapshot::ChangeCounts> out;
  if (!d_.snapshotTgtRepo) return out;
  // Unlike a failed manifest in BatchCountChanges, a store error here ends the call and no partial
  // map is returned.
  auto byTime = BASE_TRY(d_.snapshotTgtRepo->ListBySource(ctx, source_id, times));
  for (int64_t t : times) {
    auto it = byTime.find(t);
    // A time without targets gets no entry, which keeps "unknown" apart from "no changes".
    if (it == byTime.end() || it->second.empty()) continue;
    snapshot::ChangeCounts cc;
    for (const auto& tg : it->second) {
      if (!repo_path.empty() && tg.RepoPath != repo_path) continue;
      cc.NewFiles += tg.NewFiles;
      cc.ChangedFiles += tg.ChangedFiles;
      cc.DeletedCount += tg.DeletedCount;
      cc.NewBytes += tg.NewBytes;
    }
    // Written even when the repository filter skipped all targets of this time; the entry then
    // holds the counts cc started with.
    out[t] = cc;
  }
  return out;
}

// --- browsing and searching ----------------------------------------------

base::Result<snapshot::DirectoryPage> snapshotService::BrowseDirectory(const base::Context& ctx,
                                                                       const snapshot::BrowseRequest& req) {
  // A missing reader is reported through the page status and not as an error, so the caller can
  // still show an empty listing.
  if (!d_.manifestFallback) return emptyDirectoryPage(kPageManifestMissing);
  auto page = d_.manifestFallback->BrowseFromManifest(ctx, req);
  if (page.ok()) return page;
  // A caller that reads contents through the entries needs the reason.
  if (req.ExactSnapshot) return page.error();
  // From here on the failure becomes a successful page, so this debug entry is the only place that
  // keeps the cause.
  snapLog().Debug(
      "manifest browse failed",
      {{"error", page.error()}, {"source_id", req.SourceID}, {"snap", req.SnapshotTime}, {"dir", req.DirPath}});
  return emptyDirectoryPage(kPageManifestMissing);
}

base::Result<snapshot::DirectoryPage> snapshotService::BrowseCurrent(const base::Context& ctx, int64_t source_id,
                                                                     const std::string& dir_path,
                                                                     const snapshot::ListOptions& opts) {
  // Finds the newest snapshot, picks a repository that holds it and hands over to BrowseDirectory.
  // Failures and empty answers on the way there become a "not indexed" page.
  if (!d_.snapshotRepo) return emptyDirectoryPage(kPageNotIndexed);
  // One item from offset 0 is enough, as long as the store lists the newest snapshot first.
  auto newest = d_.snapshotRepo->List(ctx, source_id, snapshot::ListOptions{1, 0});
  if (!newest.ok() || newest->Items.empty()) return emptyDirectoryPage(kPageNotIndexed);
  const int64_t t = newest->Items.front().Timestamp;
  auto subs = d_.snapshotRepo->GetDetails(ctx, source_id, t);
  if (!subs.ok() || subs->empty()) return emptyDirectoryPage(kPageNotIndexed);
  snapshot::BrowseRequest req;
  req.SourceID = source_id;
  // With several repositories, the one the store lists first is browsed; the others are not tried
  // if its manifest cannot be read.
  req.RepoPath = subs->front().RepoPath;
  req.SnapshotTime = t;
  req.DirPath = dir_path;
  req.Limit = opts.Limit;
  req.Offset = opts.Offset;
  return BrowseDirectory(ctx, req);
}

base::Result<snapshot::DirectoryPage> snapshotService::SearchDirectory(const base::Context& ctx,
                                                                       const snapshot::SearchRequest& req) {
  // A missing reader and a failed search give the same status, so only the debug log tells them
  // apart.
  if (!d_.manifestFallback) return emptyDirectoryPage(kPageNotIndexed);
  auto page = d_.manifestFallback->SearchFromManifest(ctx, req);
  if (page.ok()) return page;
  snapLog().Debug(
      "manifest search failed",
      {{"error", page.error()}, {"source_id", req.SourceID}, {"snap", req.SnapshotTime}, {"query", req.Query}});
  return emptyDirectoryPage(kPageNotIndexed);
}

base::Result<snapshot::DirectoryPage> snapshotService::SearchGlobal(const base::Context& ctx,
                                                                    const snapshot::GlobalSearchRequest& in) {
  // A blank query is answered before anything else is checked, so it succeeds even when no store
  // or reader is set.
  if (base::TrimSpace(in.Query).empty()) return emptyDirectoryPage(kPageEmpty);
  if (!d_.manifestFallback) return emptyDirectoryPage(kPageNotIndexed);
  // The request is const, so the corrected limit goes into a copy, which is what the reader sees.
  snapshot::GlobalSearchRequest req = in;
  // Limits are brought into range, not refused: 0 becomes 50, 120 stays and 500 becomes 200.
  if (req.Limit <= 0) req.Limit = kSearchDefaultLimit;
  if (req.Limit > kSearchMaxLimit) req.Limit = kSearchMaxLimit;
  // Without deleted files a single snapshot is searched. With them, MaxSnapshots decides: 0
  // becomes 12, 30 stays and 100 becomes 60.
  int64_t count = 1;
  if (req.IncludeDeleted) {
    count = req.MaxSnapshots > 0 ? req.MaxSnapshots : kSearchDefaultSnapshots;
    if (count > kSearchMaxSnapshots) count = kSearchMaxSnapshots;
  }
  if (!d_.snapshotRepo) return notConfigured("snapshot repository");
  // The count is used as the page size, so the store hands back no more snapshots than are to be
  // searched.
  auto page = d_.snapshotRepo->List(ctx, req.SourceID, snapshot::ListOptions{count, 0});
  if (!page.ok()) return base::Errorf("list snapshots for source %d: %w", req.SourceID, page.error());
  if (page->Items.empty()) return emptyDirectoryPage(kPageManifestMissing);
  // An error of the reader goes to the caller as it is, unlike in SearchDirectory, which turns it
  // into an empty page.
  return d_.manifestFallback->SearchAcrossSnapshots(ctx, req, page->Items);
}

void snapshotService::ClearCaches() {
  if (d_.manifestFallback) d_.manifestFallback->ClearCaches();
}

// --- fixed answers -----------------------------------------------------------

base::Result<snapshot::CompactResult> snapshotService::CompactIndex(const base::Context&, int64_t, const std::string&,
                                                                    const snapshot::CompactPolicy&) {
  // The arguments are unused and no store is touched; the caller gets a default result. The two
  // methods below answer the same way.
  return snapshot::CompactResult{};
}

base::Result<snapshot::DedupStatsReport> snapshotService::DedupStats(const base::Context&,
                                                                     const std::vector<int64_t>&) {
  return snapshot::DedupStatsReport{};
}

base::Result<snapshot::IndexStats> snapshotService::GetIndexStats(const base::Context&, int64_t, const std::string&) {
  return snapshot::IndexStats{};
}

// No store is consulted here; only CheckedAt differs from one call to the next.
base::Result<snapshot::IndexHealthReport> snapshotService::IntegrityCheck(const base::Context&) {
  snapshot::IndexHealthReport r;
  r.Healthy = true;
  r.CheckedAt = nowMicro();
  return r;
}

// --- pass-through to the stores ----------------------------------------------

// The page size a list asks of the store: a limit of 0 or less means 50.
static int64_t pageLimit(const snapshot::ListOptions& opts) { return opts.Limit > 0 ? opts.Limit : 50; }

base::Result<int64_t> snapshotService::Count(const base::Context& ctx, int64_t source_id) {
  if (!d_.snapshotRepo) return notConfigured("snapshot repository");
  auto n = d_.snapshotRepo->Count(ctx, source_id);
  // A store error goes back before the overlay is asked, so the overlay always starts from a valid
  // count.
  if (!n.ok() || !d_.previewOverlay) return n;
  // The empty path stands for the whole source; CountForRepo passes the repository instead.
  return d_.previewOverlay->MergeWithSnapshotCount(*n, source_id, "");
}

base::Result<int64_t> snapshotService::CountAll(const base::Context& ctx) {
  if (!d_.snapshotRepo) return notConfigured("snapshot repository");
  return d_.snapshotRepo->CountAll(ctx);
}

base::Result<int64_t> snapshotService::CountForRepo(const base::Context& ctx, int64_t source_id,
                                                    const std::string& repo_path) {
  if (!d_.snapshotTgtRepo) return notConfigured("snapshot target repository");
  // Counts per repository come from the target store, because a snapshot of a source can have
  // targets in several repositories.
  auto n = d_.snapshotTgtRepo->CountByRepo(ctx, source_id, repo_path);
  if (!n.ok() || !d_.previewOverlay) return n;
  return d_.previewOverlay->MergeWithSnapshotCount(*n, source_id, repo_path);
}

base::Result<std::vector<snapshot::SubSnapshot>> snapshotService::GetDetails(const base::Context& ctx,
                                                                             int64_t source_id, int64_t snapshot_time) {
  if (!d_.snapshotRepo) return notConfigured("snapshot repository");
  return d_.snapshotRepo->GetDetails(ctx, source_id, snapshot_time);
}

base::Result<snapshot::SnapshotPage> snapshotService::List(const base::Context& ctx, int64_t source_id,
                                                           const snapshot::ListOptions& opts) {
  if (!d_.snapshotRepo) return notConfigured("snapshot repository");
  auto page = d_.snapshotRepo->List(ctx, source_id, opts);
  if (!page.ok() || !d_.previewOverlay) return page;
  // The store gets the options as they came, while the overlay gets a limit that is at least 1: a
  // limit of 0 reaches it as 50. The offset is passed on unchanged to both.
  return d_.previewOverlay->MergeWithSnapshotList(*page, source_id, "", pageLimit(opts), opts.Offset);
}

base::Result<std::vector<snapshot::Snapshot>> snapshotService::ListAll(const base::Context& ctx) {
  if (!d_.snapshotRepo) return notConfigured("snapshot repository");
  return d_.snapshotRepo->ListAll(ctx);
}

base::Result<snapshot::SnapshotPage> snapshotService::ListForRepo(const base::Context& ctx, int64_t source_id,
                                                                  const std::string& repo_path,
                                                                  const snapshot::ListOptions& opts) {
  if (!d_.snapshotRepo) return notConfigured("snapshot repository");
  auto page = d_.snapshotRepo->ListForRepo(ctx, source_id, repo_path, opts);
  if (!page.ok() || !d_.previewOverlay) return page;
  return d_.previewOverlay->MergeWithSnapshotList(*page, source_id, repo_path, pageLimit(opts), opts.Offset);
}

base::Result<std::vector<snapshot::Pin>> snapshotService::ListPins(const base::Context& ctx, int64_t source_id,
                                                                   const std::string& repo_path) {
  if (!d_.pinRepo) return notConfigured("pin repository");
  return d_.pinRepo->List(ctx, source_id, repo_path);
}

base::Result<std::map<int64_t, std::vector<snapshot::SnapshotTarget>>> snapshotService::ListSnapshotTargets(
    const base::Context& ctx, int64_t source_id, const std::vector<int64_t>& times) {
  // Without a target store the answer is an empty map and not an error, as in
  // batchCountChangesFromDB.
  if (!d_.snapshotTgtRepo) return std::map<int64_t, std::vector<snapshot::SnapshotTarget>>{};
  return d_.snapshotTgtRepo->ListBySource(ctx, source_id, times);
}

base::Result<snapshot::BlobStats> snapshotService::UniqueBlobStatsForSnapshots(const base::Context& ctx,
                                                                               const std::vector<int64_t>& times) {
  if (!d_.blobRefRepo) return snapshot::BlobStats{};
  return d_.blobRefRepo->UniqueBlobStatsForSnapshots(ctx, times);
}

base::Result<snapshot::SpaceEstimate> snapshotService::EstimateSpaceForDeletion(const base::Context& ctx,
                                                                                int64_t source_id,
                                                                                const std::vector<int64_t>& times,
                                                                                const std::string& repo_path) {
  // An estimate is passed on only if it covers at least one blob. Otherwise, and without a blob
  // store, the caller gets a default estimate; a store error is still returned as an error.
  if (d_.blobRefRepo) {
    auto est = BASE_TRY(d_.blobRefRepo->EstimateSpaceForDeletion(ctx, source_id, times, repo_path));
    if (est.TotalBlobCount > 0) return est;
  }
  return snapshot::SpaceEstimate{};
}

base::Result<snapshot::SourceOverview> snapshotService::GetSourceOverview(const base::Context& ctx, int64_t source_id) {
  if (!d_.sourceRepo) return notConfigured("source repository");
  auto src = BASE_TRY(d_.sourceRepo->GetByID(ctx, source_id));
  // The error kind lets callers tell an unknown source from a store that failed, which BASE_TRY
  // has already returned above.
  if (!src) return base::Error::OfKind(source::ErrSourceNotFound, base::Format("source %d not found", source_id));
  int64_t count = 0;
  // The count is secondary here: if it cannot be read, the overview shows 0 and does not fail.
  if (d_.snapshotRepo) count = d_.snapshotRepo->Count(ctx, source_id).value_or(0);
  snapshot::SourceOverview o;
  o.SourceID = src->ID;
  o.SourceName = src->Name;
  // File and byte totals are those kept on the source record; no manifest is read for them.
  o.TotalFiles = src->FileCount;
  o.TotalBytes = src->TotalBytes;
  o.SnapshotCount = count;
  // A source without a recorded backup leaves the field at its default.
  if (src->LastBackupAt > 0) o.LastBackupAt = src->LastBackupAt;
  return o;
}

// --- contents through the manifest reader ------------------------------------

base::Result<std::optional<snapshot::FileVersion>> snapshotService::GetFileEntry(const base::Context& ctx,
                                                                                 int64_t source_id,
                                                                                 const std::string& repo_path,
                                                                                 int64_t snapshot_time,
                                                                                 const std::string& file_path) {
  if (!d_.manifestFallback) return base::Error("manifest fallback not configured");
  return d_.manifestFallback->GetFileEntry(ctx, source_id, repo_path, snapshot_time, file_path);
}

base::Result<std::vector<snapshot::FileHistoryEntry>> snapshotService::GetFileHistory(const base::Context& ctx,
                                                                                      int64_t source_id,
                                                                                      const std::string& repo_path,
                                                                                      const std::string& file_path) {
  // Without a reader the history is empty, while GetFileEntry and ReadFileContent return an error
  // in the same case.
  if (!d_.manifestFallback) return std::vector<snapshot::FileHistoryEntry>{};
  return d_.manifestFallback->FileHistoryFromManifest(ctx, source_id, repo_path, file_path);
}

base::Result<base::Bytes> snapshotService::ReadFileContent(const base::Context& ctx, int64_t source_id,
                                                           const std::string& repo_path, int64_t snapshot_time,
                                                           const std::string& file_path) {
  if (!d_.manifestFallback) return base::Error("file content not available: manifest fallback not configured");
  return d_.manifestFallback->ReadFileContent(ctx, source_id, repo_path, snapshot_time, file_path);
}

base::Result<snapshot::FileVersion> snapshotService::GetFileVersionAt(const base::Context& ctx, int64_t source_id,
                                                                      const std::string& repo_path,
                                                                      const std::string& file_path,
                                                                      int64_t snapshot_time) {
  if (!d_.manifestFallback) return base::Error("manifest fallback not configured");
  // The whole file is read into memory, since its size and hash are worked out from the bytes. For
  // large files this costs far more than an entry lookup.
  auto content = BASE_TRY(d_.manifestFallback->ReadFileContent(ctx, source_id, repo_path, snapshot_time, file_path));
  snapshot::FileVersion v;
  v.SourceID = source_id;
  v.FilePath = file_path;
  // "docs/a.txt" has its last slash at 4, so the name starts at 5 and is "a.txt". A path without a
  // slash is its own name.
  auto slash = file_path.rfind('/');
  v.FileName = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
  v.Size = static_cast<int64_t>(content.size());
  v.ContentHash = computeContentHash(content);
  // Only one snapshot was looked at, so both ends of the range are that snapshot's time and say
  // nothing about when the file first appeared.
  v.FirstSeen = snapshot_time;
  v.LastSeen = snapshot_time;
  v.RepoPath = repo_path;
  return v;
}

base::Result<base::Bytes> snapshotService::ReadFileContentBySource(const base::Context& ctx, int64_t source_id,
                                                                   int64_t snapshot_time,
                                                                   const std::string& file_path) {
  if (!d_.sourceRepo) return notConfigured("source repository");
  auto paths = d_.sourceRepo->GetRepoPaths(ctx, source_id);
  if (!paths.ok()) return base::Errorf("get repo paths for source %d: %w", source_id, paths.error());
  // Points into the list held by paths, which must stay alive and unchanged until the read below.
  const std::string* chosen = nullptr;
  for (const auto& p : *paths) {
    // The first local repository wins, wherever it stands in the list. For an empty path, a cloud
    // path and a local path, in that order, the third is chosen.
    if (!p.empty() && !repository::IsCloudPath(p)) {
      chosen = &p;
      break;
    }
  }
  if (!chosen) {
    // Reached only when there is no local repository, so the first path that is not empty is a
    // cloud one.
    for (const auto& p : *paths) {
      if (!p.empty()) {
        chosen = &p;
        break;
      }
    }
  }
  if (!chosen) return base::Errorf("no repo configured for source %d", source_id);
  // Only the chosen repository is read. If that fails, its error is returned and no other
  // repository is tried.
  return ReadFileContent(ctx, source_id, *chosen, snapshot_time, file_path);
}

base::Result<snapshot::ChangedFilePage> snapshotService::ListFileChanges(const base::Context& ctx, int64_t source_id,
                                                                         const std::string& repo_path,
                                                                         int64_t snapshot_time,
                                                                         const snapshot::ChangeType& change_type,
                                                                         int64_t limit, int64_t offset) {
  if (!d_.manifestFallback) return base::Error("file changes not available: manifest fallback not configured");
  // Limit and offset reach the reader unchanged; no default or upper bound is applied here.
  return d_.manifestFallback->ListChangesFromManifest(ctx, source_id, repo_path, snapshot_time, change_type, limit,
                                                      offset);
}

// --- notes -------------------------------------------------------------------

base::Result<std::vector<snapshot::SnapshotNote>> snapshotService::ListNotes(const base::Context& ctx,
                                                                             int64_t source_id) {
  // Returns the source's notes whose snapshot still exists. The others are only left out of the
  // answer; nothing is deleted from the store.
  if (!d_.noteRepo) return notConfigured("note repository");
  auto notes = BASE_TRY(d_.noteRepo->List(ctx, source_id));
  // With nothing to filter, the snapshot store is not needed and may even be missing.
  if (notes.empty()) return notes;
  if (!d_.snapshotRepo) return notConfigured("snapshot repository");
  // This lists the snapshots of all sources, so the cost grows with the whole store and not with
  // this source alone.
  auto all = d_.snapshotRepo->ListAll(ctx);
  if (!all.ok()) return base::Errorf("list snapshots for note filtering: %w", all.error());
  // Only this source's snapshots count: another source's snapshot at the
  // same time does not keep a note alive.
  std::set<int64_t> times;
  for (const auto& s : *all) {
    if (s.SourceID == source_id) times.insert(s.Timestamp);
  }
  std::vector<snapshot::SnapshotNote> out;
  for (auto& n : notes) {
    // Notes keep the order the store gave them. Moving them is fine because the original list is
    // not used again.
    if (times.contains(n.SnapshotTime)) out.push_back(std::move(n));
  }
  return out;
}

base::Status snapshotService::CreateNote(const base::Context& ctx, snapshot::SnapshotNote* note) {
  if (!d_.noteRepo) return notConfigured("note repository");
  // A failed write returns here, before the refresh, so the registry is not rewritten for a change
  // that was not stored. The other note and pin methods keep the same order.
  BASE_RETURN_IF_ERROR(d_.noteRepo->Create(ctx, note));
  // The note is read through the pointer, so it must not be null.
  notifyRegistryUpdater(note->SourceID);
  return base::Status();
}

base::Status snapshotService::UpsertNote(const base::Context& ctx, const snapshot::SnapshotNote& note) {
  if (!d_.noteRepo) return notConfigured("note repository");
  BASE_RETURN_IF_ERROR(d_.noteRepo->Upsert(ctx, note));
  notifyRegistryUpdater(note.SourceID);
  return base::Status();
}

base::Result<int64_t> snapshotService::UpdateNoteSource(const base::Context& ctx, int64_t source_id,
                                                        const std::string& old_source, const std::string& new_source) {
  if (!d_.noteRepo) return notConfigured("note repository");
  int64_t changed = BASE_TRY(d_.noteRepo->UpdateSource(ctx, source_id, old_source, new_source));
  // When no row changed, the registry already matches and no refresh is started.
  if (changed > 0) notifyRegistryUpdater(source_id);
  return changed;
}

// --- pins --------------------------------------------------------------------

base::Status snapshotService::Pin(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                  int64_t snapshot_time, const std::string& note) {
  if (!d_.pinRepo) return notConfigured("pin repository");
  snapshot::Pin p;
  p.SourceID = source_id;
  p.RepoPath = repo_path;
  p.SnapshotTime = snapshot_time;
  p.Note = note;
  // The pin's creation time is the moment of this call, not the time of the snapshot it protects.
  p.CreatedAt = nowMicro();
  BASE_RETURN_IF_ERROR(d_.pinRepo->Create(ctx, p));
  notifyRegistryUpdater(source_id);
  return base::Status();
}

base::Status snapshotService::Unpin(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                    int64_t snapshot_time) {
  if (!d_.pinRepo) return notConfigured("pin repository");
  // The pin is identified by source, repository and time together, so a pin on the same snapshot
  // in another repository is not named by this call.
  BASE_RETURN_IF_ERROR(d_.pinRepo->Delete(ctx, source_id, repo_path, snapshot_time));
  notifyRegistryUpdater(source_id);
  return base::Status();
}

base::Status snapshotService::UpdatePinNote(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                            int64_t snapshot_time, const std::string& note) {
  if (!d_.pinRepo) return notConfigured("pin repository");
  BASE_RETURN_IF_ERROR(d_.pinRepo->UpdateNote(ctx, source_id, repo_path, snapshot_time, note));
  notifyRegistryUpdater(source_id);
  return base::Status();
}

// --- deletion ----------------------------------------------------------------

void snapshotService::deleteNotesAndPins(const base::Context& ctx, int64_t source_id, const std::string& repo_path,
                                         const std::vector<int64_t>& times) {
  static const base::Logger delLog = base::Log().With({{"component", "deletesnapshots"}});
  // The targets are already gone at this point, so a failure here is logged and does not turn the
  // deletion into an error. Notes and pins are handled apart: failing notes do not keep the pins
  // from being deleted.
  if (d_.noteRepo) {
    if (auto st = d_.noteRepo->DeleteInRepository(ctx, source_id, repo_path, times); !st.ok()) {
      delLog.Warn("delete notes failed", {{"error", st.error()}, {"source_id", source_id}});
    }
  }
  if (d_.pinRepo) {
    // Holds the first error only. If the first two of three pins fail, the third is still tried
    // and the first one's error is logged.
    base::Status st;
    for (int64_t t : times) {
      auto one = d_.pinRepo->Delete(ctx, source_id, repo_path, t);
      if (!one.ok() && st.ok()) st = one;
    }
    if (!st.ok()) delLog.Warn("delete pins failed", {{"error", st.error()}, {"source_id", source_id}});
  }
}

base::Result<int64_t> snapshotService::DeleteSnapshots(const base::Context& ctx, int64_t source_id,
                                                       const std::string& repo_path,
                                                       const std::vector<int64_t>& times) {
  // Holds either the number deleted or the error, whichever of the two paths below sets it.
  base::Result<int64_t> count = int64_t{0};
  if (d_.retentionSvc) {
    // The deleter gets the request as it came, an empty repository path included. The path check
    // and the note and pin clean-up below belong to the other branch.
    count = d_.retentionSvc->DeleteSnapshots(ctx, source_id, repo_path, times);
  } else {
    if (!d_.snapshotRepo) return notConfigured("snapshot repository");
    // Without a repository nothing says whose targets go: nothing is deleted.
    if (repo_path.empty()) return base::Error("delete snapshots: repository path required");
    count = d_.snapshotRepo->DeleteByTime(ctx, source_id, repo_path, times);
    // Returning here leaves the notes, the pins and the caches as they were.
    if (!count.ok()) return count;
    // Notes and pins go with the targets, and only when targets went; other
    // repositories keep their snapshots' pins and notes.
    if (*count > 0) deleteNotesAndPins(ctx, source_id, repo_path, times);
  }
  // Runs after either path. Testing ok first matters, because a failed deletion has no count to
  // read. When nothing was deleted, the cached answers still hold and are kept.
  if (count.ok() && *count > 0 && d_.manifestFallback) {
    // Cached change counts are dropped for the deleted times, but the file history index for the
    // whole source, since a file's history spans many snapshots.
    d_.manifestFallback->InvalidateChangesCache(source_id, times);
    d_.manifestFallback->InvalidateFHIndex(source_id);
  }
  // An error from the retention deleter also leaves through here, unchanged.
  return count;
}

// Takes over the dependencies and returns the service under shared ownership; the last holder to
// let go waits for pending refreshes in the destructor.
std::shared_ptr<snapshotService> NewSnapshotService(SnapshotServiceDeps deps) {
  return std::make_shared<snapshotService>(std::move(deps));
}

}  // namespace tarnel::services
