// The diagnosis context collector: one picture of the server's state for
// the diagnosis rules, gathered afresh on every call from the activity and
// clean-up logs, the backup service, the source and pending-sync stores, the
// oversight service, the Notion accounts, the snapshot-note table, the
// machine's disks and memory and the API server's TLS state.
//
// Collect never fails: a step that cannot get its facts logs a warning
// (where its step says so) and leaves its part absent or empty; a
// collaborator that is absent skips its step. Collect may run on several
// tasks at once; the only state written after start-up is the TLS
// information source, set once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/domain/ai/ai.h"

namespace tarnel::backup {
class Service;
}
namespace tarnel::config {
class LogService;
class SettingsService;
}  // namespace tarnel::config
namespace tarnel::oversight {
class Service;
}
namespace tarnel::safety {
class ProcessMemoryGuard;
}
namespace tarnel::source {
class SourceRepo;
}
namespace tarnel::sqlite {
class DB;
}
namespace tarnel::sync {
class PendingSyncRepo;
}

namespace tarnel::services {

// One Notion account as the collector reads it.
struct NotionAccountInfo {
  int64_t SourceID = 0;
  std::string Name;
  bool HasToken = false;
  bool AutoSync = false;
  int64_t LastSync = 0;  // Unix seconds
  std::string SyncError;
  std::string Status;
  int64_t ItemCount = 0;
};

// The Notion accounts; the error of the Notion service comes back unchanged.
class NotionCollector {
 public:
  virtual ~NotionCollector() = default;
  virtual base::Result<std::vector<NotionAccountInfo>> ListAccounts(const base::Context& ctx) = 0;
};

// The snapshot-note counts and the AI-note retention.
class AiNoteCollector {
 public:
  virtual ~AiNoteCollector() = default;
  struct Counts {
    int64_t total = 0;
    int64_t ai = 0;
    int64_t push = 0;
  };
  // Notes of the source, or of every source for an id of 0 or less.
  virtual base::Result<Counts> CountNotes(const base::Context& ctx, int64_t source_id) = 0;
  // The AI-note retention in days; 0 when unknown.
  virtual int64_t GetRetentionDays(const base::Context& ctx) = 0;
};

// The TLS state of the API server.
class TLSInfoProvider {
 public:
  virtual ~TLSInfoProvider() = default;
  virtual ai::TLSStatus TLSInfo() = 0;
};

// The note counts from the snapshot_notes table and the retention from the
// settings service (0 without one).
class aiNoteCollectorAdapter final : public AiNoteCollector {
 public:
  aiNoteCollectorAdapter(std::shared_ptr<sqlite::DB> db, std::shared_ptr<config::SettingsService> settings)
      : db_(std::move(db)), settings_(std::move(settings)) {}
  // "count notes: %w" on a failure of the query (or "database not
  // available" without a database).
  base::Result<Counts> CountNotes(const base::Context& ctx, int64_t source_id) override;
  int64_t GetRetentionDays(const base::Context& ctx) override;

 private:
  std::shared_ptr<sqlite::DB> db_;
  std::shared_ptr<config::SettingsService> settings_;
};

// The machine's facts the collector reads, replaceable in tests.
class DiagnoseSystem {
 public:
  virtual ~DiagnoseSystem() = default;
  // The device id of the file system holding the path; none when the path
  // cannot be examined.
  virtual std::optional<uint64_t> VolumeOf(const std::string& path) = 0;
  // Total bytes and bytes free for this user of the path's volume; none
  // when the query fails.
  struct Space {
    uint64_t total = 0;
    uint64_t free = 0;
  };
  virtual std::optional<Space> DiskSpace(const std::string& path) = 0;
  // Physical memory in MiB; 0 when unknown.
  virtual int64_t TotalMemoryMB() = 0;
  virtual int64_t AvailableMemoryMB() = 0;
  // Heap bytes in use by this process.
  virtual uint64_t HeapInUseBytes() = 0;
};
// stat(2), statvfs, /proc/meminfo and mallinfo2.
std::shared_ptr<DiagnoseSystem> LinuxDiagnoseSystem();

// The collector's collaborators; any may be absent.
struct DiagnoseCollectorDeps {
  std::shared_ptr<source::SourceRepo> sourceRepo;
  std::shared_ptr<backup::Service> backupSvc;
  std::shared_ptr<oversight::Service> oversightSvc;
  std::shared_ptr<config::LogService> logSvc;
  std::shared_ptr<sync::PendingSyncRepo> pendingSync;
  std::shared_ptr<NotionCollector> notionSvc;
  std::shared_ptr<AiNoteCollector> aiNoteSvc;
  std::string dataDir;
  // The memory limit's source; no limit is reported without one.
  std::shared_ptr<safety::ProcessMemoryGuard> memoryGuard;
  // The system clock and the machine itself when null.
  std::shared_ptr<base::Clock> clock;
  std::shared_ptr<DiagnoseSystem> system;
};

class diagnoseContextCollector final : public ai::ContextCollector {
 public:
  explicit diagnoseContextCollector(DiagnoseCollectorDeps deps);

  // Steps 1 to 13, one after another; the error is always none.
  base::Result<ai::DiagnoseContext> Collect(const base::Context& ctx, const ai::DiagnoseRequest& req) override;
  void SetTLSInfoProvider(std::shared_ptr<TLSInfoProvider> provider);

 private:
  void collectRecentErrors(const base::Context& ctx, ai::DiagnoseContext& out);
  void collectBackupStatus(const base::Context& ctx, int64_t sourceID, ai::DiagnoseContext& out);
  void collectDiskSpace(const base::Context& ctx, int64_t sourceID, ai::DiagnoseContext& out);
  void collectMemory(ai::DiagnoseContext& out);
  void collectGCHistory(const base::Context& ctx, ai::DiagnoseContext& out);
  void collectBlobStats(const base::Context& ctx, int64_t sourceID, ai::DiagnoseContext& out);
  void collectSourceInfo(const base::Context& ctx, int64_t sourceID, ai::DiagnoseContext& out);
  void collectSafetyConfig(const base::Context& ctx, ai::DiagnoseContext& out);
  void collectManifestHealth(const base::Context& ctx, int64_t sourceID, ai::DiagnoseContext& out);
  void collectCloudSync(const base::Context& ctx, ai::DiagnoseContext& out);
  void collectNotion(const base::Context& ctx, ai::DiagnoseContext& out);
  void collectAiNotes(const base::Context& ctx, int64_t sourceID, ai::DiagnoseContext& out);
  void collectTLS(ai::DiagnoseContext& out);

  // The corrupt-manifest count and the trash entries of one source's local
  // repositories.
  int64_t countCorruptManifests(const base::Context& ctx, int64_t sourceID);
  int64_t countTrash(const base::Context& ctx, int64_t sourceID);

  DiagnoseCollectorDeps d_;
  std::mutex tlsMu_;
  std::shared_ptr<TLSInfoProvider> tlsProvider_;
};

std::shared_ptr<diagnoseContextCollector> NewDiagnoseContextCollector(DiagnoseCollectorDeps deps);

// True for a non-empty text that, lower-cased, holds "auth",
// "unauthorized", "401", "403", "token", "credential", "permission",
// "forbidden", "expired", "revoked" or "login".
bool isAuthErrorMessage(std::string_view text);
// Whole minutes as "%dd", "%dh" or "%dm" (the largest unit that divides
// them); "0" for a duration without a whole positive minute.
std::string formatDurationCompact(base::Duration d);

}  // namespace tarnel::services
