// Fixtures of the trigger services' tests: a recording stand-in for the
// backup service (it records each call and answers as the test scripts it;
// it runs no backup), a recording manifest cleaner, a volume system whose
// sticks a test plugs in and out, and the real source store of the server
// (the configuration mirror over a migrated database) in a temporary
// folder.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/testing/testing.h"
#include "pkg/domain/backup/testing/fake_service.h"
#include "pkg/domain/source/service.h"
#include "pkg/infra/fsutil/fsutil.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/config_repo.h"
#include "pkg/infra/sqlite/dual_write_config_repo.h"

namespace tarnel::services::testing {

// The triggers' view of the backup service: each BackupSource call is
// recorded and may be held open to stand for a running backup; the other
// calls answer as the shared fake does.
class RecordingBackupService : public backup::testing::FakeService {
 public:
  struct Call {
    int64_t sourceID;
    std::string trigger;
  };
  base::Status BackupSource(const base::Context&, int64_t source_id, const std::string& trigger) override {
    std::unique_lock lk(mu);
    calls.push_back({source_id, trigger});
    cv.notify_all();
    if (holdRuns) {
      running.insert(source_id);
      cv.wait(lk, [&] { return !holdRuns; });
      running.erase(source_id);
    }
    if (auto it = refuse.find(source_id); it != refuse.end()) return base::Error(it->second);
    return base::OkStatus();
  }
  bool IsRunning(int64_t source_id) override {
    std::lock_guard lk(mu);
    return running.count(source_id) > 0 || markedRunning.count(source_id) > 0;
  }

  std::vector<Call> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::vector<int64_t> Sources() {
    std::lock_guard lk(mu);
    std::vector<int64_t> out;
    for (const auto& c : calls) out.push_back(c.sourceID);
    return out;
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
  // Runs block until Release while held.
  void Hold() {
    std::lock_guard lk(mu);
    holdRuns = true;
  }
  void Release() {
    std::lock_guard lk(mu);
    holdRuns = false;
    cv.notify_all();
  }
  void MarkRunning(int64_t id, bool on) {
    std::lock_guard lk(mu);
    if (on) {
      markedRunning.insert(id);
    } else {
      markedRunning.erase(id);
    }
  }
  void Refuse(int64_t id, std::string message) {
    std::lock_guard lk(mu);
    refuse[id] = std::move(message);
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::set<int64_t> running, markedRunning;
  std::map<int64_t, std::string> refuse;
  bool holdRuns = false;
};

// Records every call; answers from a script per repository (errors first,
// then the count).
class RecordingCleaner : public source::ManifestCleaner {
 public:
  struct Call {
    std::string repo, cloudID;
  };
  base::Result<int64_t> DeleteSourceDataByCloudID(const base::Context&, const std::string& repo,
                                                  const std::string& cloud_id) override {
    std::lock_guard lk(mu);
    calls.push_back({repo, cloud_id});
    if (failures[repo] > 0) {
      --failures[repo];
      return base::Error("list manifests: connection reset");
    }
    return int64_t{removed[repo]};
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<Call> calls;
  std::map<std::string, int> failures;
  std::map<std::string, int> removed;
};

// Mounts from /dev are removable sticks (FAT serials in their UUIDs);
// "/" is the fixed system disk.
class FakeVolumes : public fsutil::VolumeSystem {
 public:
  struct Stick {
    std::string mount, uuid, label;
  };
  void Plug(const std::string& mount, const std::string& uuid, const std::string& label = "") {
    std::lock_guard lk(mu);
    sticks[mount] = {mount, uuid, label};
  }
  void Unplug(const std::string& mount) {
    std::lock_guard lk(mu);
    sticks.erase(mount);
  }
  base::Result<std::vector<platform::MountEntry>> Mounts() const override {
    std::lock_guard lk(mu);
    std::vector<platform::MountEntry> out = {{"/", "ext4", "/dev/nvme0n1p2", 259, 2}};
    for (const auto& [m, s] : sticks) out.push_back({m, "vfat", "/dev/sdb1", 8, 17});
    return out;
  }
  bool IsRemovableDevice(const platform::MountEntry& m) const override { return m.mountPoint != "/"; }
  platform::VolumeIdentity Identify(const platform::MountEntry& m) const override {
    std::lock_guard lk(mu);
    auto it = sticks.find(m.mountPoint);
    if (it == sticks.end()) return {"", "", "ext4"};
    return {it->second.uuid, it->second.label, "vfat"};
  }
  mutable std::mutex mu;
  std::map<std::string, Stick> sticks;
};

// The server's source store over a fresh database.
class SourceStore {
 public:
  SourceStore() {
    if (!db.db) return;
    mirror = sqlite::NewDualWriteConfigRepo(
        sqlite::NewConfigRepo(db.db, [] { return base::SecretBytes(base::Bytes(32, 0x5a)); }), db.db,
        db.dir.path().string());
    repo = mirror->SourceRepo();
  }
  ~SourceStore() {
    if (mirror) mirror->Close();
  }
  // Stores an enabled source and its repository paths; answers its id.
  int64_t Add(source::Source s, const std::vector<std::string>& repo_paths = {"/repo"}) {
    auto ctx = base::Context::Background();
    if (s.Name.empty()) s.Name = "src";
    if (s.Retention.empty()) s.Retention = "keep_all";
    if (s.Path.empty()) s.Path = "/p/" + std::to_string(++n_);
    if (!repo->Create(ctx, &s).ok()) return 0;
    if (!repo_paths.empty()) (void)repo->SetRepoPaths(ctx, s.ID, repo_paths);
    if (s.VolumeBackupEnabled) (void)repo->SetVolumeBinding(ctx, s.ID, true, s.VolumeSerial, s.VolumeLabel);
    return s.ID;
  }
  void SetLastBackup(int64_t id, base::Time t) {
    (void)repo->UpdateRecoveryStats(base::Context::Background(), id, t.UnixMicro(), 0, 0);
  }

  TestDB db;
  std::shared_ptr<sqlite::DualWriteConfigRepo> mirror;
  std::shared_ptr<source::SourceRepo> repo;

 private:
  int n_ = 0;
};

}  // namespace tarnel::services::testing
