// The anomaly guard: mass changes of a backup halt deletions and are
// recorded for the user.
#include "pkg/infra/services/safety/anomaly_guard.h"

#include <unordered_set>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/log.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/safety/safety_internal.h"
#include "pkg/infra/services/source/source_registry_meta.h"

namespace tarnel::safety {

namespace {

// Judges each completed backup by comparing its snapshot with the one before it, and raises an
// alarm when too much changed. Start subscribes to backup events and runs one loop, which passes
// each event to checkSnapshot; that measures two ratios and calls triggerAnomaly when a limit is
// passed. The alarm sets the deletion lock, pins the earlier snapshot, stores a record and
// publishes an event. ResolveRecord works the other way, from the stored record back to the lock.
// Both paths rewrite the same stored list under mu_, while lifeMu_ covers only starting and
// stopping.
base::Logger anomalyLog() { return base::Log().With({{"component", "anomaly-guard"}}); }

constexpr base::Duration kEventDelay = std::chrono::seconds(5);
constexpr size_t kMaxAnomalyRecords = 100;

// Rules keep the order in which checkSnapshot pushed them, so two hits give
// "mass_modify+ext_shift". The same text goes into the pin note, the record and the event.
std::string joinRules(const std::vector<std::string>& rules) {
  std::string out;
  for (const auto& r : rules) out += (out.empty() ? "" : "+") + r;
  return out;
}

}  // namespace

std::string fileExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  auto sep = name.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: in "dir.d/file" the dot is at 3 and
  // the separator at 5, so the file has no extension.
  if (sep != std::string_view::npos && sep > dot) return "";
  std::string ext(name.substr(dot));
  for (auto& c : ext) {
    // Only ASCII letters are folded, so the result does not depend on the locale and other bytes
    // stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// clock_ is built from d_, not from the moved-from deps, so d_ must stay declared before clock_ in
// the class.
anomalyGuard::anomalyGuard(AnomalyGuardDeps deps)
    : d_(std::move(deps)), clock_(d_.Clock ? d_.Clock : base::SystemClock()) {}

// The loop task holds a bare this, so it must have ended before the members go away.
anomalyGuard::~anomalyGuard() { Stop(); }

void anomalyGuard::Start(const base::Context& ctx) {
  std::lock_guard lk(lifeMu_);
  if (started_) return;
  started_ = true;
  auto q = d_.Events->Subscribe(event::kBackupCompleted);
  if (!q.ok()) {
    anomalyLog().Error("anomaly guard subscribe failed", {{"error", q.error()}});
    return;
  }
  // The loop ends when either the caller's context or the guard's own cancel_ is cancelled.
  auto [c, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  event::QueuePtr queue = *q;
  done_.Go(c, [this, queue](const base::Context& lc) { loop(lc, queue); });
  anomalyLog().Info("anomaly guard started");
}

void anomalyGuard::Stop() {
  {
    std::lock_guard lk(lifeMu_);
    cancel_();
  }
  // The wait is outside lifeMu_, so another Start or Stop is not blocked while the loop finishes
  // its last check.
  done_.Wait();
}

void anomalyGuard::loop(const base::Context& ctx, event::QueuePtr queue) {
  for (;;) {
    auto msg = queue->Receive(ctx);
    if (!msg) break;
    // The cast gives null for a payload of another type, which is skipped. The pointer refers into
    // msg and is good only within this round.
    const auto* ev = std::any_cast<event::BackupCompletedEvent>(&*msg);
    if (!ev) continue;
    // The delay runs inside the loop, so events add up: three queued together are checked about 5,
    // 10 and 15 s after the first is received. An interrupted sleep leaves the loop and drops the
    // event unchecked.
    if (!clock_->Sleep(ctx, kEventDelay)) break;
    const int64_t id = ev->SourceID, t = ev->SnapshotTime;
    // A panic in one check is logged here and the loop goes on with the next event.
    if (auto crash = base::CatchPanic([&] { checkSnapshot(ctx, id, t); })) {
      anomalyLog().Error("anomaly guard panic recovered", {{"panic", *crash}});
    }
  }
  d_.Events->Unsubscribe(event::kBackupCompleted, queue);
}

void anomalyGuard::checkSnapshot(const base::Context& ctx, int64_t source_id, int64_t snapshot_time) {
  for (const auto& r : loadRecords(ctx)) {
    if (r.SourceID == source_id && r.Status == kAnomalyPending) return;
  }
  auto src = d_.SourceRepo->GetByID(ctx, source_id);
  if (!src.ok() || !*src) return;
  snapshot::ListOptions opts;
  // Three entries leave room for one newer snapshot that appeared during the delay: with t3, t2,
  // t1 listed and an event for t2, at is 1 and t1 is the previous one. This relies on the list
  // being newest first.
  opts.Limit = 3;
  auto page = d_.SnapshotSvc->List(ctx, source_id, opts);
  if (!page.ok() || page->Items.empty()) return;
  const auto& items = page->Items;
  size_t at = items.size();
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].Timestamp == snapshot_time) {
      at = i;
      break;
    }
  }
  // One test covers two cases: a snapshot not found (at equals the size) and one with no older
  // neighbour in the page.
  if (at + 1 >= items.size()) return;
  const auto& current = items[at];
  const auto& previous = items[at + 1];
  if (current.FileCount < d_.MinFiles) return;
  // The ratio can exceed 1, because deleted files are counted above the line but not below: 300
  // new and 300 deleted over 300 files give 2.0.
  double modified = static_cast<double>(current.NewFiles + current.ChangedFiles + current.DeletedCount) /
                    static_cast<double>(current.FileCount);
  double extShift = computeExtShift(ctx, **src, current.Timestamp, previous.Timestamp);
  std::vector<std::string> rules;
  // Both limits are exclusive: 120 of 200 files is exactly 0.6 and passes, 121 of 200 is 0.605 and
  // fires.
  if (modified > d_.ModifyRatioMax) rules.push_back("mass_modify");
  if (extShift > d_.ExtShiftMax) rules.push_back("ext_shift");
  if (rules.empty()) return;
  triggerAnomaly(ctx, **src, rules, modified, extShift, current, previous);
}

double anomalyGuard::computeExtShift(const base::Context& ctx, const source::Source& src, int64_t current_time,
                                     int64_t previous_time) {
  const std::string cloudID = services::engineCloudID(src, d_.DeviceID);
  // The first local repository holding both manifests decides alone; one that lacks either is
  // passed over for the next.
  for (const auto& repo : sourceRepoPaths(*d_.SourceRepo, ctx, src)) {
    if (repository::IsRemotePath(repo)) continue;
    const std::string dir = ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo), cloudID);
    auto cur = loadManifestForSnapshot(dir, current_time);
    if (!cur) continue;
    auto prev = loadManifestForSnapshot(dir, previous_time);
    if (!prev) continue;
    std::unordered_set<std::string> known;
    for (const auto& [key, dir] : prev->Dirs) {
      if (!dir) continue;
      for (const auto& f : dir->Files) {
        if (auto ext = fileExtension(f.Name); !ext.empty()) known.insert(std::move(ext));
      }
    }
    int64_t total = 0, shifted = 0;
    for (const auto& [key, dir] : cur->Dirs) {
      if (!dir) continue;
      for (const auto& f : dir->Files) {
        ++total;
        auto ext = fileExtension(f.Name);
        // A file without an extension counts in total but never as shifted, so such files lower
        // the share. With 81 new extensions among 200 files the result is 0.405.
        if (!ext.empty() && known.count(ext) == 0) ++shifted;
      }
    }
    return total == 0 ? 0.0 : static_cast<double>(shifted) / static_cast<double>(total);
  }
  return 0.0;
}

// The steps run in a fixed order: lock, pins, record, event. A failed step is logged and the next
// still runs. Locking first halts deletions while the pins are still being set.
void anomalyGuard::triggerAnomaly(const base::Context& ctx, const source::Source& src,
                                  const std::vector<std::string>& rules, double modified, double extShift,
                                  const snapshot::Snapshot& current, const snapshot::Snapshot& previous) {
  const std::string rulesText = joinRules(rules);
  if (d_.RetentionSvc && !d_.RetentionSvc->IsRansomwareLocked()) {
    // The lock engages even when its store fails; a restart would then
    // lose it, which the error line says.
    if (auto st = d_.RetentionSvc->SetRansomwareLock(ctx, true); !st.ok()) {
      anomalyLog().Error("anomaly guard lock engage failed", {{"source", src.Name}, {"error", st.error()}});
    }
    // The lock's state is asked again instead of being taken from the status, since a failed store
    // does not mean a lock that is off.
    if (d_.RetentionSvc->IsRansomwareLocked()) {
      anomalyLog().Warn("anomaly detected, ransomware lock ENGAGED", {{"source", src.Name}, {"rules", rulesText}});
    }
  }
  const std::string note = "anomaly-guard: " + rulesText;
  for (const auto& repo : sourceRepoPaths(*d_.SourceRepo, ctx, src)) {
    if (auto st = d_.SnapshotSvc->Pin(ctx, src.ID, repo, previous.Timestamp, note); !st.ok()) {
      anomalyLog().Warn("anomaly guard pin failed", {{"source", src.Name}, {"repo", repo}, {"error", st.error()}});
    }
  }
  AnomalyRecord r;
  // Timestamps are in microseconds, so the division gives seconds: 1700000100000000 becomes
  // 1700000100 in the id.
  r.ID = base::Format("anm_%d_%d", src.ID, current.Timestamp / 1000000);
  r.SourceID = src.ID;
  r.SourceName = src.Name;
  r.SnapshotTime = current.Timestamp;
  r.PinnedSnapshotTime = previous.Timestamp;
  r.Rules = rulesText;
  r.ModifiedRatio = modified;
  r.ExtShiftRatio = extShift;
  r.Status = kAnomalyPending;
  r.CreatedAt = clock_->Now().UnixMicro();
  if (auto st = appendRecord(ctx, r); !st.ok()) {
    anomalyLog().Error("anomaly guard persist record failed", {{"error", st.error()}});
  }
  event::AnomalyDetectedEvent ev;
  ev.SourceID = r.SourceID;
  ev.SourceName = r.SourceName;
  ev.SnapshotTime = r.SnapshotTime;
  ev.PinnedSnapshotAt = r.PinnedSnapshotTime;
  ev.Rules = r.Rules;
  ev.ModifiedRatio = r.ModifiedRatio;
  ev.ExtShiftRatio = r.ExtShiftRatio;
  d_.Events->Publish(event::kAnomalyDetected, ev);
}

std::vector<AnomalyRecord> anomalyGuard::loadRecords(const base::Context& ctx) {
  auto text = d_.ConfigRepo->Get(ctx, kAnomalyRecordsKey);
  if (!text.ok() || text->empty()) return {};
  auto list = ParseAnomalyRecords(*text);
  if (!list.ok()) {
    anomalyLog().Error("anomaly records corrupted, rebuilding", {{"key", kAnomalyRecordsKey}, {"error", list.error()}});
    return {};
  }
  return std::move(*list);
}

// Callers hold mu_ from the load to this write, because the whole list is replaced.
base::Status anomalyGuard::saveRecords(const base::Context& ctx, const std::vector<AnomalyRecord>& records) {
  return d_.ConfigRepo->Set(ctx, kAnomalyRecordsKey, EncodeAnomalyRecords(records));
}

base::Status anomalyGuard::appendRecord(const base::Context& ctx, const AnomalyRecord& r) {
  std::lock_guard lk(mu_);
  auto list = loadRecords(ctx);
  // Cutting to 99 before the insert keeps the total at 100. The cut takes from the end, where the
  // oldest records are.
  if (list.size() > kMaxAnomalyRecords - 1) list.resize(kMaxAnomalyRecords - 1);
  list.insert(list.begin(), r);
  return saveRecords(ctx, list);
}

std::vector<AnomalyRecord> anomalyGuard::ListRecords(const base::Context& ctx) { return loadRecords(ctx); }

base::Status anomalyGuard::ResolveRecord(const base::Context& ctx, const std::string& id, const std::string& status) {
  if (status != kAnomalyConfirmed && status != kAnomalyIgnored) return base::Errorf("invalid status: %s", status);
  // The mutex spans load, change and save; otherwise a record appended in between would be
  // overwritten.
  std::lock_guard lk(mu_);
  auto list = loadRecords(ctx);
  AnomalyRecord* found = nullptr;
  for (auto& r : list) {
    if (r.ID == id && r.Status == kAnomalyPending) {
      found = &r;
      break;
    }
  }
  if (!found) return base::Errorf("pending anomaly record not found: %s", id);
  found->Status = status;
  // The answer is stored before the lock is touched, so a failed save leaves the lock engaged and
  // the record pending.
  if (auto st = saveRecords(ctx, list); !st.ok()) return st;
  if (!d_.RetentionSvc) return base::OkStatus();
  // The record just answered no longer counts as pending, so this finds only others, of whatever
  // source, that still need the lock.
  for (const auto& r : list) {
    if (r.Status == kAnomalyPending) return base::OkStatus();
  }
  // Either answer ends the alarm: a false alarm must not halt deletions
  // for good.
  if (auto st = d_.RetentionSvc->SetRansomwareLock(ctx, false); !st.ok()) {
    anomalyLog().Error("anomaly guard lock release failed", {{"record", id}, {"error", st.error()}});
    return base::OkStatus();
  }
  anomalyLog().Info("anomaly resolved, ransomware lock released", {{"record", id}, {"status", status}});
  return base::OkStatus();
}

std::shared_ptr<anomalyGuard> NewAnomalyGuard(AnomalyGuardDeps deps) {
  return std::make_shared<anomalyGuard>(std::move(deps));
}

}  // namespace tarnel::safety
