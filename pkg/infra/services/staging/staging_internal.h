// The staging service's object, shared by its intake (staging_service.cpp)
// and its processor (staging_processor.cpp).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/domain/backup/service.h"
#include "pkg/infra/services/staging/staging_service.h"

namespace tarnel::services {

// The staging service's logger, shared by the service and its processor.
inline base::Logger stagingLog() { return base::Log().With({{"component", "staging"}}); }

// manifest.json of a session.
struct stagingManifest {
  std::string SessionID;
  int64_t SourceID = 0;
  std::string SourceName;
  std::string SourcePath;
  std::string Message;
  std::string Trigger;
  std::string NoteSource;
  int64_t StagedAt = 0;
  std::vector<staging::FilePush> Files;
};

base::Status writeStagingManifest(const std::string& path, const stagingManifest& m);
base::Result<stagingManifest> readStagingManifest(const std::string& path);

class stagingService final : public StagingService, public std::enable_shared_from_this<stagingService> {
 public:
  explicit stagingService(StagingServiceDeps deps);
  ~stagingService() override;

  base::Result<staging::StagingResult> Push(const base::Context& ctx, const staging::StagingRequest& req) override;
  base::Result<staging::StagingResult> PushFiles(const base::Context& ctx, int64_t source_id,
                                                 const std::string& message, std::vector<staging::FilePush> files,
                                                 const std::string& trigger, const std::string& note_source) override;
  base::Result<staging::StagingSession> GetSession(const base::Context& ctx, const std::string& id) override;
  void SetBackupService(std::shared_ptr<backup::Service> svc) override;
  void SetNoteRetentionDays(int days) override { noteRetentionDays = days; }
  void SetOnNoteCreated(staging::NoteCreatedHook fn) override;
  base::Status ProcessNext(const base::Context& ctx) override;
  base::Status ProcessRetryable(const base::Context& ctx) override;
  base::Status Cleanup(const base::Context& ctx, int64_t max_age_us) override;
  void StartBackgroundProcessor(const base::Context& ctx) override;
  void Close() override;

 private:
  // How staging one entry ended.
  enum class staged { counted, skipped, passedOver };
  struct batch {
    int64_t counted = 0;
    int64_t bytes = 0;
    std::vector<std::string> skipped;  // descriptions
  };
  // The folders of one batch, each opened (and created) beneath the files
  // folder once: a push of many files into few folders walks each folder's
  // path only for its first file. Holds at most kMaxOpen descriptors.
  class dirCache {
   public:
    explicit dirCache(std::string root) : root_(std::move(root)) {}
    ~dirCache() { closeAll(); }
    dirCache(const dirCache&) = delete;
    dirCache& operator=(const dirCache&) = delete;
    // A descriptor of the folder, owned by the cache.
    base::Result<int> open(const std::vector<std::string>& parent);

   private:
    static constexpr size_t kMaxOpen = 256;
    void closeAll();
    std::string root_;
    std::map<std::string, int> fds_;
  };

  int64_t nowMicros() const { return d.Clock->Now().UnixMicro(); }
  std::shared_ptr<std::mutex> sessionLock(const std::string& id);
  base::Result<staged> stageEntry(const std::string& filesDir, dirCache* dirs, const std::string& sourceDir,
                                  staging::FilePush* f, std::string* skipDescription);
  base::Status stageBatch(const std::string& filesDir, const std::string& sourceDir,
                          std::vector<staging::FilePush>* files, batch* out, std::vector<bool>* kept);
  base::Result<staging::StagingResult> createNewSession(const base::Context& ctx, const source::Source& src,
                                                        const std::string& message,
                                                        std::vector<staging::FilePush> files,
                                                        const std::string& trigger, const std::string& noteSource);
  base::Result<staging::StagingResult> appendFilesToSession(const base::Context& ctx,
                                                            const staging::StagingRequest& req);
  void signal();

  // Processing.
  // Processes the listed sessions one after another, one per source at a
  // time; with stopAtSuccess the first success ends the run.
  void runSessions(const base::Context& ctx, const std::vector<staging::StagingSession>& list, bool stopAtSuccess,
                   const char* failureText);
  base::Status processSession(const base::Context& ctx, staging::StagingSession s);
  base::Status executeStagedBackup(const base::Context& ctx, const staging::StagingSession& s,
                                   const stagingManifest& m);
  void persistSession(const base::Context& ctx, const staging::StagingSession& s);
  void writeNote(const staging::StagingSession& s, const stagingManifest& m, int64_t startedSec);
  void runProcessor(const base::Context& ctx);
  bool hasPendingSessions(const base::Context& ctx);
  // Runs a task of the service's own, ended by Close.
  void spawn(std::function<void(const base::Context&)> fn);

  StagingServiceDeps d;
  std::atomic<int> noteRetentionDays{90};
  std::mutex mu;  // guards backupSvc, runningSources, onNoteCreated, sessionLocks
  std::shared_ptr<backup::Service> backupSvc;
  std::set<int64_t> runningSources;
  staging::NoteCreatedHook onNoteCreated;
  std::map<std::string, std::weak_ptr<std::mutex>> sessionLocks;

  // The wake-up signal of the processor: room for one.
  std::mutex notifyMu;
  bool notifyPending = false;
  base::CancelFunc wakeWaiter;  // set while the processor waits

  base::Context serviceCtx;
  base::CancelFunc serviceCancel;
  base::WaitGroup tasks;
};

}  // namespace tarnel::services
