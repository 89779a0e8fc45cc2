// Restore drills: monthly and manual checks that snapshots restore.
#include "pkg/infra/services/safety/drill_service.h"

#include <random>

#include "ombrel-core/simple/layout.h"
#include "pkg/base/bytes.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/safety/safety_internal.h"
#include "pkg/infra/services/source/source_registry_meta.h"

namespace tarnel::safety {

namespace {

base::Logger drillLog() { return base::Log().With({{"component", "drill"}}); }

// RunLoop gets these two intervals for the monthly check. A look is much more frequent than a
// drill, because drilledThisMonth skips sources that already have their record for the month.
constexpr base::Duration kFirstLook = std::chrono::minutes(10);
constexpr base::Duration kDailyLook = std::chrono::hours(24);
constexpr size_t kMaxDrillRecords = 200;

// The process-wide sampler: not cryptographic, seeded at random once.
uint64_t processRandom(uint64_t bound) {
  // The lock is needed because std::mt19937_64 changes its state on each draw and may not be
  // shared between threads unguarded. A bound of 0 would wrap bound - 1 to the largest uint64_t,
  // so callers must pass at least 1.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(gen);
}

// Compares calendar months in local time, not elapsed time: 31 January 23:50 and 1 February 00:10
// differ, while 1 and 31 January match. The year is compared too, so March of two years never
// counts as one month.
bool sameLocalMonth(base::Time a, base::Time b) {
  auto ca = a.Local().civil(), cb = b.Local().civil();
  return ca.year == cb.year && ca.month == cb.month;
}

}  // namespace

// clock_ is built from d_, since deps has already been moved from, so d_ has to be declared before
// clock_ in the class.
drillService::drillService(DrillServiceDeps deps)
    : d_(std::move(deps)), clock_(d_.Clock ? d_.Clock : base::SystemClock()) {
  if (!d_.Random) d_.Random = processRandom;
}

// The loop's lambdas capture this, so the loop has to end before the members are destroyed.
drillService::~drillService() { Stop(); }

void drillService::Start(const base::Context& ctx) {
  std::lock_guard lk(lifeMu_);
  // started_ is never reset here or in Stop, so a second Start does nothing, even after a Stop.
  if (started_) return;
  started_ = true;
  auto [c, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  done_.Go(c, [this](const base::Context& lc) {
    base::RunLoop(
        lc, *clock_, kFirstLook, kDailyLook, [this](const base::Context& tc) { runMonthlyDue(tc); },
        [](const std::string& what) {
          drillLog().Error("drill monthly check panic recovered", {{"panic", what}});
        });
  });
  drillLog().Info("drill service started");
}

void drillService::Stop() {
  {
    std::lock_guard lk(lifeMu_);
    cancel_();
  }
  // Waits outside the lock, so another Start or Stop call is not held up on lifeMu_ while a
  // running drill winds down.
  done_.Wait();
}

void drillService::runMonthlyDue(const base::Context& ctx) {
  auto sources = d_.SourceRepo->ListEnabled(ctx);
  if (!sources.ok()) return;
  for (const auto& s : *sources) {
    if (ctx.Done()) return;
    // Records are reloaded for each source because every finished drill rewrites the list. A drill
    // that ends without a record, for example because there is no snapshot or another drill is
    // running, leaves the source due, so a later look tries it again.
    if (drilledThisMonth(loadRecords(ctx), s.ID, clock_->Now())) continue;
    if (auto r = RunDrill(ctx, s.ID, "monthly"); !r.ok()) {
      drillLog().Debug("monthly drill skipped", {{"source_id", s.ID}, {"error", r.error()}});
    }
  }
}

bool drillService::drilledThisMonth(const std::vector<DrillRecord>& records, int64_t source_id, base::Time now) const {
  for (const auto& r : records) {
    // Status is not considered: a failed monthly drill also settles the month, while a manual one
    // never does.
    if (r.SourceID == source_id && r.Trigger == "monthly" &&
        sameLocalMonth(base::Time::FromUnixMicro(r.CreatedAt), now)) {
      return true;
    }
  }
  return false;
}

base::Result<DrillRecord> drillService::RunDrill(const base::Context& ctx, int64_t source_id,
                                                 const std::string& trigger) {
  bool expected = false;
  // One drill at a time across all sources. A second caller gets an error at once instead of
  // waiting.
  if (!running_.compare_exchange_strong(expected, true)) return base::Errorf("another drill is already running");
  // Clears running_ on every way out of drill, exceptions included. It is created only after the
  // flag was won, so a rejected caller cannot clear the flag of the drill in progress.
  struct release {
    std::atomic<bool>& f;
    ~release() { f.store(false); }
  } rel{running_};
  return drill(ctx, source_id, trigger);
}

base::Result<DrillRecord> drillService::drill(const base::Context& ctx, int64_t source_id, const std::string& trigger) {
  const base::Time started = clock_->Now();
  auto src = d_.SourceRepo->GetByID(ctx, source_id);
  if (!src.ok() || !*src) return base::Errorf("source %d not found", source_id);
  snapshot::ListOptions opts;
  opts.Limit = 1;
  auto page = d_.SnapshotSvc->List(ctx, source_id, opts);
  if (!page.ok() || page->Items.empty()) return base::Errorf("no snapshot for source %d", source_id);
  const int64_t snapTime = page->Items.front().Timestamp;

  DrillRecord r;
  // Integer division drops the last six digits, so 1700000000123456 gives 1700000000. Drills of
  // the same source and snapshot share an ID.
  r.ID = base::Format("drill_%d_%d", source_id, snapTime / 1000000);
  r.SourceID = source_id;
  r.SourceName = (*src)->Name;
  r.SnapshotTime = snapTime;
  // Starts as passed; the steps below only ever turn it to failed.
  r.Status = kDrillPassed;
  r.Trigger = trigger;

  auto manifest = loadLatestManifest(ctx, **src, snapTime);
  if (!manifest) {
    auto err = base::Errorf("manifest not found for source %d snapshot %d", source_id, snapTime);
    // A monthly drill that cannot even find the manifest is a finding of
    // its own: a snapshot nobody could restore must not pass unheard.
    if (trigger != "monthly") return err;
    r.Status = kDrillFailed;
    r.Error = err.message();
    r.CreatedAt = clock_->Now().UnixMicro();
    return finish(ctx, std::move(r), started);
  }
  auto sample = sampleFiles(*manifest);
  r.SampledCount = static_cast<int64_t>(sample.size());
  r.CreatedAt = clock_->Now().UnixMicro();
  // Without this check the loop below would not run, and a drill that verified nothing would be
  // reported as passed. FailedCount stays 0 here, so only Status and Error show the failure.
  if (sample.empty()) {
    r.Status = kDrillFailed;
    r.Error = base::Format("no file could be sampled (none up to %d bytes with content)", d_.MaxFileBytes);
  }
  for (const auto& s : sample) {
    DrillFileResult fr;
    fr.Path = s.path;
    fr.Size = s.size;
    // Reads from the same snapTime the manifest was looked up with, so content and recorded hashes
    // belong together. A failed file is noted and the remaining samples are still checked.
    auto content = d_.SnapshotSvc->ReadFileContentBySource(ctx, source_id, snapTime, s.path);
    if (!content.ok()) {
      fr.Error = "restore failed: " + content.error().message();
    } else {
      fr.Error = checkContent(s, *content);
    }
    if (!fr.Error.empty()) ++r.FailedCount;
    r.Files.push_back(std::move(fr));
  }
  if (r.FailedCount > 0) r.Status = kDrillFailed;
  return finish(ctx, std::move(r), started);
}

// Returns an empty string when the content matches, otherwise the reason. A whole-file hash
// settles the matter alone; chunks are used only when it is missing.
std::string drillService::checkContent(const drillSample& s, base::ByteView content) {
  if (!s.hash.empty()) return base::Sha256Hex(content) == s.hash ? "" : "hash mismatch after restore";
  // Without a content hash every chunk must come back as recorded.
  int64_t total = 0;
  for (const auto& c : s.chunks) total += c.Size;
  // This must come before the slicing below, as it keeps each subspan within the content. Chunks
  // of 4, 4 and 2 bytes need exactly 10 bytes and are then cut at offsets 0, 4 and 8.
  if (total != static_cast<int64_t>(content.size())) return "size mismatch after restore";
  size_t at = 0;
  for (size_t i = 0; i < s.chunks.size(); ++i) {
    auto piece = content.subspan(at, static_cast<size_t>(s.chunks[i].Size));
    at += piece.size();
    if (base::Sha256Hex(piece) != s.chunks[i].Hash) {
      return base::Format("chunk %d hash mismatch after restore", static_cast<int64_t>(i));
    }
  }
  return "";
}

// The record is stored before the event is published, so a handler that reads the records can
// already find it. A failed store is only logged, and the event still goes out.
DrillRecord drillService::finish(const base::Context& ctx, DrillRecord r, base::Time started) {
  // The count is in nanoseconds: 2500000000 becomes 2500 ms.
  r.DurationMs = clock_->Now().Sub(started).count() / 1000000;
  appendRecord(ctx, r);
  drillLog().Info("drill completed", {{"source", r.SourceName},
                                      {"status", r.Status},
                                      {"sampled", r.SampledCount},
                                      {"failed", r.FailedCount},
                                      {"duration_ms", r.DurationMs},
                                      {"trigger", r.Trigger}});
  event::DrillCompletedEvent ev;
  ev.SourceID = r.SourceID;
  ev.SourceName = r.SourceName;
  ev.Status = r.Status;
  ev.SampledCount = r.SampledCount;
  ev.FailedCount = r.FailedCount;
  d_.Events->Publish(event::kDrillCompleted, ev);
  return r;
}

std::shared_ptr<ombrel::simple::Manifest> drillService::loadLatestManifest(const base::Context& ctx,
                                                                           const source::Source& src,
                                                                           int64_t snapshot_time) {
  const std::string cloudID = services::engineCloudID(src, d_.DeviceID);
  for (const auto& repo : sourceRepoPaths(*d_.SourceRepo, ctx, src)) {
    // A remote repository's manifests are read from their local copies.
    const std::string meta = repository::IsRemotePath(repo) ? repository::CloudManifestCopyDir(d_.DataDir, cloudID)
                                                            : ombrel::simple::MetaDir(repo);
    // The first repository that yields a manifest for this snapshot wins, and the rest are not
    // tried.
    if (auto m = loadManifestForSnapshot(ombrel::simple::ManifestDirIn(meta, cloudID), snapshot_time)) return m;
  }
  return nullptr;
}

std::vector<drillService::drillSample> drillService::sampleFiles(const ombrel::simple::Manifest& m) {
  std::vector<drillSample> all;
  for (const auto& [key, dir] : m.Dirs) {
    if (!dir) continue;
    for (const auto& f : dir->Files) {
      // A file of exactly MaxFileBytes still qualifies. Files with neither hash nor chunks are
      // left out because checkContent would have nothing to compare.
      if (f.Size > d_.MaxFileBytes || (f.ContentHash.empty() && f.Chunks.empty())) continue;
      all.push_back({key.empty() ? f.Name : key + "/" + f.Name, f.ContentHash, f.Size, f.Chunks});
    }
  }
  // Also protects the shuffle, where size() - 1 would wrap on an empty vector.
  if (all.empty()) return all;
  // Fisher-Yates shuffle, so cutting the list afterwards leaves a random sample. For three files
  // it calls Random(3), then Random(2); an injected Random must return a value below its bound.
  for (size_t i = all.size() - 1; i > 0; --i) std::swap(all[i], all[d_.Random(i + 1)]);
  // A negative SampleCount keeps every candidate; 0 keeps none, which drill reports as failed.
  if (d_.SampleCount >= 0 && all.size() > static_cast<size_t>(d_.SampleCount)) all.resize(d_.SampleCount);
  return all;
}

std::vector<DrillRecord> drillService::loadRecords(const base::Context& ctx) {
  auto text = d_.ConfigRepo->Get(ctx, kDrillRecordsKey);
  if (!text.ok() || text->empty()) return {};
  auto list = ParseDrillRecords(*text);
  if (!list.ok()) {
    drillLog().Error("drill records corrupted, rebuilding", {{"key", kDrillRecordsKey}, {"error", list.error()}});
    // Unreadable records count as none, so the next appendRecord replaces the stored text with a
    // fresh list.
    return {};
  }
  return std::move(*list);
}

void drillService::appendRecord(const base::Context& ctx, const DrillRecord& r) {
  auto list = loadRecords(ctx);
  if (r.Trigger == "monthly") {
    const base::Time made = base::Time::FromUnixMicro(r.CreatedAt);
    // Keeps at most one monthly record per source and local month, the latest one. Manual records
    // are untouched.
    std::erase_if(list, [&](const DrillRecord& o) {
      return o.SourceID == r.SourceID && o.Trigger == "monthly" &&
             sameLocalMonth(base::Time::FromUnixMicro(o.CreatedAt), made);
    });
  }
  // Newest first is the order the rest relies on: the trim below drops the oldest, ListRecords
  // returns the most recent, and LastDrillPerSource takes the first it meets.
  list.insert(list.begin(), r);
  if (list.size() > kMaxDrillRecords) list.resize(kMaxDrillRecords);
  if (auto st = d_.ConfigRepo->Set(ctx, kDrillRecordsKey, EncodeDrillRecords(list)); !st.ok()) {
    drillLog().Error("drill persist record failed", {{"error", st.error()}});
  }
}

std::vector<DrillRecord> drillService::ListRecords(const base::Context& ctx, int64_t limit) {
  auto list = loadRecords(ctx);
  // A limit of 0 or less returns the whole list.
  if (limit > 0 && limit < static_cast<int64_t>(list.size())) list.resize(limit);
  return list;
}

std::map<int64_t, DrillRecord> drillService::LastDrillPerSource(const base::Context& ctx) {
  std::map<int64_t, DrillRecord> out;
  // emplace ignores a key already present, so the first and therefore newest record of each source
  // stays, whatever its trigger.
  for (auto& r : loadRecords(ctx)) out.emplace(r.SourceID, std::move(r));
  return out;
}

std::shared_ptr<drillService> NewDrillService(DrillServiceDeps deps) {
  return std::make_shared<drillService>(std::move(deps));
}

}  // namespace tarnel::safety
