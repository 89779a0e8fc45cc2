// Restore drills: prove that the newest snapshot of a source can really be
// restored. A drill picks up to SampleCount files of at most MaxFileBytes
// from the snapshot's manifest at random, reads each back through the
// snapshot service and checks it against the manifest (the content hash,
// or each chunk's hash where the file has none), then stores the outcome
// under "drill_records" (newest first, at most 200) and publishes
// "drill:completed". A monthly drill runs for every enabled source that had
// none this calendar month (local time), looked for 10 minutes after Start
// and then daily; manual drills come from the administration API.
//
// One drill runs at a time across both kinds (an atomic flag; a second
// caller fails at once). The record list is written only inside a drill.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ombrel-core/simple/manifest.h"
#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/task.h"
#include "pkg/domain/config/config.h"
#include "pkg/domain/event/event.h"
#include "pkg/domain/safety/safety.h"
#include "pkg/domain/snapshot/service.h"
#include "pkg/domain/source/source.h"

namespace tarnel::safety {

inline constexpr const char* kDrillRecordsKey = "drill_records";

// Answers a uniform value in [0, bound) for bound > 0.
using DrillRandom = std::function<uint64_t(uint64_t bound)>;

struct DrillServiceDeps {
  std::shared_ptr<source::SourceRepo> SourceRepo;
  std::shared_ptr<snapshot::Service> SnapshotSvc;
  std::shared_ptr<config::ConfigRepo> ConfigRepo;
  std::shared_ptr<event::Bus> Events;
  std::string DataDir;                 // the local copies of remote repositories' manifests
  std::string DeviceID;                // the server's, for the engine's cloud id of a source
  std::shared_ptr<base::Clock> Clock;  // null: the system clock
  int64_t SampleCount = 20;
  int64_t MaxFileBytes = 52428800;
  DrillRandom Random;  // null: the process-wide generator, seeded at random
};

class drillService final : public DrillService {
 public:
  explicit drillService(DrillServiceDeps deps);
  ~drillService() override;

  void Start(const base::Context& ctx) override;
  void Stop() override;
  base::Result<DrillRecord> RunDrill(const base::Context& ctx, int64_t source_id, const std::string& trigger) override;
  std::vector<DrillRecord> ListRecords(const base::Context& ctx, int64_t limit) override;
  std::map<int64_t, DrillRecord> LastDrillPerSource(const base::Context& ctx) override;

  // The daily look for sources due a monthly drill.
  void runMonthlyDue(const base::Context& ctx);

 private:
  struct drillSample {
    std::string path;
    std::string hash;
    int64_t size = 0;
    std::vector<ombrel::simple::ChunkRef> chunks;
  };
  base::Result<DrillRecord> drill(const base::Context& ctx, int64_t source_id, const std::string& trigger);
  std::shared_ptr<ombrel::simple::Manifest> loadLatestManifest(const base::Context& ctx, const source::Source& src,
                                                               int64_t snapshot_time);
  std::vector<drillSample> sampleFiles(const ombrel::simple::Manifest& m);
  // Why the restored content does not match the sample; empty when it does.
  static std::string checkContent(const drillSample& s, base::ByteView content);
  DrillRecord finish(const base::Context& ctx, DrillRecord r, base::Time started);
  bool drilledThisMonth(const std::vector<DrillRecord>& records, int64_t source_id, base::Time now) const;
  std::vector<DrillRecord> loadRecords(const base::Context& ctx);
  void appendRecord(const base::Context& ctx, const DrillRecord& r);

  DrillServiceDeps d_;
  std::shared_ptr<base::Clock> clock_;
  std::atomic<bool> running_{false};
  std::mutex lifeMu_;
  bool started_ = false;
  base::CancelFunc cancel_;
  base::WaitGroup done_;
};

std::shared_ptr<drillService> NewDrillService(DrillServiceDeps deps);

}  // namespace tarnel::safety
