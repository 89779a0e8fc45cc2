// DualWriteConfigRepo: settings, the mirror file, the writer task, the
// start-up load and the flush at Close. Source operations are in
// dual_write_source_repo.cpp, the restore in dual_write_restore.cpp.
#include "pkg/infra/sqlite/dual_write_config_repo.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ombrel-core/fsutil/atomic.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/dual_write_files.h"

namespace tarnel::sqlite {
namespace {

// Serves plain settings from a cache and keeps them in a JSON mirror file and in the database;
// secret keys go straight to the database. A change updates the cache, rewrites the mirror and is
// queued for one writer task, or is written inline if the mirror failed, the queue is full or the
// repository is closed. Failed database writes are remembered by key or source id and retried
// while the writer is idle. Construction starts the writer and fills the cache; Close drains the
// queue and flushes the cache. mu_ guards the cache, failedMu_ the failures, and plainWrite_
// orders writes of one key.
constexpr const char* kComponent = "dualwriteconfigrepo";

base::Logger configLogger() { return base::Log().With({{"component", kComponent}}); }

// These operations are tracked by key in failedKeys_; failures of source operations are tracked by
// source id instead.
bool isKeyOp(const std::string& op) {
  return op == "config_set" || op == "config_delete" || op == "config_delete_unencrypted";
}

// The source a source operation is about, or 0.
int64_t sourceOf(const sqlWriteOp& op) {
  // An operation carries a whole record, a stats update or just an id, and the first one present
  // decides.
  if (op.src) return op.src->ID;
  if (op.stats) return op.stats->id;
  return op.srcID;
}

}  // namespace

// A file that cannot be opened is an error, which loadFromJSON answers by loading from the
// database. Binary mode hands the bytes over unchanged.
base::Result<std::string> readMirrorFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open %s: %s", path, std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit of ss, not the bad bit of in, so it comes back as empty text
  // and is left to the parser.
  if (in.bad()) return base::Errorf("read %s: input error", path);
  return ss.str();
}

std::shared_ptr<DualWriteConfigRepo> NewDualWriteConfigRepo(std::shared_ptr<config::ConfigRepo> inner,
                                                            std::shared_ptr<DB> db, std::string dataDir,
                                                            DualWriteOptions opts) {
  return std::make_shared<DualWriteConfigRepo>(std::move(inner), std::move(db), std::move(dataDir), std::move(opts));
}

DualWriteConfigRepo::DualWriteConfigRepo(std::shared_ptr<config::ConfigRepo> inner, std::shared_ptr<DB> db,
                                         std::string dataDir, DualWriteOptions opts)
    : inner_(std::move(inner)), db_(std::move(db)), dataDir_(std::move(dataDir)), opts_(std::move(opts)) {
  // Must come before NewSourceRepo, which is given the same clock; buildConfigJSON also calls it
  // without a check.
  if (!opts_.clock) opts_.clock = base::SystemClock();
  sourceRepo_ = NewSourceRepo(db_, opts_.clock);
  start();
  // Comes last because loading uses the source repository, and the fallback to the database may
  // already write the mirror.
  loadFromJSON();
}

// The writer task works on this object, so it has to end before the members go. An earlier
// explicit Close is fine, since the second call returns at once.
DualWriteConfigRepo::~DualWriteConfigRepo() { Close(); }

std::string DualWriteConfigRepo::mirrorPath() const {
  return (std::filesystem::path(dataDir_) / kConfigMirrorFile).string();
}

// Blocks only on the same key; holders of other keys go on. It is not recursive: a task that locks
// a key it already holds waits for ever.
void DualWriteConfigRepo::keyLocks::Lock(const std::string& key) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return held_.count(key) == 0; });
  held_.insert(key);
}

void DualWriteConfigRepo::keyLocks::Unlock(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    held_.erase(key);
  }
  // Waiters for different keys share one condition variable, so waking just one could pick a task
  // whose key is still held.
  cv_.notify_all();
}

// ---- settings -------------------------------------------------------------

base::Result<std::string> DualWriteConfigRepo::Get(const base::Context& ctx, const std::string& key) {
  {
    std::shared_lock lk(mu_);
    auto it = cache_.settings.find(key);
    if (it != cache_.settings.end()) return it->second;
    // The row may still exist while its delete is pending, so asking the database here would bring
    // the old value back.
    if (cache_.deleted.count(key) > 0) return std::string();
  }
  return inner_->Get(ctx, key);
}

base::Status DualWriteConfigRepo::Set(const base::Context& ctx, const std::string& key, const std::string& value) {
  if (IsSecretSettingKey(key)) {
    // Secrets never enter the cache or the mirror; the database takes them
    // at once so that the caller learns of a failure.
    return inner_->Set(ctx, key, value);
  }
  {
    std::unique_lock lk(mu_);
    // Both steps happen under one lock, so a key is not both set and marked deleted. A delete of
    // the key that is still queued then finds no mark and leaves the row alone.
    cache_.settings[key] = value;
    cache_.deleted.erase(key);
  }
  // Runs after the lock is released, because building the document takes mu_ again and that lock
  // is not recursive.
  base::Status mirrored = writeMirror();
  sqlWriteOp op;
  op.op = "config_set";
  op.key = key;
  op.value = value;
  return submit(ctx, std::move(op), mirrored);
}

base::Status DualWriteConfigRepo::Delete(const base::Context& ctx, const std::string& key) {
  if (IsSecretSettingKey(key)) return inner_->Delete(ctx, key);
  {
    std::unique_lock lk(mu_);
    cache_.settings.erase(key);
    // The mark hides the row until the delete has reached the database. True stands for a delete
    // of the whole key, so HasKey can answer no without a query.
    cache_.deleted[key] = true;
  }
  base::Status mirrored = writeMirror();
  sqlWriteOp op;
  op.op = "config_delete";
  op.key = key;
  return submit(ctx, std::move(op), mirrored);
}

base::Status DualWriteConfigRepo::DeleteUnencrypted(const base::Context& ctx, const std::string& key) {
  if (IsSecretSettingKey(key)) return inner_->DeleteUnencrypted(ctx, key);
  {
    std::unique_lock lk(mu_);
    cache_.settings.erase(key);
    // False means that a sealed row of the key may survive, so HasKey has to look for one.
    cache_.deleted[key] = false;
  }
  base::Status mirrored = writeMirror();
  sqlWriteOp op;
  op.op = "config_delete_unencrypted";
  op.key = key;
  return submit(ctx, std::move(op), mirrored);
}

base::Result<std::optional<base::SecretBytes>> DualWriteConfigRepo::GetEncrypted(const base::Context& ctx,
                                                                                 const std::string& key) {
  return inner_->GetEncrypted(ctx, key);
}

base::Status DualWriteConfigRepo::SetEncrypted(const base::Context& ctx, const std::string& key, base::ByteView value) {
  {
    // Held over the row write and the cache change: a queued plain write of this key either
    // finishes before the sealed row is stored or finds the key gone from the cache. The key lock
    // is taken before mu_, as in apply; keep that order.
    keyGuard pl(plainWrite_, key);
    // On failure the method returns here, with the cached plain value and any pending delete
    // untouched.
    BASE_RETURN_IF_ERROR(inner_->SetEncrypted(ctx, key, value));
    std::unique_lock lk(mu_);
    cache_.settings.erase(key);
    cache_.deleted.erase(key);
  }
  {
    // A failed plain write of the key must not be retried over the sealed row.
    std::lock_guard lk(failedMu_);
    failedKeys_.erase(key);
  }
  // Takes the former plain value out of the mirror. The result is not returned because the sealed
  // row is already stored, and loadFromJSON skips settings whose key is sealed.
  writeJSONFromCache();
  return base::Status();
}

base::Result<bool> DualWriteConfigRepo::HasKey(const base::Context& ctx, const std::string& key) {
  {
    std::shared_lock lk(mu_);
    if (cache_.settings.count(key) > 0) return true;
    // A pending delete: only a sealed row of the key may be left.
    auto del = cache_.deleted.find(key);
    if (del != cache_.deleted.end()) {
      if (del->second) return false;
      // Released before the query so that a slow database does not hold up changes to the cache.
      lk.unlock();
      int64_t n = 0;
      base::Status st = db_->QueryRow(ctx, "SELECT COUNT(*) FROM app_config WHERE key = ? AND encrypted = 1", {key},
                                      [&](const Row& r) -> base::Status {
                                        n = r.Int(0);
                                        return base::Status();
                                      });
      if (!st.ok()) return base::Errorf("config has_key: %w", st.error());
      return n > 0;
    }
  }
  return inner_->HasKey(ctx, key);
}

// ---- the mirror file ------------------------------------------------------

std::vector<MirrorRepo> DualWriteConfigRepo::exportRepos(const base::Context& ctx) {
  std::vector<MirrorRepo> out;
  base::Status st = db_->Query(ctx, "SELECT id, path, display_name, type, encrypted FROM repositories ORDER BY id", {},
                               [&](const Row& r) -> base::Status {
                                 if (r.IsNull(0) || r.IsNull(1) || r.IsNull(3)) return base::Status();
                                 out.push_back(MirrorRepo{r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4) != 0});
                                 return base::Status();
                               });
  // A failed query drops the rows read so far: the caller gets an empty list rather than a partial
  // one.
  if (!st.ok()) return {};
  return out;
}

std::vector<MirrorCloud> DualWriteConfigRepo::exportClouds(const base::Context& ctx) {
  std::vector<MirrorCloud> out;
  base::Status st = db_->Query(ctx, "SELECT id, type, name, config_encrypted FROM cloud_backends ORDER BY id", {},
                               [&](const Row& r) -> base::Status {
                                 // A backend without a stored configuration is skipped.
                                 if (r.IsNull(0) || r.IsNull(1) || r.IsNull(2) || r.IsNull(3)) return base::Status();
                                 // The configuration is copied as the column holds it; nothing is
                                 // decrypted on the way to the mirror.
                                 out.push_back(MirrorCloud{r.Int(0), r.Text(1), r.Text(2), r.Text(3)});
                                 return base::Status();
                               });
  if (!st.ok()) return {};
  return out;
}

ConfigDocument DualWriteConfigRepo::buildConfigJSON() {
  const base::Context bg = base::Context::Background();
  ConfigDocument doc;
  doc.Version = kConfigMirrorVersion;
  doc.UpdatedAt = opts_.clock->Now().Local().FormatRFC3339();
  // Held until the document is complete, so sources and settings belong to the same moment.
  // Callers must not hold mu_ themselves.
  std::shared_lock lk(mu_);
  doc.Sources.reserve(cache_.sources.size());
  for (const auto& [id, s] : cache_.sources) doc.Sources.push_back(s);  // map order: ascending id
  for (const auto& [k, v] : cache_.settings) {
    // A second barrier: a secret key that got into the cache would still not reach the file.
    if (!IsSecretSettingKey(k)) doc.Settings.emplace(k, v);
  }
  doc.Repositories = exportRepos(bg);
  doc.CloudBackends = exportClouds(bg);
  return doc;
}

void DualWriteConfigRepo::writeJSONFromCache() { (void)writeMirror(); }

base::Status DualWriteConfigRepo::writeMirror() {
  // Reported as an error so that submit does not count the change as mirrored and writes the
  // database inline.
  if (readOnlyJSON_.load()) return base::Error("config.json is read-only");
  // Covers building as well as writing. With the lock around the write alone, a task with an older
  // document could replace the file of a newer one.
  std::lock_guard wl(jsonWriteMu_);
  ConfigDocument doc = buildConfigJSON();
  std::string text;
  try {
    text = EncodeConfigDocument(doc);
  } catch (const std::exception& e) {
    base::Error err(std::string("marshal: ") + e.what());
    configLogger().Error("marshal JSON failed", {{"error", err.message()}});
    return err;
  }
  if (base::Status st = mkdirAll(dataDir_); !st.ok()) {
    configLogger().Error("create config dir failed", {{"error", st.message()}});
    return st;
  }
  base::Status st = ombrel::fsutil::WriteFileAtomic(mirrorPath(), base::AsBytes(text));
  if (!st.ok()) {
    configLogger().Error("write JSON atomically failed", {{"error", st.message()}});
    return st;
  }
  return base::Status();
}

// ---- database writes ------------------------------------------------------

base::Status DualWriteConfigRepo::submit(const base::Context& ctx, sqlWriteOp op, const base::Status& mirrored) {
  // Queueing is enough only when the mirror already holds the change; otherwise the caller waits
  // for the database, the one copy left.
  if (mirrored.ok() && !closed_.load()) {
    // The operation is passed without a move because it is still needed below when the queue
    // refuses it.
    if (writeCh_.TrySend(op)) return base::Status();
    // A closed queue refuses the operation too, but that is the normal end of the repository and
    // not an overload worth a warning.
    if (!writeCh_.Closed()) {
      configLogger().Warn("dualwrite: writeCh full, falling back to sync write",
                          {{"op", op.op}, {"buf_size", static_cast<int64_t>(kWriteQueueSize)}});
    }
  }
  base::Status st = apply(ctx, op);
  if (st.ok()) {
    markSucceeded(op);
    return base::Status();
  }
  // Recorded before deciding what the caller hears. With the mirror written, the call counts as a
  // success and the database write is left for later.
  markFailed(op, st.error());
  if (mirrored.ok()) return base::Status();
  // Neither copy took the change: the caller must know.
  return base::Errorf("%s: not stored in config.json (%v) nor in the database: %w", op.op, mirrored.error(),
                      st.error());
}

// Carries out one operation for the writer, for submit, for retries and for the final flush. An
// operation overtaken by a later change of its key returns OK without writing, so it is not
// recorded as a failure.
base::Status DualWriteConfigRepo::apply(const base::Context& ctx, const sqlWriteOp& op) {
  const std::string& n = op.op;
  if (n == "config_set") {
    // A key that left the cache since (deleted, or sealed by SetEncrypted)
    // must not come back as a plain row; the lock keeps SetEncrypted from
    // running between the check and the write.
    keyGuard pl(plainWrite_, op.key);
    {
      std::shared_lock lk(mu_);
      // Example: Set and then Delete of one key are both queued. The delete has emptied the cache
      // entry, so the older set stops here and the delete that follows removes the row.
      if (cache_.settings.count(op.key) == 0) return base::Status();
    }
    return inner_->Set(ctx, op.key, op.value);
  }
  if (n == "config_delete" || n == "config_delete_unencrypted") {
    // A key set or sealed again since the delete keeps its new row.
    keyGuard pl(plainWrite_, op.key);
    {
      std::shared_lock lk(mu_);
      if (cache_.deleted.count(op.key) == 0) return base::Status();
    }
    BASE_RETURN_IF_ERROR(n == "config_delete" ? inner_->Delete(ctx, op.key) : inner_->DeleteUnencrypted(ctx, op.key));
    std::unique_lock lk(mu_);
    // Cleared only after the row is gone; until then Get and HasKey rely on the mark. When the
    // delete fails, the mark stays and a retry can pass the check above.
    cache_.deleted.erase(op.key);
    return base::Status();
  }
  if (n == "source_update") {
    if (!op.src) return base::Status();
    // Update takes a pointer to a record it may change, while the queued operation is const here.
    source::Source copy = *op.src;
    return sourceRepo_->Update(ctx, &copy);
  }
  if (n == "source_set_repos") return sourceRepo_->SetRepoPaths(ctx, op.srcID, op.paths);
  // The operations below read their values from stats; without it there is nothing to write.
  if (!op.stats) return base::Status();
  const statsUpdate& s = *op.stats;
  if (n == "source_update_stats") return sourceRepo_->UpdateStats(ctx, s.id, s.fileCount, s.totalBytes);
  if (n == "source_update_recovery_stats") {
    return sourceRepo_->UpdateRecoveryStats(ctx, s.id, s.lastBackupAt, s.fileCount, s.totalBytes);
  }
  if (n == "source_update_last_backup_at") return sourceRepo_->UpdateLastBackupAt(ctx, s.id);
  if (n == "source_update_cloud_id") return sourceRepo_->UpdateCloudID(ctx, s.id, s.cloudID);
  if (n == "source_set_volume_binding") {
    return sourceRepo_->SetVolumeBinding(ctx, s.id, s.volumeEnabled, s.volumeSerial, s.volumeLabel);
  }
  return base::Status();
}

void DualWriteConfigRepo::markFailed(const sqlWriteOp& op, const base::Error& err) {
  configLogger().Error("dualwrite: sql write failed, will retry", {{"op", op.op}, {"error", err.message()}});
  std::lock_guard lk(failedMu_);
  if (op.op == "config_set") {
    // Only the kind is kept, not the value: a retry reads the value from the cache. A later
    // failure of the same key replaces the kind.
    failedKeys_[op.key] = DirtyKey::Set;
  } else if (op.op == "config_delete") {
    failedKeys_[op.key] = DirtyKey::Delete;
  } else if (op.op == "config_delete_unencrypted") {
    failedKeys_[op.key] = DirtyKey::DeleteUnencrypted;
  } else if (int64_t id = sourceOf(op); id > 0) {
    // Whatever the operation was, the id is enough, since flushSource writes the whole cached
    // record.
    failedSources_.insert(id);
  }
}

void DualWriteConfigRepo::markSucceeded(const sqlWriteOp& op) {
  // One successful source operation says nothing about other fields whose write failed, so the
  // source stays recorded until flushSource has succeeded.
  if (!isKeyOp(op.op)) return;
  std::lock_guard lk(failedMu_);
  failedKeys_.erase(op.key);
}

bool DualWriteConfigRepo::hasFailed() {
  std::lock_guard lk(failedMu_);
  return !failedKeys_.empty() || !failedSources_.empty();
}

base::Status DualWriteConfigRepo::flushSource(const base::Context& ctx, int64_t id) {
  std::optional<source::Source> rec;
  {
    // The record is copied so that the database calls below run without the cache lock.
    std::shared_lock lk(mu_);
    auto it = cache_.sources.find(id);
    if (it != cache_.sources.end()) rec = it->second;
  }
  if (!rec) return base::Status();  // deleted since; nothing to write
  auto row = sourceRepo_->GetByID(ctx, id);
  if (row.ok()) {
    BASE_RETURN_IF_ERROR(sourceRepo_->Update(ctx, &*rec));
  } else if (base::Is(row, source::ErrSourceNotFound)) {
    // Keep the id: snapshots, pins, notes and cloud ids refer to it.
    BASE_RETURN_IF_ERROR(sourceRepo_->CreateWithID(ctx, &*rec));
  } else {
    return row.error();
  }
  // The paths are stored by a call of their own, so they are written after an update as well as
  // after a creation.
  return sourceRepo_->SetRepoPaths(ctx, id, rec->RepoPaths);
}

void DualWriteConfigRepo::retryFailed() {
  std::map<std::string, DirtyKey> keys;
  std::set<int64_t> sources;
  {
    // Works on copies, so failedMu_ is free during the database writes and other tasks can still
    // record failures.
    std::lock_guard lk(failedMu_);
    keys = failedKeys_;
    sources = failedSources_;
  }
  for (const auto& [key, kind] : keys) {
    // Each entry gets its own time limit, so a slow write does not use up the time of those after
    // it.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.writeTimeout);
    base::Status st;
    if (kind == DirtyKey::Set) {
      sqlWriteOp op;
      op.op = "config_set";
      op.key = key;
      {
        std::shared_lock lk(mu_);
        auto it = cache_.settings.find(key);
        // Takes the value the cache holds now, which may be newer than the one whose write failed.
        if (it != cache_.settings.end()) op.value = it->second;
      }
      st = apply(ctx, op);
    } else {
      sqlWriteOp op;
      op.op = kind == DirtyKey::Delete ? "config_delete" : "config_delete_unencrypted";
      op.key = key;
      st = apply(ctx, op);
    }
    cancel();
    if (!st.ok()) {
      configLogger().Warn("dualwrite: retry of sql write failed", {{"key", key}, {"error", st.message()}});
      continue;
    }
    std::lock_guard lk(failedMu_);
    auto it = failedKeys_.find(key);
    // Another task may have recorded a new failure during the retry. If a set was retried and a
    // delete failed meanwhile, the kinds differ and the entry stays.
    if (it != failedKeys_.end() && it->second == kind) failedKeys_.erase(it);
  }
  for (int64_t id : sources) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.writeTimeout);
    base::Status st = flushSource(ctx, id);
    cancel();
    if (!st.ok()) {
      configLogger().Warn("dualwrite: retry of sql write failed", {{"source_id", id}, {"error", st.message()}});
      continue;
    }
    std::lock_guard lk(failedMu_);
    failedSources_.erase(id);
  }
}

void DualWriteConfigRepo::start() {
  writeWg_.Go(
      base::Context::Background(), [this](const base::Context&) { writerLoop(); },
      [](const std::string& what) {
        configLogger().Error("dualwrite: writer panic", {{"error", what}});
      });
}

void DualWriteConfigRepo::writerLoop() {
  for (;;) {
    // Wakes up now and then while idle: writes that failed (here or inline
    // in a caller's task) are retried.
    std::optional<sqlWriteOp> op = writeCh_.ReceiveFor(opts_.retryInterval);
    if (!op) {
      // No operation means that the wait ran out or the queue is closed. The task ends only once
      // the queue is also empty, so writes accepted before Close are still tried.
      if (writeCh_.Closed() && writeCh_.Len() == 0) return;
      if (hasFailed()) retryFailed();
      continue;
    }
    // The caller has long returned, so its context is of no use here; the write gets a fresh one
    // with its own limit.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opts_.writeTimeout);
    base::Status st = apply(ctx, *op);
    cancel();
    if (st.ok()) {
      markSucceeded(*op);
    } else {
      markFailed(*op, st.error());
    }
  }
}

// ---- start-up load --------------------------------------------------------

std::set<std::string> DualWriteConfigRepo::sealedKeys(const base::Context& ctx) {
  std::set<std::string> out;
  (void)db_->Query(ctx, "SELECT key FROM app_config WHERE encrypted = 1", {}, [&](const Row& r) -> base::Status {
    out.insert(r.Text(0));
    return base::Status();
  });
  return out;
}

void DualWriteConfigRepo::loadFromJSON() {
  const base::Context bg = base::Context::Background();
  auto text = readMirrorFile(mirrorPath());
  if (!text.ok()) {
    loadFromSQL();
    return;
  }
  auto doc = ParseConfigDocument(*text);
  // A file that does not parse and one with a version other than 1 or 2 are treated alike: the
  // cache is filled from the database.
  if (!doc.ok() || (doc->Version != 1 && doc->Version != 2)) {
    base::Error err = doc.ok() ? base::Errorf("unsupported config.json version: %d", doc->Version) : doc.error();
    configLogger().Error("parse config.json failed, loading from SQL", {{"error", err.message()}});
    loadFromSQL();
    return;
  }
  size_t nsources = 0;
  size_t nsettings = 0;
  {
    // Covers the sources, the settings and the merge, so readers do not see a half-filled cache.
    // It is released before the cloud backends and repositories are restored.
    std::unique_lock lk(mu_);
    for (const auto& s : doc->Sources) cache_.sources[s.ID] = s;
    std::set<std::string> sealed = sealedKeys(bg);
    for (const auto& [k, v] : doc->Settings) {
      // A plain value left in the mirror for a sealed key would otherwise be served by Get and
      // written by Close as a plain setting.
      if (IsSecretSettingKey(k) || sealed.count(k) > 0) continue;
      cache_.settings[k] = v;
    }
    mergeDatabaseSources(bg);
    nsources = cache_.sources.size();
    nsettings = cache_.settings.size();
  }
  if (!doc->CloudBackends.empty()) {
    int64_t n = restoreClouds(bg, doc->CloudBackends);
    if (n > 0) configLogger().Info("JSON load: restored cloud backends", {{"restored", n}});
  }
  if (!doc->Repositories.empty()) {
    int64_t n = restoreRepos(bg, doc->Repositories);
    if (n > 0) configLogger().Info("JSON load: restored repos", {{"restored", n}});
  }
  configLogger().Info("loaded from JSON:",
                      {{"sources", static_cast<int64_t>(nsources)}, {"settings", static_cast<int64_t>(nsettings)}});
}

// Called with the write lock held: completes the mirror's sources from
// their rows, lets a row that is newer than its mirror entry win, and adds
// the sources that only the database has (a mirror write that failed must
// never make a source vanish).
void DualWriteConfigRepo::mergeDatabaseSources(const base::Context& ctx) {
  for (auto& [id, s] : cache_.sources) {
    auto row = sourceRepo_->GetByID(ctx, id);
    if (!row.ok() || !row->has_value()) {
      std::string err = row.ok() ? "source not found" : row.error().message();
      configLogger().Warn("JSON load: SQL supplement failed", {{"source_id", id}, {"error", err}});
      // The mirror entry stays in the cache as it is; a source without a row is created again,
      // under its id, when flushSource handles it.
      continue;
    }
    const source::Source& d = **row;
    // Strictly newer: a row stamped 200 replaces an entry stamped 150, while at 150 and 150 the
    // entry stays and only its gaps are filled below.
    if (d.UpdatedAt > s.UpdatedAt) {
      source::Source merged = d;
      // OS is taken from the mirror entry even when the row wins, and so are the paths when the
      // database gives none.
      merged.OS = s.OS;
      auto paths = sourceRepo_->GetRepoPaths(ctx, id);
      merged.RepoPaths = paths.ok() && !paths->empty() ? *paths : s.RepoPaths;
      s = std::move(merged);
      configLogger().Info("JSON load: database row is newer than config.json",
                          {{"source_id", id}, {"updated_at", s.UpdatedAt}});
      continue;
    }
    if (s.CloudID.empty() && !d.CloudID.empty()) s.CloudID = d.CloudID;
    if (s.DeviceID.empty() && !d.DeviceID.empty()) s.DeviceID = d.DeviceID;
    if (s.Hostname.empty() && !d.Hostname.empty()) s.Hostname = d.Hostname;
    // Set in either copy means set: the merge can turn this on but not off.
    if (!s.ReadOnly && d.ReadOnly) s.ReadOnly = true;
    // Here the row wins whenever it has a value, unlike the fields above, where it only fills an
    // empty one.
    if (!d.SourceType.empty()) s.SourceType = d.SourceType;
    if (!d.PluginID.empty()) s.PluginID = d.PluginID;
    // In the fields from here on, zero counts as not known and is filled from the row.
    if (s.CreatedAt == 0) s.CreatedAt = d.CreatedAt;
    if (s.UpdatedAt == 0) s.UpdatedAt = d.UpdatedAt;
    if (s.LastBackupAt == 0) s.LastBackupAt = d.LastBackupAt;
    if (s.FileCount == 0) s.FileCount = d.FileCount;
    if (s.TotalBytes == 0) s.TotalBytes = d.TotalBytes;
    configLogger().Info("JSON load: SQL supplement", {{"source_id", id},
                                                      {"cloud_id", d.CloudID},
                                                      {"device_id", d.DeviceID},
                                                      {"read_only", d.ReadOnly},
                                                      {"last_backup_at", d.LastBackupAt}});
  }
  auto all = sourceRepo_->List(ctx);
  if (!all.ok()) {
    configLogger().Error("JSON load: sourceRepo.List failed", {{"error", all.error().message()}});
    // The entries from the mirror stay loaded; only sources known to the database alone are left
    // out.
    return;
  }
  int64_t added = 0;
  for (auto& d : *all) {
    if (cache_.sources.count(d.ID) > 0) continue;
    auto paths = sourceRepo_->GetRepoPaths(ctx, d.ID);
    if (paths.ok()) d.RepoPaths = *paths;
    // std::move is only a cast, so d.ID is still read intact before the assignment takes the
    // contents of d.
    cache_.sources[d.ID] = std::move(d);
    ++added;
  }
  if (added > 0)
    configLogger().Warn("JSON load: sources missing from config.json loaded from SQL", {{"sources", added}});
}

void DualWriteConfigRepo::loadFromSQL() {
  const base::Context bg = base::Context::Background();
  {
    std::unique_lock lk(mu_);
    auto all = sourceRepo_->List(bg);
    if (!all.ok()) {
      configLogger().Error("loadFromSQL: sourceRepo.List failed", {{"error", all.error().message()}});
    } else {
      for (auto& s : *all) {
        auto paths = sourceRepo_->GetRepoPaths(bg, s.ID);
        // A source whose paths cannot be read is still loaded, with an empty list.
        s.RepoPaths = paths.ok() ? *paths : std::vector<std::string>{};
        cache_.sources[s.ID] = std::move(s);
      }
    }
    int64_t rows = 0;
    // Sealed rows are left out by the condition, secret keys by the check inside; both are read
    // from the database when asked for.
    base::Status st =
        db_->Query(bg, "SELECT key, value FROM app_config WHERE encrypted = 0", {}, [&](const Row& r) -> base::Status {
          ++rows;
          if (r.IsNull(0) || r.IsNull(1)) {
            configLogger().Warn("loadFromSQL: scan app_config failed", {{"error", "NULL key or value"}});
            // Returning OK skips this row and lets the scan go on.
            return base::Status();
          }
          std::string key = r.Text(0);
          if (!IsSecretSettingKey(key)) cache_.settings[key] = r.Text(1);
          return base::Status();
        });
    if (!st.ok() && rows > 0) {
      configLogger().Warn("loadFromSQL: iterate app_config failed", {{"error", st.message()}});
    }
  }
  // Outside the block above because writing the mirror locks mu_ again. This creates a missing
  // file and replaces one that could not be parsed.
  if (!readOnlyJSON_.load()) writeJSONFromCache();
}

// ---- Close ----------------------------------------------------------------

void DualWriteConfigRepo::Close() {
  bool expected = false;
  // Only the first call does the work; a later or concurrent one returns without waiting for it.
  if (!closed_.compare_exchange_strong(expected, true)) return;
  // The order matters: closed_ sends new changes down the inline path, the closed queue lets the
  // writer finish what it holds, and the flush starts only after the writer has ended, so no
  // queued write lands on top of it.
  writeCh_.Close();
  writeWg_.Wait();
  flushAllToSQL();
}

void DualWriteConfigRepo::flushAllToSQL() {
  const base::Context bg = base::Context::Background();
  std::vector<int64_t> ids;
  std::map<std::string, std::string> settings;
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, s] : cache_.sources) ids.push_back(id);
    settings = cache_.settings;
  }
  std::map<std::string, DirtyKey> failed;
  {
    std::lock_guard lk(failedMu_);
    failed = failedKeys_;
  }
  for (const auto& [key, kind] : failed) {
    // Failed sets are covered by the settings loop below, and a key that has a value again must
    // not be deleted.
    if (kind == DirtyKey::Set || settings.count(key) > 0) continue;
    // Through the same guard as the writer: a key set or sealed again since
    // its delete (its failure may be recorded after that) keeps its row.
    sqlWriteOp op;
    op.op = kind == DirtyKey::Delete ? "config_delete" : "config_delete_unencrypted";
    op.key = key;
    base::Status st = apply(bg, op);
    if (!st.ok()) configLogger().Error("flush to SQL failed", {{"key", key}, {"error", st.message()}});
  }
  for (int64_t id : ids) {
    base::Status st = flushSource(bg, id);
    // Logged and passed over, so that one failing source does not keep the others from being
    // written.
    if (!st.ok()) configLogger().Error("flush to SQL failed", {{"source_id", id}, {"error", st.message()}});
  }
  for (const auto& [k, v] : settings) {
    // Writes each cached value whether or not its earlier write succeeded, which also makes up for
    // the failed sets skipped above.
    base::Status st = inner_->Set(bg, k, v);
    if (!st.ok()) configLogger().Error("flush to SQL failed", {{"key", k}, {"error", st.message()}});
  }
}

}  // namespace tarnel::sqlite
