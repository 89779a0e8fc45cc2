// Restore tasks: the task table, the background run from request to final
// status, progress accounting and cancellation.
#include "pkg/infra/services/restore/restore_service.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "ombrel-core/fsutil/atomic.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/saturate.h"
#include "pkg/base/strings.h"
#include "pkg/base/task.h"
#include "pkg/domain/errkind/errkind.h"
#include "pkg/domain/pathutil/pathutil.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/manifest/manifest_dir.h"
#include "pkg/infra/services/manifest/manifest_reader.h"
#include "pkg/infra/services/restore/restore_progress.h"
#include "pkg/platform/memory.h"

namespace tarnel::services {

using restore::RestoreRequest;
using restore::RestoreTask;

// Only the clock gets a default, because nowMicro uses it unchecked. Other dependencies, such as
// Blobs or SourceRepo, are tested where they are used.
RestoreService::RestoreService(RestoreServiceDeps deps) : d_(std::move(deps)) {
  if (!d_.Clock) d_.Clock = base::SystemClock();
}

// The service has to be owned by a shared_ptr, because StartTask calls shared_from_this to keep it
// alive during the run.
std::shared_ptr<RestoreService> NewRestoreService(RestoreServiceDeps deps) {
  return std::make_shared<RestoreService>(std::move(deps));
}

int64_t RestoreService::nowMicro() const { return d_.Clock->Now().UnixMicro(); }

// Refuses destinations inside the data folder or a local repository, where restored files would
// mix with the server's own. It runs before a task exists, so the refusal is the result of
// StartTask and leaves nothing in the task table.
base::Status RestoreService::checkDestination(const base::Context& ctx, const RestoreRequest& req) {
  // An empty or relative path passes here and is judged by executeRestore, which fails the task
  // instead.
  if (req.DestPath.empty() || req.DestPath.front() != '/') return base::OkStatus();
  const std::string dest = pathutil::Clean(req.DestPath);
  auto refused = [&](const char* what, const std::string& folder) {
    return base::Error::OfKind(restore::ErrDestinationRefused,
                               base::Format("dest_path cannot be inside %s: %s", what, folder));
  };
  if (restore::InsideFolder(d_.DataDir, dest)) return refused("the server's data folder", d_.DataDir);
  std::vector<std::string> repos;
  // Takes in every configured repository, not only those of the source being restored. If the list
  // cannot be read, the start is refused, since the check would be incomplete.
  if (d_.RepositoryRepo) {
    auto list = d_.RepositoryRepo->List(ctx);
    if (!list.ok()) return base::Errorf("list repositories: %w", list.error());
    for (const auto& r : *list) repos.push_back(r.Path);
  }
  // The request may name a repository that is not configured, so its path is added separately.
  if (!req.RepoPath.empty()) repos.push_back(req.RepoPath);
  if (d_.SourceRepo && req.SourceID > 0) {
    if (auto paths = d_.SourceRepo->GetRepoPaths(ctx, req.SourceID); paths.ok()) {
      repos.insert(repos.end(), paths->begin(), paths->end());
    }
  }
  for (const auto& r : repos) {
    // A remote repository has no local folder that the destination could lie in.
    if (repository::IsRemotePath(r)) continue;
    if (restore::InsideFolder(r, dest)) return refused("a repository folder", r);
  }
  return base::OkStatus();
}

// Registers the task as pending, starts its run in the background and returns a copy at once. The
// copy does not change afterwards; callers follow the task by its ID through GetProgress.
base::Result<RestoreTask> RestoreService::StartTask(const base::Context& caller, const RestoreRequest& req) {
  BASE_RETURN_IF_ERROR(checkDestination(caller, req));
  RestoreTask t;
  t.Request = req;
  t.Status = std::string(restore::kStatusPending);
  // One clock reading serves both StartedAt and the ID, so the two agree unless the ID had to move
  // to a free number.
  const base::Time now = d_.Clock->Now();
  t.StartedAt = now.UnixMicro();
  // The run's own context: no caller's deadline or cancellation reaches it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    std::lock_guard lk(mu_);
    // Two tasks in one clock tick take the next free number.
    int64_t ns = now.UnixNano();
    while (tasks_.count(base::Format("restore-%d", ns))) ++ns;
    t.ID = base::Format("restore-%d", ns);
    tasks_[t.ID] = t;
    // Entered under the same lock as the task, so a task that can be seen can also be cancelled.
    cancels_[t.ID] = cancel;
  }
  // The run holds its own reference, so the service outlives it even when every other owner has
  // let go.
  auto self = shared_from_this();
  const std::string id = t.ID;
  base::Go(
      ctx,
      [self, id, req](const base::Context& c) {
        self->executeRestore(c, id, req);
        // The task's manifest, file list and blob buffers are freed by now;
        // the allocator keeps their pages unless asked to give them back.
        platform::TrimHeap();
      },
      [self, id](const std::string& what) {
        base::Log().Error("restore task panic recovered", {{"component", "restore"}, {"task_id", id}, {"panic", what}});
        // Without this a run that broke off would leave its task running for good and its cancel
        // function in the table.
        self->failTask(id, "internal restore error: " + what, errkind::kOther);
      });
  return t;
}

void RestoreService::failTask(const std::string& id, const std::string& message, std::string_view kind) {
  finishTask(id, message, kind);
}

// Takes the error kind from the cause, so callers that hold an error need not classify it.
void RestoreService::failTask(const std::string& id, const std::string& message, const base::Error& cause) {
  finishTask(id, message, errkind::Of(cause));
}

// Every end of a run comes through here, with a failure message or with nullopt when the run got
// to its end. It settles the status, sets FinishedAt and drops the cancel function in one locked
// step, so no reader sees half of it.
void RestoreService::finishTask(const std::string& id, std::optional<std::string> failure, std::string_view kind) {
  // Its backends go before the task reads as ended, so whoever saw the end
  // finds them released.
  if (d_.Blobs) d_.Blobs->closeCloudResources(id);
  // A copy for the log line below, which is written after the lock is released.
  RestoreTask done;
  {
    std::lock_guard lk(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    auto& t = it->second;
    // A cancelled task stays cancelled: its run only records when it wound
    // down. Otherwise "completed" only when every selected file was restored.
    if (t.Status != restore::kStatusCancelled) {
      if (failure) {
        t.Status = std::string(restore::kStatusFailed);
        t.Errors.push_back({"", *failure, ""});
        t.ErrorKind = kind.empty() ? std::string(errkind::kOther) : std::string(kind);
      } else {
        // A run that reached its end still counts as failed when single files failed: 99 restored
        // and 1 failed gives "failed".
        t.Status = std::string(t.FailedFiles == 0 ? restore::kStatusCompleted : restore::kStatusFailed);
        if (t.Status == restore::kStatusCompleted) t.ErrorKind.clear();
        // Fills in a general kind only when none is recorded yet, so a more precise one is kept.
        if (t.Status == restore::kStatusFailed && t.ErrorKind.empty()) t.ErrorKind = std::string(errkind::kOther);
      }
    } else {
      t.ErrorKind = std::string(errkind::kCancelled);
    }
    t.FinishedAt = nowMicro();
    // The task stops being cancellable in the step that ends it.
    cancels_.erase(id);
    done = t;
  }
  if (!failure && done.Status == restore::kStatusCompleted) {
    base::Log().Info("OMBREL restore completed", {{"component", "restore"},
                                                  {"bytes", done.RestoredBytes},
                                                  {"files", done.RestoredFiles},
                                                  {"failed", done.FailedFiles}});
  }
}

// Settles the request step by step: destination, selected paths, then the manifest and the
// repository that belongs to it, and hands them to executeOMBRELRestore. It takes its own copy of
// the request because it rewrites RelPaths. Each early return goes through failTask, so the task
// is ended on every path.
void RestoreService::executeRestore(const base::Context& ctx, const std::string& id, RestoreRequest req) {
  {
    std::lock_guard lk(mu_);
    auto& t = tasks_[id];
    // A cancel may arrive before the run gets here. Setting "running" without this test would
    // overwrite "cancelled".
    if (t.Status == restore::kStatusPending) t.Status = std::string(restore::kStatusRunning);
  }
  if (ctx.Done()) return failTask(id, "cancelled", errkind::kCancelled);
  if (req.DestPath.empty()) return failTask(id, "destination path is required", errkind::kOther);
  if (auto st = restore::ValidateRestoreDestPath(req.DestPath); !st.ok()) return failTask(id, st.message(), st.error());
  for (auto& rel : req.RelPaths) {
    // Manifest paths carry no leading slash, so "/docs/a.txt" becomes "docs/a.txt" before it is
    // compared with them.
    std::string norm = !rel.empty() && rel.front() == '/' ? rel.substr(1) : rel;
    if (isTraversalPath(norm)) {
      return failTask(id, base::Format("path traversal detected in restore request: %q", rel), errkind::kOther);
    }
    rel = std::move(norm);
  }
  {
    std::lock_guard lk(mu_);
    // The task then shows the paths in the form that is really matched.
    tasks_[id].Request.RelPaths = req.RelPaths;
  }

  std::shared_ptr<ombrel::simple::Manifest> manifest;
  std::string repo = req.RepoPath;
  // A manifest named by the request is loaded directly, with no search by time and no fallback to
  // other repositories.
  if (!req.ManifestPath.empty()) {
    auto m = ombrel::simple::LoadManifest(req.ManifestPath);
    if (!m.ok()) return failTask(id, base::Format("load manifest: %v", m.error()), m.error());
    manifest = *m;
    if (repo.empty()) {
      repo = repoPathFromManifestPath(req.ManifestPath);
      if (repo.empty()) return failTask(id, "unable to derive repository path from manifest path", errkind::kOther);
    }
  } else {
    std::vector<std::string> paths;
    if (d_.SourceRepo) {
      // A failed lookup just leaves the list empty. That matters only when the request names no
      // repository, and the task then fails below.
      auto r = d_.SourceRepo->GetRepoPaths(ctx, req.SourceID);
      if (r.ok()) paths = *r;
    }
    if (repo.empty()) {
      if (paths.empty()) return failTask(id, "no repository configured for source", errkind::kNotFound);
      // The source's first repository is the preferred one; the others serve only as fallback.
      repo = paths.front();
    }
    auto m = findOMBRELManifest(ctx, id, req.SourceID, req.SnapshotTime, repo);
    if (!m.ok()) {
      // repoPathsFallback: the source's other repositories, in order. A
      // repository the request names is never replaced by another: the
      // task reads that one or fails naming it.
      bool found = false;
      for (const auto& other : req.RepoPath.empty() ? paths : std::vector<std::string>{}) {
        if (other == repo) continue;
        auto alt = findOMBRELManifest(ctx, id, req.SourceID, req.SnapshotTime, other);
        if (alt.ok()) {
          manifest = *alt;
          // The repository has to change along with the manifest, because the blobs are read from
          // the repository passed on below.
          repo = other;
          found = true;
          break;
        }
      }
      // Reports the error of the first repository tried, not those of the fallbacks.
      if (!found) return failTask(id, base::Format("find OMBREL manifest: %v", m.error()), m.error());
    } else {
      manifest = *m;
    }
  }
  executeOMBRELRestore(ctx, id, *manifest, repo, req);
}

namespace {

// The file name of a manifest object key or path.
std::string_view restoreManifestBaseName(std::string_view key) {
  // The result is a view into the caller's string, which must outlive it. "a/b/17_x" gives "17_x",
  // and a key without a slash is returned whole.
  if (size_t slash = key.rfind('/'); slash != std::string_view::npos) key.remove_prefix(slash + 1);
  return key;
}

// Whether m is the manifest of the snapshot at snapshot_time (0 or less:
// any manifest is), or carries `own`, the second the repository's target
// names its copy by (0: none recorded).
bool restoreManifestMatches(const ombrel::simple::Manifest& m, int64_t snapshot_time, int64_t own = 0) {
  // own is in seconds and the comparison takes microseconds, so 1700000000 becomes
  // 1700000000000000.
  return snapshot_time <= 0 || manifestIsOfSnapshot(m, snapshot_time) ||
         (own > 0 && manifestIsOfSnapshot(m, own * 1'000'000));
}

}  // namespace

// Finds a source's manifest in one repository. Remote repositories go to findRemoteManifest. For a
// local one the file recorded for the snapshot is tried first, then the manifest folder is scanned
// for files of the wanted second. A snapshot_time of 0 or less accepts the first manifest that can
// be read.
base::Result<std::shared_ptr<ombrel::simple::Manifest>> RestoreService::findOMBRELManifest(const base::Context& ctx,
                                                                                           const std::string& id,
                                                                                           int64_t source_id,
                                                                                           int64_t snapshot_time,
                                                                                           const std::string& repo) {
  // Names the folder that holds the source's manifests. Without a source repository, source 7
  // becomes "unknown/7".
  const std::string cloudID =
      d_.SourceRepo ? source::ResolveCloudID(*d_.SourceRepo, ctx, source_id) : "unknown/" + std::to_string(source_id);
  if (repository::IsRemotePath(repo)) {
    auto m = findRemoteManifest(ctx, id, cloudID, source_id, snapshot_time, repo);
    if (!m.ok()) return base::Errorf("%s: %w", repo, m.error());
    return m;
  }
  const std::string manifestDir = ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo), cloudID);
  // A run to several repositories names its snapshot by the newest of their
  // manifests' times, so this repository's manifest may carry an earlier
  // second: the one the snapshot's target here records is read first.
  if (const std::string key = targetManifestKey(ctx, source_id, snapshot_time, repo); !key.empty()) {
    const std::string_view name = restoreManifestBaseName(key);
    const int64_t own = manifestSeconds(name).value_or(0);
    // Only the file name is taken from the recorded key, so the read stays in this repository's
    // folder for the source.
    const std::string path = manifestDir + "/" + std::string(name);
    std::error_code ec;
    // symlink_status does not follow links, so a link under this name is not read here and the
    // search goes on with the scan.
    if (isManifestFileName(name) && std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) {
      auto m = ombrel::simple::LoadManifest(path);
      // A recorded manifest that cannot be read or belongs to another snapshot is no error; the
      // scan below gets its turn.
      if (m.ok() && restoreManifestMatches(**m, snapshot_time, own)) return *m;
    }
  }
  auto entries = readManifestDir(manifestDir);
  if (!entries.ok()) return base::Errorf("read OMBREL manifests dir: %w", entries.error());
  // File names carry whole seconds: the time 1700000000123456 is looked up by the prefix
  // "1700000000_".
  const int64_t seconds = snapshot_time / 1'000'000;
  const std::string prefix = std::to_string(seconds) + "_";
  // The first manifest that could not be read: when none serves, its error
  // (a repository whose key is not here) says why, under the same text.
  std::optional<base::Error> unreadable;
  for (const auto& e : *entries) {
    if (e.dir || !isManifestFileName(e.name)) continue;
    // Drops other snapshots by name, which avoids loading and decoding their manifests.
    if (snapshot_time > 0 && e.name.rfind(prefix, 0) != 0) continue;
    auto m = ombrel::simple::LoadManifest(e.path);
    if (!m.ok()) {
      if (!unreadable) unreadable = m.error();
      continue;
    }
    if (snapshot_time <= 0) return *m;
    auto ts = base::ParseRFC3339((*m)->Timestamp);
    if (!ts.ok()) continue;
    // The name only narrows the search; the timestamp inside decides. The same second is enough,
    // because it may have been written without the microseconds.
    if (ts->UnixMicro() == snapshot_time || ts->Unix() == seconds) return *m;
  }
  const std::string text =
      snapshot_time > 0 ? base::Format("OMBREL manifest not found for source %d at time %d", source_id, snapshot_time)
                        : base::Format("no OMBREL manifests found for source %d", source_id);
  // Carries both causes, so a caller can still recognise "not found" and also learn why a
  // candidate could not be read.
  if (unreadable) return base::Error::WithCauses(text, {base::Error(ombrel::simple::ErrManifestNotFound), *unreadable});
  return base::Error::OfKind(ombrel::simple::ErrManifestNotFound, text);
}

// Looks up the manifest recorded for this snapshot in this repository. An empty result covers
// every way of having none, a failed query included, because callers treat the key as a shortcut
// and can search without it.
std::string RestoreService::targetManifestKey(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                              const std::string& repo) {
  if (!d_.SnapshotTargetRepo || snapshot_time <= 0) return "";
  auto targets = d_.SnapshotTargetRepo->ListBySnapshot(ctx, source_id, snapshot_time);
  if (!targets.ok()) return "";
  // Both sides are normalized, so two spellings of one repository path still match.
  const std::string want = repository::normalizeRepoPath(repo);
  for (const auto& tg : *targets) {
    if (repository::normalizeRepoPath(tg.RepoPath) == want && !tg.ManifestPath.empty()) return tg.ManifestPath;
  }
  return "";
}

// Tries the cheapest source first: the local copy of the recorded manifest, then the recorded
// object in the repository, then a listing of the source's manifest folder. A candidate is
// accepted only if restoreManifestMatches agrees, so a wrong or outdated record leads to the next
// step and not to a wrong snapshot.
base::Result<std::shared_ptr<ombrel::simple::Manifest>> RestoreService::findRemoteManifest(
    const base::Context& ctx, const std::string& id, const std::string& cloudID, int64_t source_id,
    int64_t snapshot_time, const std::string& repo) {
  const std::string key = targetManifestKey(ctx, source_id, snapshot_time, repo);
  const int64_t own = key.empty() ? 0 : manifestSeconds(restoreManifestBaseName(key)).value_or(0);
  // The local copy of the remote repositories' manifests holds the same
  // manifest under the same name; only the snapshot's own one serves.
  if (!key.empty() && !d_.DataDir.empty()) {
    const std::string local =
        ombrel::simple::ManifestDirIn(repository::CloudManifestCopyDir(d_.DataDir, cloudID), cloudID) + "/" +
        std::string(restoreManifestBaseName(key));
    std::error_code ec;
    if (std::filesystem::is_regular_file(local, ec)) {
      auto m = ombrel::simple::LoadManifest(local);
      // An unreadable or unfitting local copy is passed over, and the repository itself is asked.
      if (m.ok() && restoreManifestMatches(**m, snapshot_time, own)) return *m;
    }
  }
  // Checked only now, since a local copy can serve without any backend.
  if (!d_.Blobs) return base::Error("remote backend opener not configured");
  // The backend is requested under the task's ID, the same ID finishTask uses to release it.
  auto backend = d_.Blobs->getOrCreateCloudBackend(ctx, id, repo);
  if (!backend.ok()) return base::Errorf("open repository: %w", backend.error());
  // Fetches and parses one object. Its errors name the object key, so a message kept from one of
  // many candidates still tells which it was.
  auto decode = [&](const std::string& objectKey) -> base::Result<std::shared_ptr<ombrel::simple::Manifest>> {
    auto data = (*backend)->Get(ctx, objectKey);
    if (!data.ok()) return base::Errorf("read manifest %s: %w", objectKey, data.error());
    auto m = ombrel::simple::LoadManifestFromData(*data);
    if (!m.ok()) return base::Errorf("decode manifest %s: %w", objectKey, m.error());
    return *m;
  };
  std::optional<base::Error> firstErr;
  if (!key.empty()) {
    auto m = decode(key);
    if (m.ok() && restoreManifestMatches(**m, snapshot_time, own)) return *m;
    // Kept while the search goes on, and returned only if no other manifest serves.
    if (!m.ok()) firstErr = m.error();
  }
  // Without a recorded key (or when it did not serve): the repository's
  // manifests of that second, in name order.
  const std::string folder = ombrel::simple::ManifestDirKey(cloudID);
  auto list = (*backend)->List(ctx, folder);
  if (!list.ok()) return base::Errorf("list manifests in %s: %w", folder, list.error());
  std::vector<std::string> names;
  for (const auto& obj : *list) names.push_back(obj.Key);
  // Sorting fixes the order of the attempts, whatever order the backend lists in.
  std::sort(names.begin(), names.end());
  // The recorded second goes before the snapshot's own: with 1700000000 recorded for a snapshot at
  // 1700000005, the copy here is named "1700000000_".
  const std::string prefix = base::Format("%d_", own > 0 ? own : snapshot_time / 1'000'000);
  for (const auto& k : names) {
    const std::string_view name = restoreManifestBaseName(k);
    if (!isManifestFileName(name) || name.find(".alive.") != std::string_view::npos) continue;
    if (snapshot_time > 0 && !name.starts_with(prefix)) continue;
    // The recorded object was already tried above, so it is not fetched twice.
    if (k == key) continue;
    auto m = decode(k);
    if (!m.ok()) {
      if (!firstErr) firstErr = m.error();
      continue;
    }
    if (restoreManifestMatches(**m, snapshot_time, own)) return *m;
  }
  // A read or decode error says more than "not found", so it wins when there is one.
  if (firstErr) return *firstErr;
  if (snapshot_time > 0) {
    return base::Error::OfKind(
        ombrel::simple::ErrManifestNotFound,
        base::Format("OMBREL manifest not found for source %d at time %d", source_id, snapshot_time));
  }
  return base::Error::OfKind(ombrel::simple::ErrManifestNotFound,
                             base::Format("no OMBREL manifests found for source %d", source_id));
}

// Carries out the restore once manifest and repository are known: makes the destination durable,
// opens it as the confined root, writes the files, then adds the folders no selected file led to.
// Failures of the destination or of a folder end the whole task, while failures of single files
// are only counted.
void RestoreService::executeOMBRELRestore(const base::Context& ctx, const std::string& id,
                                          const ombrel::simple::Manifest& m, const std::string& repo,
                                          const RestoreRequest& req) {
  // The folders about to be made (the destination and its missing
  // parents): each new name is durable once its parent has been synced.
  std::vector<std::string> made;
  for (std::string p = base::CleanPath(req.DestPath);;) {
    std::error_code ec;
    // This has to run before MkdirAll, which would make every folder look old. With only "/r"
    // present, "/r/a/b" gives "/r/a/b" and "/r/a". A link counts as present even if its target is
    // missing.
    if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found) break;
    made.push_back(p);
    std::string parent = ombrel::fsutil::Dir(p);
    // Stops at the top, where a path is its own parent; otherwise the loop would not end.
    if (parent == p) break;
    p = std::move(parent);
  }
  if (auto st = ombrel::fsutil::MkdirAll(req.DestPath, 0755); !st.ok()) {
    return failTask(id, base::Format("create destination directory: %v", st.error()), st.error());
  }
  // Syncs the folder that holds each new name: for "/r/a/b" and "/r/a" these are "/r/a" and "/r".
  for (const auto& dir : made) {
    const std::string parent = ombrel::fsutil::Dir(dir);
    auto st = d_.SyncFolder ? d_.SyncFolder(parent) : ombrel::fsutil::SyncParent(parent);
    if (!st.ok()) return failTask(id, base::Format("create destination directory: %v", st.error()), st.error());
  }
  // Opened only after the destination exists. From here on, names are looked up and folders made
  // relative to this root.
  auto root = platform::ConfinedRoot::Open(req.DestPath, d_.Confine);
  if (!root.ok()) return failTask(id, base::Format("open destination directory: %v", root.error()), root.error());
  base::Log().Info("OMBREL restore starting", {{"component", "restore"},
                                               {"source_id", req.SourceID},
                                               {"snapshot_time", req.SnapshotTime},
                                               {"files", m.Stats.FileCount}});
  int64_t kept = 0;
  auto files = selectFilesToRestore(m, req.DestPath, req, **root, &kept);
  {
    std::lock_guard lk(mu_);
    auto& t = tasks_[id];
    // The totals are set before any file is written, because publish needs TotalBytes to estimate
    // the time left.
    t.TotalFiles = static_cast<int64_t>(files.size());
    t.SkippedFiles = kept;
    int64_t bytes = 0;
    // Sizes come from the manifest: a negative one counts as 0, and a sum too large for the type
    // saturates instead of wrapping.
    for (const auto& f : files) bytes = base::SaturatingAdd(bytes, std::max<int64_t>(f.Size, 0));
    t.TotalBytes = bytes;
  }
  restoreFilesConcurrent(ctx, id, files, repo, **root);
  // A cancelled run stops here and makes no further folders.
  if (ctx.Done()) return failTask(id, "cancelled", errkind::kCancelled);
  // Every folder the manifest records exists afterwards, also one that
  // holds no file; the folders of the selected files were made (or failed
  // with their files) on the files' way.
  std::unordered_set<std::string> madeForFiles;
  for (const auto& f : files) {
    for (size_t slash = f.RelPath.rfind('/'); slash != std::string::npos && slash > 0;
         slash = f.RelPath.rfind('/', slash - 1)) {
      // A folder already in the set had its parents added with it, so the walk upwards can stop.
      // "a/b/c.txt" adds "a/b" and "a"; a later "a/b/d.txt" stops at once.
      if (!madeForFiles.insert(f.RelPath.substr(0, slash)).second) break;
    }
  }
  for (const auto& dir : selectFoldersToRestore(m, req.DestPath, req)) {
    if (madeForFiles.count(dir) != 0) continue;
    std::vector<std::string> created;
    if (auto st = (*root)->MkdirAll(dir, 0755, &created); !st.ok()) {
      return finishTask(id, base::Format("create folder %s: %v", dir, st.error()), errkind::Of(st.error()));
    }
    // Each new folder is a new entry in its parent, so the parent is synced. A folder directly
    // under the destination has no slash, and the empty path stands for the destination itself.
    for (const auto& c : created) {
      const size_t slash = c.rfind('/');
      if (auto st = (*root)->SyncDir(slash == std::string::npos ? std::string() : c.substr(0, slash)); !st.ok()) {
        return finishTask(id, base::Format("create folder %s: %v", dir, st.error()), errkind::Of(st.error()));
      }
    }
  }
  // No failure of the run as such; finishTask decides between completed and failed by the count of
  // failed files.
  finishTask(id, std::nullopt);
}

// Copies the run's counters into the task that GetProgress shows. They are running totals, not
// increments, so calling it again with the same counters adds nothing twice.
void RestoreService::publish(const std::string& id, Progress& p, const std::string& rel) {
  // Called with p.mu held: progress lock, then the service lock.
  std::lock_guard lk(mu_);
  auto& t = tasks_[id];
  t.RestoredFiles = p.restoredFiles;
  t.RestoredBytes = p.restoredBytes;
  t.FailedFiles = p.failedFiles;
  // An empty name updates the numbers and leaves the current file as it was.
  if (!rel.empty()) t.CurrentFile = rel;
  if (t.StartedAt) {
    const int64_t elapsed = nowMicro() - *t.StartedAt;
    const int64_t secs = elapsed / 1'000'000;
    // Waits for a full second, since the division below is by whole seconds and would otherwise be
    // by zero.
    if (elapsed > 0 && secs >= 1) {
      // An average since the start, not the current speed: 50,000,000 bytes in 10 seconds give
      // 5,000,000 a second, and 100,000,000 bytes left are then estimated at 20 seconds.
      t.BytesPerSecond = p.restoredBytes / secs;
      const int64_t left = t.TotalBytes - p.restoredBytes;
      if (t.BytesPerSecond > 0 && left > 0) t.EstimatedETASec = left / t.BytesPerSecond;
    }
  }
}

// Returns before the run has wound down. An unknown or already ended task is not an error, so
// cancelling twice does no harm.
base::Status RestoreService::CancelTask(const base::Context&, const std::string& id) {
  std::lock_guard lk(mu_);
  cancelLocked(id);
  return base::OkStatus();
}

void RestoreService::CancelAll(const base::Context&) {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  // The IDs are copied first because cancelLocked erases from cancels_, which would invalidate the
  // iterator of a loop over it.
  for (const auto& [id, cancel] : cancels_) ids.push_back(id);
  for (const auto& id : ids) cancelLocked(id);
}

// Only a task whose run has not ended has a cancel function: its status
// becomes "cancelled" at once, and its run sets FinishedAt once the files in
// progress have finished and every file is accounted for.
void RestoreService::cancelLocked(const std::string& id) {
  auto it = cancels_.find(id);
  if (it == cancels_.end()) return;
  it->second();
  // With the entry gone, a second cancel finds nothing to do. finishTask erases the same key
  // later, which has no effect then.
  cancels_.erase(it);
  if (auto t = tasks_.find(id); t != tasks_.end() && (t->second.Status == restore::kStatusRunning ||
                                                      t->second.Status == restore::kStatusPending)) {
    t->second.Status = std::string(restore::kStatusCancelled);
  }
}

// Returns a copy taken under the lock, so the caller can read it while the run goes on updating
// the task.
base::Result<RestoreTask> RestoreService::GetProgress(const base::Context&, const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return base::Errorf("task not found: %s", id);
  return it->second;
}

// Lists the tasks with the newest start first. They are copied under the lock and sorted after it
// is released, so sorting does not hold up running tasks.
base::Result<std::vector<RestoreTask>> RestoreService::ListTasks(const base::Context&) {
  std::vector<RestoreTask> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, t] : tasks_) out.push_back(t);
  }
  std::stable_sort(out.begin(), out.end(), [](const RestoreTask& a, const RestoreTask& b) {
    // Tasks without a start time go last. Two of them compare as equal, which the sort needs for a
    // consistent order.
    if (!a.StartedAt || !b.StartedAt) return a.StartedAt.has_value() && !b.StartedAt.has_value();
    return *a.StartedAt > *b.StartedAt;
  });
  return out;
}

}  // namespace tarnel::services
