// The source operations of DualWriteConfigRepo and the source repository
// interface over them.
#include "pkg/infra/sqlite/database.h"
#include "pkg/infra/sqlite/dual_write_config_repo.h"

namespace tarnel::sqlite {
namespace {

// Offers DualWriteConfigRepo through the SourceRepo interface. It holds no source data of its own
// and forwards each call to the parent, where the cache, the mirror and the table are kept in
// step. The listing and counting calls drop the context because the parent answers them from
// memory, without a query that could fail.
class dualWriteSourceRepo final : public source::SourceRepo {
 public:
  explicit dualWriteSourceRepo(std::shared_ptr<DualWriteConfigRepo> parent) : parent_(std::move(parent)) {}

  base::Result<std::vector<source::Source>> List(const base::Context&) override { return parent_->ListSources(); }
  base::Result<std::vector<source::Source>> ListEnabled(const base::Context&) override {
    return parent_->ListEnabledSources();
  }
  base::Result<std::optional<source::Source>> GetByID(const base::Context& ctx, int64_t id) override {
    return parent_->GetSourceByID(ctx, id);
  }
  base::Result<std::optional<source::Source>> GetByPath(const base::Context& ctx, const std::string& path) override {
    return parent_->GetByPath(ctx, path);
  }
  base::Result<std::optional<source::Source>> GetByCloudID(const base::Context& ctx,
                                                           const std::string& cloud_id) override {
    return parent_->GetByCloudID(ctx, cloud_id);
  }
  base::Status Create(const base::Context& ctx, source::Source* s) override { return parent_->CreateSource(ctx, s); }
  base::Status Update(const base::Context& ctx, source::Source* s) override { return parent_->UpdateSource(ctx, s); }
  base::Status Delete(const base::Context& ctx, int64_t id) override { return parent_->DeleteSource(ctx, id); }
  base::Result<int64_t> CountEnabled(const base::Context&) override { return parent_->CountEnabledSources(); }
  base::Result<std::vector<std::string>> GetRepoPaths(const base::Context& ctx, int64_t id) override {
    return parent_->GetSourceRepoPaths(ctx, id);
  }
  base::Result<std::map<int64_t, std::vector<std::string>>> GetAllRepoPaths(const base::Context&) override {
    return parent_->GetAllSourceRepoPaths();
  }
  base::Status SetRepoPaths(const base::Context& ctx, int64_t id, const std::vector<std::string>& paths) override {
    return parent_->SetSourceRepoPaths(ctx, id, paths);
  }
  // Clearing is setting an empty list, so it takes the same way through cache, mirror and table as
  // SetRepoPaths.
  base::Status ClearRepoPaths(const base::Context& ctx, int64_t id) override {
    return parent_->SetSourceRepoPaths(ctx, id, {});
  }
  base::Status UpdateStats(const base::Context& ctx, int64_t id, int64_t file_count, int64_t total_bytes) override {
    return parent_->UpdateSourceStats(ctx, id, file_count, total_bytes);
  }
  base::Status UpdateRecoveryStats(const base::Context& ctx, int64_t id, int64_t last_backup_at, int64_t file_count,
                                   int64_t total_bytes) override {
    return parent_->UpdateSourceRecoveryStats(ctx, id, last_backup_at, file_count, total_bytes);
  }
  base::Status UpdateLastBackupAt(const base::Context& ctx, int64_t id) override {
    return parent_->UpdateSourceLastBackupAt(ctx, id);
  }
  base::Status UpdateLockedFiles(const base::Context& ctx, int64_t id, const std::vector<std::string>& paths,
                                 int64_t at) override {
    return parent_->UpdateSourceLockedFiles(ctx, id, paths, at);
  }
  base::Status UpdateLastBackupResult(const base::Context& ctx, int64_t id, const source::BackupStatus& status,
                                      const std::string& error_text, int64_t finished_at,
                                      const std::string& error_kind = "", int64_t skipped_links = 0) override {
    return parent_->UpdateSourceLastBackupResult(ctx, id, status, error_text, finished_at, error_kind, skipped_links);
  }
  base::Status UpdateCloudID(const base::Context& ctx, int64_t id, const std::string& cloud_id) override {
    return parent_->UpdateSourceCloudID(ctx, id, cloud_id);
  }
  base::Status SetVolumeBinding(const base::Context& ctx, int64_t id, bool enabled, const std::string& serial,
                                const std::string& label) override {
    return parent_->SetSourceVolumeBinding(ctx, id, enabled, serial, label);
  }

 private:
  // Shared ownership: the parent lives at least as long as an adapter handed out by SourceRepo().
  std::shared_ptr<DualWriteConfigRepo> parent_;
};

// Packs an update for submit. The source id travels inside the statsUpdate, so srcID of the op is
// left unset, unlike in the ops that carry paths.
sqlWriteOp statsOp(const char* name, statsUpdate s) {
  sqlWriteOp op;
  op.op = name;
  op.stats = std::move(s);
  return op;
}

}  // namespace

// shared_from_this needs this object to be owned by a shared_ptr already; otherwise it throws.
// Each call makes a new adapter, but they share one parent and so see the same cache.
std::shared_ptr<source::SourceRepo> DualWriteConfigRepo::SourceRepo() {
  return std::make_shared<dualWriteSourceRepo>(shared_from_this());
}

// Changes one cached source under the exclusive lock. An id that is not cached is left alone, and
// no entry is made for it. f runs with mu_ held, so it must not call a method that locks mu_
// again.
template <class F>
void DualWriteConfigRepo::editCached(int64_t id, F&& f) {
  std::unique_lock lk(mu_);
  auto it = cache_.sources.find(id);
  if (it != cache_.sources.end()) f(it->second);
}

// Returns copies, so the caller can keep and change them after the lock is released.
std::vector<source::Source> DualWriteConfigRepo::ListSources() {
  std::shared_lock lk(mu_);
  std::vector<source::Source> out;
  out.reserve(cache_.sources.size());
  for (const auto& [id, s] : cache_.sources) out.push_back(s);  // ascending id
  return out;
}

// Reads the cache only, so a change of Enabled shows here as soon as UpdateSource has stored it,
// before the table write is submitted.
std::vector<source::Source> DualWriteConfigRepo::ListEnabledSources() {
  std::shared_lock lk(mu_);
  std::vector<source::Source> out;
  for (const auto& [id, s] : cache_.sources) {
    if (s.Enabled) out.push_back(s);
  }
  return out;
}

int64_t DualWriteConfigRepo::CountEnabledSources() {
  std::shared_lock lk(mu_);
  int64_t n = 0;
  for (const auto& [id, s] : cache_.sources) n += s.Enabled ? 1 : 0;
  return n;
}

// The cache answers first and the table only on a miss. The inner block ends the shared lock
// before the query, so a slow read does not hold up writers.
base::Result<std::optional<source::Source>> DualWriteConfigRepo::GetSourceByID(const base::Context& ctx, int64_t id) {
  {
    std::shared_lock lk(mu_);
    auto it = cache_.sources.find(id);
    if (it != cache_.sources.end()) return std::optional<source::Source>(it->second);
  }
  return sourceRepo_->GetByID(ctx, id);
}

// The cache is keyed by id, so a path needs a scan. Ids ascend, so if two entries had the same
// path the lower id would be returned. The table is asked once the lock is released.
base::Result<std::optional<source::Source>> DualWriteConfigRepo::GetByPath(const base::Context& ctx,
                                                                           const std::string& path) {
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, s] : cache_.sources) {
      if (s.Path == path) return std::optional<source::Source>(s);
    }
  }
  return sourceRepo_->GetByPath(ctx, path);
}

// Same pattern as GetByPath: scan the cache, then ask the table without the lock.
base::Result<std::optional<source::Source>> DualWriteConfigRepo::GetByCloudID(const base::Context& ctx,
                                                                              const std::string& cloud_id) {
  {
    std::shared_lock lk(mu_);
    for (const auto& [id, s] : cache_.sources) {
      if (s.CloudID == cloud_id) return std::optional<source::Source>(s);
    }
  }
  return sourceRepo_->GetByCloudID(ctx, cloud_id);
}

// A cached source with no repositories yields an empty list and does not reach the table; only an
// unknown id does.
base::Result<std::vector<std::string>> DualWriteConfigRepo::GetSourceRepoPaths(const base::Context& ctx, int64_t id) {
  {
    std::shared_lock lk(mu_);
    auto it = cache_.sources.find(id);
    if (it != cache_.sources.end()) return it->second.RepoPaths;
  }
  return sourceRepo_->GetRepoPaths(ctx, id);
}

// Sources without repositories are included with an empty list, so a caller can tell them from ids
// that are not cached.
std::map<int64_t, std::vector<std::string>> DualWriteConfigRepo::GetAllSourceRepoPaths() {
  std::shared_lock lk(mu_);
  std::map<int64_t, std::vector<std::string>> out;
  for (const auto& [id, s] : cache_.sources) out.emplace(id, s.RepoPaths);
  return out;
}

// The table comes first here, unlike in the updates below, because the cache is keyed by the row
// id held in s->ID after the insert. If the insert fails, cache and mirror stay as they were.
base::Status DualWriteConfigRepo::CreateSource(const base::Context& ctx, source::Source* s) {
  BASE_RETURN_IF_ERROR(sourceRepo_->Create(ctx, s));
  {
    std::unique_lock lk(mu_);
    cache_.sources[s->ID] = *s;
  }
  // Called after the block has released mu_, so that the new mirror includes the source just
  // cached.
  writeJSONFromCache();
  return base::Status();
}

// The row goes first, with retries. If that fails, the source stays in cache and mirror, so the
// sides still agree. Only then are the cache entry and the failure mark dropped and the mirror
// rewritten.
base::Status DualWriteConfigRepo::DeleteSource(const base::Context& ctx, int64_t id) {
  BASE_RETURN_IF_ERROR(withRetry(ctx, [&] { return sourceRepo_->deleteTx(ctx, id); }));
  {
    std::unique_lock lk(mu_);
    cache_.sources.erase(id);
  }
  {
    // mu_ and failedMu_ are taken one after the other and never nested here, so this method
    // imposes no lock order. A mark for a deleted source would refer to nothing.
    std::lock_guard lk(failedMu_);
    failedSources_.erase(id);
  }
  writeJSONFromCache();
  return base::Status();
}

// Cache first, then mirror, then table; the other updates that end in submit follow the same
// order. The whole record is replaced, and an id not yet cached is added, which editCached would
// not do.
base::Status DualWriteConfigRepo::UpdateSource(const base::Context& ctx, source::Source* s) {
  // The op gets its own copy, so it does not depend on the caller's object, which is left
  // unchanged.
  source::Source copy = *s;
  {
    std::unique_lock lk(mu_);
    cache_.sources[copy.ID] = copy;
  }
  // The outcome of the mirror write is kept and passed to submit, so a failed mirror does not end
  // the update before the table has its turn.
  base::Status mirrored = writeMirror();
  sqlWriteOp op;
  op.op = "source_update";
  // Moved only now, after the cache has taken its copy.
  op.src = std::move(copy);
  return submit(ctx, std::move(op), mirrored);
}

// Replaces the whole list and does not merge: setting {"/b"} on a source that has {"/a"} leaves
// {"/b"}. The cache keeps the paths as given.
base::Status DualWriteConfigRepo::SetSourceRepoPaths(const base::Context& ctx, int64_t id,
                                                     const std::vector<std::string>& paths) {
  editCached(id, [&](source::Source& s) { s.RepoPaths = paths; });
  base::Status mirrored = writeMirror();
  sqlWriteOp op;
  op.op = "source_set_repos";
  op.srcID = id;
  op.paths = paths;
  return submit(ctx, std::move(op), mirrored);
}

// The cached entry also gets the current time as its last backup, while the op carries just the id
// and the two totals. For an id that is not cached the edit does nothing, but the op is still
// submitted.
base::Status DualWriteConfigRepo::UpdateSourceStats(const base::Context& ctx, int64_t id, int64_t file_count,
                                                    int64_t total_bytes) {
  editCached(id, [&](source::Source& s) {
    s.FileCount = file_count;
    s.TotalBytes = total_bytes;
    s.LastBackupAt = now();
    s.UpdatedAt = now();
  });
  base::Status mirrored = writeMirror();
  statsUpdate u;
  u.id = id;
  u.fileCount = file_count;
  u.totalBytes = total_bytes;
  return submit(ctx, statsOp("source_update_stats", std::move(u)), mirrored);
}

// Takes the backup time from the caller and not from the clock, so that recovering old figures
// does not make the source look freshly backed up. Only UpdatedAt is set to the current time.
base::Status DualWriteConfigRepo::UpdateSourceRecoveryStats(const base::Context& ctx, int64_t id,
                                                            int64_t last_backup_at, int64_t file_count,
                                                            int64_t total_bytes) {
  editCached(id, [&](source::Source& s) {
    s.LastBackupAt = last_backup_at;
    s.FileCount = file_count;
    s.TotalBytes = total_bytes;
    s.UpdatedAt = now();
  });
  base::Status mirrored = writeMirror();
  statsUpdate u;
  u.id = id;
  u.lastBackupAt = last_backup_at;
  u.fileCount = file_count;
  u.totalBytes = total_bytes;
  return submit(ctx, statsOp("source_update_recovery_stats", std::move(u)), mirrored);
}

// Only times change, so the op needs nothing but the id; file count and size in the cache stay as
// they are.
base::Status DualWriteConfigRepo::UpdateSourceLastBackupAt(const base::Context& ctx, int64_t id) {
  editCached(id, [&](source::Source& s) {
    s.LastBackupAt = now();
    s.UpdatedAt = now();
  });
  base::Status mirrored = writeMirror();
  statsUpdate u;
  u.id = id;
  return submit(ctx, statsOp("source_update_last_backup_at", std::move(u)), mirrored);
}

// The new cloud id is visible to GetByCloudID as soon as the cache is edited, before the mirror
// and the table are written.
base::Status DualWriteConfigRepo::UpdateSourceCloudID(const base::Context& ctx, int64_t id,
                                                      const std::string& cloud_id) {
  editCached(id, [&](source::Source& s) {
    s.CloudID = cloud_id;
    s.UpdatedAt = now();
  });
  base::Status mirrored = writeMirror();
  statsUpdate u;
  u.id = id;
  u.cloudID = cloud_id;
  return submit(ctx, statsOp("source_update_cloud_id", std::move(u)), mirrored);
}

base::Status DualWriteConfigRepo::SetSourceVolumeBinding(const base::Context& ctx, int64_t id, bool enabled,
                                                         const std::string& serial, const std::string& label) {
  // Switching the binding off blanks serial and label, whatever was passed in. Doing it once up
  // front gives the cache and the op the same values: enabled = false with serial "A1" stores ""
  // in both.
  const std::string ser = enabled ? serial : std::string();
  const std::string lab = enabled ? label : std::string();
  editCached(id, [&](source::Source& s) {
    s.VolumeBackupEnabled = enabled;
    s.VolumeSerial = ser;
    s.VolumeLabel = lab;
    s.UpdatedAt = now();
  });
  base::Status mirrored = writeMirror();
  statsUpdate u;
  u.id = id;
  u.volumeEnabled = enabled;
  u.volumeSerial = ser;
  u.volumeLabel = lab;
  return submit(ctx, statsOp("source_set_volume_binding", std::move(u)), mirrored);
}

// Goes to the table directly instead of through submit. The cache and mirror already hold the new
// list if that write fails, so the failure is recorded with markFailed and also returned to the
// caller.
base::Status DualWriteConfigRepo::UpdateSourceLockedFiles(const base::Context& ctx, int64_t id,
                                                          const std::vector<std::string>& paths, int64_t at) {
  editCached(id, [&](source::Source& s) {
    // The count is derived from the list, so the two cannot disagree: three paths give 3, and an
    // empty list resets it to 0.
    s.LastLockedFiles = static_cast<int64_t>(paths.size());
    s.LastLockedPaths = paths;
    s.LastLockedAt = at;
    s.UpdatedAt = now();
  });
  writeJSONFromCache();
  base::Status st = sourceRepo_->UpdateLockedFiles(ctx, id, paths, at);
  if (!st.ok()) {
    // This op only identifies what failed, by name and source id; the paths are not put into it.
    sqlWriteOp op;
    op.op = "source_update_locked_files";
    op.srcID = id;
    markFailed(op, st.error());
  }
  return st;
}

// Settles the values first and then gives the same ones to cache and table. The status returned is
// that of the table write.
base::Status DualWriteConfigRepo::UpdateSourceLastBackupResult(const base::Context& ctx, int64_t id,
                                                               const source::BackupStatus& status,
                                                               const std::string& error_text, int64_t finished_at,
                                                               const std::string& error_kind, int64_t skipped_links) {
  // Text and kind are kept or dropped together, as the status decides, so an error from an earlier
  // run does not linger beside a status that keeps none.
  const std::string err = source::KeepsLastError(status) ? error_text : std::string();
  const std::string kind = source::KeepsLastError(status) ? error_kind : std::string();
  // Zero or a negative time means "now". It is read once, so the cache and the table get the same
  // moment.
  const int64_t finished = finished_at > 0 ? finished_at : now();
  editCached(id, [&](source::Source& s) {
    s.LastStatus = status;
    s.LastError = err;
    s.LastFinishedAt = finished;
    s.LastErrorKind = kind;
    s.LastSkippedLinks = skipped_links;
    s.UpdatedAt = now();
  });
  writeJSONFromCache();
  return sourceRepo_->UpdateLastBackupResult(ctx, id, status, err, finished, kind, skipped_links);
}

}  // namespace tarnel::sqlite
