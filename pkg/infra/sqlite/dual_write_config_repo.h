// DualWriteConfigRepo: the configuration store the rest of the server sees.
//
// It keeps the plain settings and every backup source in memory and serves
// reads from there. A change goes three ways, in this order, in the caller's
// task: into the memory cache, into the mirror file <data>/config.json
// (rewritten in full, atomically), and into SQLite through one writer task
// with a queue of 256 operations (a full queue makes the caller write
// inline). A change is reported as failed only when neither the mirror nor
// the database took it; a database write that fails in the writer is logged
// and retried (every few seconds, and once more by the flush at Close), so
// the database catches up with the cache.
//
// Sealed settings bypass the cache and go straight to the plain store. The
// secret setting keys (IsSecretSettingKey) are never cached and never
// mirrored, not even when an older version left them in plain text: reads
// of them go to the database, writes of them go to the database at once.
//
// All methods may be called from any task. Lock order: the mirror-write lock
// before the cache lock; neither is held while waiting for the other in the
// opposite order. Close runs once: it drains the queue, ends the writer and
// writes every cached source and setting back to the database.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/task.h"
#include "pkg/domain/config/config.h"
#include "pkg/domain/source/source.h"
#include "pkg/infra/sqlite/config_mirror.h"
#include "pkg/infra/sqlite/db.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::sqlite {

// The narrow fields of a queued source update.
struct statsUpdate {
  int64_t id = 0;
  int64_t fileCount = 0;
  int64_t totalBytes = 0;
  int64_t lastBackupAt = 0;
  std::string cloudID;
  bool volumeEnabled = false;
  std::string volumeSerial;
  std::string volumeLabel;
};

// One pending database write; op names the call (see the writer's table).
struct sqlWriteOp {
  std::string op;
  std::string key;
  std::string value;
  std::optional<source::Source> src;
  int64_t srcID = 0;
  std::vector<std::string> paths;
  std::optional<statsUpdate> stats;
};

struct DualWriteOptions {
  std::shared_ptr<base::Clock> clock = base::SystemClock();
  // How often the writer retries database writes that failed, while idle.
  base::Duration retryInterval = std::chrono::seconds(5);
  // Time limit of each queued database write.
  base::Duration writeTimeout = std::chrono::seconds(10);
};

class DualWriteConfigRepo final : public config::ConfigRepo, public std::enable_shared_from_this<DualWriteConfigRepo> {
 public:
  static constexpr size_t kWriteQueueSize = 256;

  DualWriteConfigRepo(std::shared_ptr<config::ConfigRepo> inner, std::shared_ptr<DB> db, std::string dataDir,
                      DualWriteOptions opts);
  ~DualWriteConfigRepo() override;
  DualWriteConfigRepo(const DualWriteConfigRepo&) = delete;
  DualWriteConfigRepo& operator=(const DualWriteConfigRepo&) = delete;

  // When set, the mirror is never written (changes then go to the database
  // inline, so that a failure is still reported).
  void SetReadOnlyJSON(bool flag) { readOnlyJSON_.store(flag); }
  // Rewrites the mirror now from the cache; failures are logged.
  void SyncToJSONNow() { writeJSONFromCache(); }
  void writeJSONFromCache();
  // The document the mirror would hold now.
  ConfigDocument buildConfigJSON();

  // Settings.
  base::Result<std::string> Get(const base::Context& ctx, const std::string& key) override;
  base::Status Set(const base::Context& ctx, const std::string& key, const std::string& value) override;
  base::Result<std::optional<base::SecretBytes>> GetEncrypted(const base::Context& ctx,
                                                              const std::string& key) override;
  base::Status SetEncrypted(const base::Context& ctx, const std::string& key, base::ByteView value) override;
  base::Status Delete(const base::Context& ctx, const std::string& key) override;
  base::Status DeleteUnencrypted(const base::Context& ctx, const std::string& key) override;
  // True at once for a cached key whose database row may still be queued.
  base::Result<bool> HasKey(const base::Context& ctx, const std::string& key) override;

  // Sources. Lists and lookups hand out copies; records handed in are
  // copied. Repository paths are cached and mirrored as passed; the
  // database keeps their normal form.
  std::vector<source::Source> ListSources();
  std::vector<source::Source> ListEnabledSources();
  int64_t CountEnabledSources();
  base::Result<std::optional<source::Source>> GetSourceByID(const base::Context& ctx, int64_t id);
  base::Result<std::optional<source::Source>> GetByPath(const base::Context& ctx, const std::string& path);
  base::Result<std::optional<source::Source>> GetByCloudID(const base::Context& ctx, const std::string& cloud_id);
  base::Result<std::vector<std::string>> GetSourceRepoPaths(const base::Context& ctx, int64_t id);
  std::map<int64_t, std::vector<std::string>> GetAllSourceRepoPaths();
  // The database first; the cache and the mirror only after it succeeded.
  base::Status CreateSource(const base::Context& ctx, source::Source* s);
  base::Status DeleteSource(const base::Context& ctx, int64_t id);
  // Cache and mirror first, the database through the queue. Updates of an
  // id that is not cached leave the cache alone but still reach the mirror
  // and the database.
  base::Status UpdateSource(const base::Context& ctx, source::Source* s);
  base::Status SetSourceRepoPaths(const base::Context& ctx, int64_t id, const std::vector<std::string>& paths);
  base::Status ClearRepoPaths(const base::Context& ctx, int64_t id) { return SetSourceRepoPaths(ctx, id, {}); }
  base::Status UpdateSourceStats(const base::Context& ctx, int64_t id, int64_t file_count, int64_t total_bytes);
  base::Status UpdateSourceRecoveryStats(const base::Context& ctx, int64_t id, int64_t last_backup_at,
                                         int64_t file_count, int64_t total_bytes);
  base::Status UpdateSourceLastBackupAt(const base::Context& ctx, int64_t id);
  base::Status UpdateSourceCloudID(const base::Context& ctx, int64_t id, const std::string& cloud_id);
  base::Status SetSourceVolumeBinding(const base::Context& ctx, int64_t id, bool enabled, const std::string& serial,
                                      const std::string& label);
  // Cache and mirror first, then the database in the caller's task; its
  // error is returned. The cache keeps the whole error text.
  base::Status UpdateSourceLockedFiles(const base::Context& ctx, int64_t id, const std::vector<std::string>& paths,
                                       int64_t at);
  base::Status UpdateSourceLastBackupResult(const base::Context& ctx, int64_t id, const source::BackupStatus& status,
                                            const std::string& error_text, int64_t finished_at,
                                            const std::string& error_kind = "", int64_t skipped_links = 0);
  // The source repository interface over this store.
  std::shared_ptr<source::SourceRepo> SourceRepo();

  // True when the database has no source and the mirror file exists.
  bool NeedsRestore(const base::Context& ctx);
  // Writes the mirror's cloud backends, repositories, sources (under their
  // own ids) and settings into the database where it lacks them; returns
  // how many entries it added. Only an unreadable, undecodable or
  // unsupported file is an error, and then nothing is written.
  base::Result<int64_t> RestoreFromJSON(const base::Context& ctx);

  void Close();

  // The path of the mirror file.
  std::string mirrorPath() const;

 private:
  struct configCache {
    std::map<int64_t, source::Source> sources;
    std::map<std::string, std::string> settings;
    // Keys deleted from the cache whose database rows may still be there
    // (the delete is queued): reads must not find the old value. True when
    // the sealed row goes too (Delete), false when only the plain one does.
    std::map<std::string, bool> deleted;
  };
  enum class DirtyKey { Set, Delete, DeleteUnencrypted };

  void start();
  void loadFromJSON();
  void loadFromSQL();
  void mergeDatabaseSources(const base::Context& ctx);
  std::set<std::string> sealedKeys(const base::Context& ctx);

  base::Status writeMirror();
  std::vector<MirrorRepo> exportRepos(const base::Context& ctx);
  std::vector<MirrorCloud> exportClouds(const base::Context& ctx);

  // The database half of a change whose cache step is done.
  base::Status submit(const base::Context& ctx, sqlWriteOp op, const base::Status& mirrored);
  base::Status apply(const base::Context& ctx, const sqlWriteOp& op);
  void markFailed(const sqlWriteOp& op, const base::Error& err);
  void markSucceeded(const sqlWriteOp& op);
  void retryFailed();
  bool hasFailed();
  base::Status flushSource(const base::Context& ctx, int64_t id);
  void writerLoop();
  void flushAllToSQL();
  // A change to a cached source, done under the write lock.
  template <class F>
  void editCached(int64_t id, F&& f);

  int64_t restoreClouds(const base::Context& ctx, const std::vector<MirrorCloud>& clouds);
  int64_t restoreRepos(const base::Context& ctx, const std::vector<MirrorRepo>& repos);
  void dropStaleEntry(const base::Context& ctx, const source::Source& entry);
  int64_t restoreSources(const base::Context& ctx, const std::vector<source::Source>& sources);
  int64_t restoreSettings(const base::Context& ctx, const std::map<std::string, std::string>& settings);

  int64_t now() const { return opts_.clock->Now().UnixMicro(); }

  std::shared_ptr<config::ConfigRepo> inner_;
  std::shared_ptr<DB> db_;
  std::string dataDir_;
  DualWriteOptions opts_;
  std::shared_mutex mu_;
  configCache cache_;
  base::Channel<sqlWriteOp> writeCh_{kWriteQueueSize};
  base::WaitGroup writeWg_;
  std::mutex jsonWriteMu_;
  // Orders the plain write of a key against its sealing (SetEncrypted): one
  // of the two at a time per key; other keys are not held up.
  class keyLocks {
   public:
    void Lock(const std::string& key);
    void Unlock(const std::string& key);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> held_;
  };
  struct keyGuard {
    keyGuard(keyLocks& l, std::string k) : locks(l), key(std::move(k)) { locks.Lock(key); }
    ~keyGuard() { locks.Unlock(key); }
    keyLocks& locks;
    std::string key;
  };
  keyLocks plainWrite_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<sqlite::SourceRepo> sourceRepo_;
  std::atomic<bool> readOnlyJSON_{false};
  // Database writes that failed and wait for their retry.
  std::mutex failedMu_;
  std::map<std::string, DirtyKey> failedKeys_;
  std::set<int64_t> failedSources_;
};

// The whole content of the mirror file at path.
base::Result<std::string> readMirrorFile(const std::string& path);

std::shared_ptr<DualWriteConfigRepo> NewDualWriteConfigRepo(std::shared_ptr<config::ConfigRepo> inner,
                                                            std::shared_ptr<DB> db, std::string dataDir,
                                                            DualWriteOptions opts = {});

}  // namespace tarnel::sqlite
