// The indexer: the background worker that turns the hand-off files in
// <data>/pending into a snapshot record and its target records, moves each
// file into <data>/indexed and announces "source:changed"; every 10 minutes
// it cleans the data directory's indexed, cache and cloud-manifests folders.
//
// One loop task: the files an earlier process left pending first, then a
// pass every 30 s and after each Notify (wake-ups not yet taken merge into
// one), the clean-up at every 10-minute tick. Passes never overlap. The
// preview cache shows each file's snapshot from the moment the file is
// read until its records are stored. All operations may be called from any
// task at once; the queries hold the lock only while they read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/task.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/safety/safety.h"
#include "pkg/domain/snapshot/snapshot.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/services/safety/indexer_manifest.h"
#include "pkg/infra/services/safety/preview_cache.h"

namespace tarnel::safety {

struct IndexerServiceDeps {
  std::string DataDir;
  std::shared_ptr<source::SourceRepo> SourceRepo;
  // Absent: every readable file is moved and announced, nothing written.
  std::shared_ptr<snapshot::SnapshotRepo> SnapshotRepo;
  std::shared_ptr<event::Bus> Events;     // absent: nothing announced
  std::shared_ptr<PreviewCache> Preview;  // absent: no previews
  std::shared_ptr<base::Clock> Clock;     // null: the system clock
  size_t NotifyCapacity = 1;              // the wake-up queue
};

class indexerService final : public IndexerService {
 public:
  explicit indexerService(IndexerServiceDeps deps);
  ~indexerService() override;

  // Called after each indexed file with its source; set before Start.
  std::function<void(int64_t)> OnDone;

  void Start(const base::Context& ctx) override;
  void Stop() override;
  void Notify() override;
  // Asks for a pass (Notify): the run's hand-off file is waiting.
  void SchedulePostIndex(int64_t, int64_t, const std::vector<std::string>&, const std::vector<std::string>&) override {
    Notify();
  }
  std::shared_ptr<base::Channel<bool>> WaitRunning(int64_t source_id) override;
  bool IsRunning(int64_t source_id) override;
  std::string Status(int64_t source_id) override;
  std::vector<int64_t> GetIndexingSources() override;
  bool IsAnyRunning() override;

  // One pass over the pending files (returns at once while another runs).
  void processAllPending(const base::Context& ctx);
  // The 10-minute clean-up.
  void cleanupIndexed(const base::Context& ctx);
  // How many passes and clean-ups have run (for tests that wait on them).
  int64_t Passes() const { return passes_.load(); }
  int64_t Cleanups() const { return cleanups_.load(); }

 private:
  void loop(const base::Context& ctx);
  void processCrashRecovery(const base::Context& ctx);
  void safeRun(const char* task, const std::function<void()>& fn);
  void indexOne(const base::Context& ctx, const std::string& file);
  base::Status processPhase0(const base::Context& ctx, const IndexerManifest& m);
  void notifyDone(int64_t source_id);
  bool sourceIsGone(const base::Context& ctx, int64_t source_id);
  // Sleeps until `until` unless Notify or the end of ctx comes first.
  void waitUntil(const base::Context& ctx, base::Time until);

  IndexerServiceDeps d_;
  std::shared_ptr<base::Clock> clock_;
  base::Channel<bool> notify_;
  std::mutex wakeMu_;
  std::optional<base::CancelFunc> wake_;

  std::mutex mu_;
  std::map<int64_t, bool> running_;
  std::map<int64_t, std::shared_ptr<base::Channel<bool>>> doneChans_;

  std::mutex stopMu_;
  base::CancelFunc stopCancel_;
  std::shared_ptr<base::WaitGroup> stopDone_;
  bool started_ = false;
  bool stopped_ = false;

  std::mutex processMu_;
  std::atomic<int64_t> passes_{0};
  std::atomic<int64_t> cleanups_{0};
};

std::shared_ptr<indexerService> NewIndexerService(IndexerServiceDeps deps);

}  // namespace tarnel::safety
