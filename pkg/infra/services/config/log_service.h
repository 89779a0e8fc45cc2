// The activity and clean-up log service over the configuration database.
//
// Activity entries go on a bounded queue and one consumer task writes them
// in batches of up to 16 per transaction, at least every 500 ms. Waiting
// is measured on the given clock, so tests drive it with a FakeClock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/task.h"
#include "pkg/domain/config/log_service.h"

namespace tarnel::sqlite {
class DB;
}

namespace tarnel::services {

inline constexpr size_t kLogQueueSize = 256;
inline constexpr size_t kLogBatchSize = 16;
inline constexpr base::Duration kLogFlushInterval = std::chrono::milliseconds(500);
inline constexpr base::Duration kLogSampleWindow = std::chrono::minutes(5);

class logService final : public config::LogService {
 public:
  // Does not start the consumer; NewLogService does.
  logService(std::shared_ptr<sqlite::DB> db, std::shared_ptr<base::Clock> clock, size_t queue_size = kLogQueueSize);
  ~logService() override;
  logService(const logService&) = delete;
  logService& operator=(const logService&) = delete;

  // Starts the consumer task; called once.
  void Start();

  base::Status WriteEntry(const base::Context& ctx, const config::LogWriteEntry& e) override;
  base::Status Write(const base::Context& ctx, int64_t source_id, const std::string& level, const std::string& stage,
                     const std::string& message_key, const std::string& message, const std::string& file_path,
                     int64_t bytes_processed, int64_t snapshot_time) override;
  base::Status UpdateSnapshotTime(const base::Context& ctx, int64_t source_id, int64_t snapshot_time) override;
  base::Result<config::LogPage> List(const base::Context& ctx, const config::ListLogOptions& opts) override;
  base::Result<config::LogStatsResult> GetLogStats(const base::Context& ctx, int64_t source_id) override;
  base::Result<int64_t> PurgeOld(const base::Context& ctx, int days) override;
  base::Status WriteCleanupLog(const base::Context& ctx, const std::string& repo_path, const std::string& action,
                               int64_t blobs_removed, int64_t bytes_freed, bool dry_run,
                               const std::string& error_text) override;
  base::Result<std::vector<config::CleanupLogEntry>> GetCleanupLogs(const base::Context& ctx, int limit) override;
  base::Result<config::CleanupLogPage> ListCleanupLogs(const base::Context& ctx, const std::string& repo_path,
                                                       const std::string& action, int limit, int offset) override;
  void Close() override;

  // True when sampling drops the entry (exposed for tests).
  bool shouldSample(const config::LogWriteEntry& e);
  // Sampling keys held right now.
  size_t seenKeyCount();

 private:
  enum class Push { Queued, Full, Closed };
  Push tryPush(const config::LogWriteEntry& e);
  void consumeLoop();
  void writeBatch(const std::vector<config::LogWriteEntry>& batch);
  void writeSingle(const config::LogWriteEntry& e);

  std::shared_ptr<config::ActivityLogRepo> repo_;
  std::shared_ptr<base::Clock> clock_;
  const size_t queueSize_;

  std::mutex mu_;  // guards the queue, closed_, started_ and wake_
  std::condition_variable cv_;
  std::deque<config::LogWriteEntry> entryCh_;
  bool closed_ = false;
  bool started_ = false;
  std::optional<base::CancelFunc> wake_;  // interrupts the consumer's timed wait
  base::WaitGroup done_;

  std::mutex seenMu_;
  std::map<std::string, base::Time> seenKeys_;
};

// The service over the shared database, its consumer already running.
std::shared_ptr<logService> NewLogService(std::shared_ptr<sqlite::DB> db,
                                          std::shared_ptr<base::Clock> clock = base::SystemClock());

// A busy or locked database ("SQLITE_BUSY", "database is locked").
bool isLogBusyError(const base::Error& err);

}  // namespace tarnel::services
