// The volume service's poller, arrival handling and source matching.
#include "pkg/infra/services/schedule/volume_service.h"

#include <algorithm>
#include <set>

#include "ombrel-core/simple/exclude.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/domain/pathutil/pathutil.h"
#include "pkg/infra/services/common/log_list.h"

namespace tarnel::services {

namespace {

// Finds removable volumes that have appeared since the last look and starts the backups that
// belong to them. Start records what is already mounted and launches a loop that calls pollOnce; a
// new key goes to handleArrival, which asks matchSources for source IDs and runs their backups in
// turn. online_ holds the last poll's result and fired_ the keys already dealt with, so a volume
// counts again only after a poll has seen it gone. mu_ guards both, and is not held while volumes
// are listed, stores are read or backups run.
constexpr auto kPollInterval = std::chrono::seconds(2);
// Counted per source, not per volume: a source matched by two different volumes is started by the
// first and skipped for the second within this time.
constexpr auto kCooldown = std::chrono::seconds(60);
// Volumes whose serial cannot be read share this key, so it cannot tell them apart and must not be
// matched to a source.
constexpr const char* kUnreadableSerial = "0000-0000";

base::Logger volumeLog() { return base::Log().With({{"component", "volume"}}); }

}  // namespace

VolumeService::VolumeService(std::shared_ptr<source::SourceRepo> sources,
                             std::shared_ptr<repository::RepositoryRepo> repos,
                             std::shared_ptr<backup::Service> backups, const fsutil::VolumeSystem* volumes,
                             std::shared_ptr<base::Clock> clock)
    : sourceRepo_(std::move(sources)),
      repoRepo_(std::move(repos)),
      volumes_(volumes ? volumes : &fsutil::LinuxVolumes()),
      clock_(std::move(clock)),
      backupSvc_(std::move(backups)) {}

std::shared_ptr<VolumeService> NewVolumeService(std::shared_ptr<source::SourceRepo> sources,
                                                std::shared_ptr<repository::RepositoryRepo> repos,
                                                std::shared_ptr<backup::Service> backups,
                                                const fsutil::VolumeSystem* volumes,
                                                std::shared_ptr<base::Clock> clock) {
  return std::make_shared<VolumeService>(std::move(sources), std::move(repos), std::move(backups), volumes,
                                         std::move(clock));
}

void VolumeService::SetBackupService(std::shared_ptr<backup::Service> svc) {
  std::lock_guard lk(mu_);
  backupSvc_ = std::move(svc);
}

// Keyed by serial: of two volumes with the same key, emplace keeps the first one listed and drops
// the other.
std::map<std::string, fsutil::Volume> VolumeService::list() {
  std::map<std::string, fsutil::Volume> out;
  for (auto& v : fsutil::ListRemovableVolumes(*volumes_)) out.emplace(v.SerialHex(), std::move(v));
  return out;
}

// A second call while running returns OK and changes nothing. The baseline is stored before the
// loop begins, so the first poll compares against the volumes mounted now and not against an empty
// map.
base::Status VolumeService::Start(const base::Context& ctx) {
  base::Context pctx = base::Context::Background();
  {
    std::lock_guard lk(mu_);
    if (running_) return base::OkStatus();
    running_ = true;
    auto [c, cancel] = base::WithCancel(ctx);
    pctx = c;
    cancel_ = cancel;
  }
  auto baseline = list();
  {
    std::lock_guard lk(mu_);
    for (auto& [key, v] : baseline) online_[key] = v;
  }
  // The task holds a shared pointer to the service, so the object must already be owned by a
  // shared_ptr, as NewVolumeService makes it; shared_from_this throws otherwise.
  loop_.Go(
      pctx,
      [self = shared_from_this()](const base::Context& c) {
        base::RunLoop(
            c, *self->clock_, kPollInterval, kPollInterval, [&](const base::Context& pc) { self->pollOnce(pc); },
            [](const std::string& what) {
              volumeLog().Error("volume poll panic recovered", {{"panic", what}});
            });
        if (c.Done()) volumeLog().Info("volume service stopped");
      },
      [self = shared_from_this()](const std::string& what) {
        volumeLog().Error("volume service task crashed", {{"panic", what}});
        std::lock_guard lk(self->mu_);
        // Lets a later Start begin a new loop after a crash; with the flag still set it would
        // return at once.
        self->running_ = false;
      });
  volumeLog().Info("volume service started", {{"poll_interval", base::Duration(kPollInterval)}});
  return base::OkStatus();
}

// Cancelling does not cut a backup short, since handleArrival runs it on a background context. The
// call therefore blocks for as long as a backup in the poller's task still needs.
void VolumeService::Stop() {
  {
    std::lock_guard lk(mu_);
    cancel_();
    cancel_ = base::CancelFunc();
    running_ = false;
  }
  // A poll takes mu_, so the wait happens outside it.
  loop_.Wait();
}

std::vector<fsutil::Volume> VolumeService::GetOnlineRemovableVolumes() {
  std::vector<fsutil::Volume> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, v] : online_) out.push_back(v);
  }
  // online_ is ordered by serial key, so the order by mount point needs its own sort.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.RootPath < b.RootPath; });
  return out;
}

// Arrivals are only collected under the lock and handled after it is released, because
// handleArrival takes mu_ itself and the mutex is not recursive.
void VolumeService::pollOnce(const base::Context& ctx) {
  auto now = list();
  std::vector<fsutil::Volume> arrivals;
  {
    std::lock_guard lk(mu_);
    auto previous = std::move(online_);
    online_ = now;
    for (const auto& [key, v] : now) {
      if (previous.count(key)) continue;
      // Dropped before it can reach matchSources, so not even a source bound to this very key is
      // started.
      if (key == kUnreadableSerial) {
        volumeLog().Warn("volume arrived but serial unreadable, skipping", {{"root", v.RootPath}});
        fired_[key] = true;
        continue;
      }
      arrivals.push_back(v);
    }
    // Forgetting a key once its volume is gone lets the same stick trigger again: seen, gone, seen
    // gives two arrivals.
    for (const auto& [key, v] : previous) {
      if (!now.count(key)) fired_.erase(key);
    }
  }
  for (const auto& v : arrivals) handleArrival(ctx, v);
}

void VolumeService::handleArrival(const base::Context& ctx, const fsutil::Volume& v) {
  const std::string key = v.SerialHex();
  {
    std::lock_guard lk(mu_);
    // Check and mark share one lock, so if two polls running at once report the same key, just one
    // of them goes on.
    if (fired_[key]) return;
    fired_[key] = true;
  }
  auto ids = matchSources(ctx, v);
  if (ids.empty()) {
    volumeLog().Info("volume arrived, no binding matched", {{"root", v.RootPath}, {"serial", key}, {"label", v.Label}});
    return;
  }
  volumeLog().Info("volume arrived, triggering backups",
                   {{"root", v.RootPath}, {"serial", key}, {"label", v.Label}, {"source_ids", LogList(ids)}});
  for (int64_t id : ids) {
    // Read again for each source, so SetBackupService takes effect from the next backup on. The
    // local pointer keeps the service alive while the backup runs without mu_.
    std::shared_ptr<backup::Service> backups;
    {
      std::lock_guard lk(mu_);
      backups = backupSvc_;
    }
    if (!backups) return;
    // Tested before the cooldown, so a source skipped because it is running does not use up its 60
    // s.
    if (backups->IsRunning(id)) {
      volumeLog().Info("volume trigger skipped: source running", {{"source_id", id}});
      continue;
    }
    if (!acquireCooldown(id)) {
      volumeLog().Info("volume trigger skipped: cooldown", {{"source_id", id}});
      continue;
    }
    if (auto st = backups->BackupSource(base::Context::Background(), id, "volume"); !st.ok()) {
      volumeLog().Debug("volume trigger backup skipped", {{"source_id", id}, {"error", st.error()}});
    }
  }
}

// Collects both kinds of match in a set, so the IDs come out ascending and without duplicates. A
// source turned down by its label in the first pass can still come in through a repository in the
// second, which does not look at VolumeBackupEnabled.
std::vector<int64_t> VolumeService::matchSources(const base::Context& ctx, const fsutil::Volume& v) {
  auto enabled = sourceRepo_->ListEnabled(ctx);
  if (!enabled.ok()) {
    volumeLog().Error("volume match ListEnabled failed", {{"error", enabled.error()}});
    return {};
  }
  const std::string key = v.SerialHex();
  std::set<int64_t> ids;
  for (const auto& s : *enabled) {
    if (!s.VolumeBackupEnabled || s.VolumeSerial != key) continue;
    // An empty bound label accepts whatever label the volume has. Otherwise case is ignored, so
    // "Backup" agrees with "BACKUP".
    if (!s.VolumeLabel.empty() && ombrel::simple::LowerText(s.VolumeLabel) != ombrel::simple::LowerText(v.Label)) {
      volumeLog().Info("volume label mismatch, source binding skipped",
                       {{"source_id", s.ID}, {"bound_label", s.VolumeLabel}, {"actual_label", v.Label}});
      continue;
    }
    ids.insert(s.ID);
  }
  if (repoRepo_) {
    std::set<std::string> onVolume;
    auto repos = repoRepo_->List(ctx);
    if (repos.ok()) {
      for (const auto& r : *repos) {
        if (r.Type != "local" || r.Path.empty() || r.Path.front() != '/') continue;
        auto [vol, found] = fsutil::VolumeForPath(r.Path, *volumes_);
        if (found && vol.Type == fsutil::DriveType::Removable && vol.Serial == v.Serial) {
          // Cleaned here and again at the lookup below, so two spellings of one path compare
          // equal.
          onVolume.insert(pathutil::Clean(r.Path));
        }
      }
    }
    if (!onVolume.empty()) {
      auto all = sourceRepo_->GetAllRepoPaths(ctx);
      if (!all.ok()) {
        volumeLog().Error("volume match GetAllRepoPaths failed", {{"error", all.error()}});
      } else {
        for (const auto& s : *enabled) {
          auto it = all->find(s.ID);
          if (it == all->end()) continue;
          for (const auto& p : it->second) {
            if (onVolume.count(pathutil::Clean(p))) {
              ids.insert(s.ID);
              break;
            }
          }
        }
      }
    }
  }
  return std::vector<int64_t>(ids.begin(), ids.end());
}

// Tests and stamps in one step under the lock. With a stamp at 0 s, a call at 59 s is refused and
// one at 60 s passes, as the comparison is strict. A refusal leaves the old stamp in place, so
// repeated replugging does not lengthen the wait.
bool VolumeService::acquireCooldown(int64_t source_id) {
  std::lock_guard lk(mu_);
  auto now = clock_->Now();
  auto it = cooldown_.find(source_id);
  if (it != cooldown_.end() && now.Sub(it->second) < kCooldown) return false;
  cooldown_[source_id] = now;
  return true;
}

}  // namespace tarnel::services
