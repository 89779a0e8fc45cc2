// The recovery service frame: starting, cancelling and reporting recoveries,
// the two tasks (local folder, cloud path), loading the manifest headers of a
// repository grouped by source, recovering the snapshot records of each
// group, and finding repositories on the local file systems.
#include "pkg/infra/services/recovery/recovery_service.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/fsutil/fsutil.h"

namespace tarnel::services {

namespace {

// Follows symbolic links, and any failure of stat counts as absence, so a path the process may not
// reach looks the same as a missing one.
bool statOK(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Cuts after the last slash: "a/b/m1" gives "m1", a name without a slash comes back whole, and a
// path that ends in a slash gives an empty string.
std::string pathBaseName(std::string_view p) {
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// File systems that hold no user data: the kernel's own and memory-backed
// ones. Everything else that a block device backs is a real file system.
bool isRealFileSystem(const platform::MountEntry& m) {
  // The source must start with "/dev/", so an ext4 mount of /dev/sda1 passes while "proc" or a
  // network source such as "nas:/export" does not. The type tests matter just for memory-backed
  // mounts whose source happens to look like a device.
  return m.source.rfind("/dev/", 0) == 0 && m.fsType != "tmpfs" && m.fsType != "ramfs" && m.fsType != "devtmpfs";
}

// An unset and an empty HOME are treated alike: both fall back to the user's entry in the password
// database. An empty result means no home is known, and the caller must then skip the home scan.
std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// The header a recovery keeps of a manifest whose folder names `folder_id`.
// A manifest naming another source's folder, or a cloud id that cannot name
// a folder, is refused; one without a cloud id takes its folder's.
base::Result<recoveryManifest> headerOf(const ombrel::simple::Manifest& m, const std::string& folder_id,
                                        std::string file_name) {
  recoveryManifest h;
  h.SourceID = m.SourceID;
  h.CloudID = m.CloudID.empty() ? folder_id : m.CloudID;
  // The id is validated after the folder's id has stood in for an empty one, so both origins pass
  // the same check before the id is used to build a manifest path.
  if (auto st = ombrel::simple::validateSourceCloudID(h.CloudID); !st.ok()) return st.error();
  if (h.CloudID != folder_id) {
    return base::Errorf("manifest cloud id %q does not match its folder %q", h.CloudID, folder_id);
  }
  h.SourceName = m.SourceName;
  h.SourcePath = m.SourcePath;
  h.Timestamp = m.Timestamp;
  h.DeviceID = m.DeviceID;
  h.Stats = m.Stats;
  h.FileName = std::move(file_name);
  return h;
}

void addToGroup(sourceGroups& groups, recoveryManifest h) {
  // The key copies path and name before the header is moved in the next statement; building it
  // afterwards would read moved-from strings.
  sourceGroupKey key{h.SourcePath, h.SourceName};
  groups[key].push_back(std::move(h));
}

// REPO.json's sources as empty groups.
bool addDescriptionGroups(sourceGroups& groups, const base::Result<fsutil::RepoDescription>& desc) {
  // False tells the caller that REPO.json offers no sources, so that it can report the listing
  // error it met earlier instead.
  if (!desc.ok() || desc->Sources.empty()) return false;
  for (const auto& s : desc->Sources) {
    if (s.Path.empty()) continue;  // names no folder
    // A source listed twice with the same path and name yields one group, and a group that already
    // exists keeps its manifests.
    groups.try_emplace(sourceGroupKey{s.Path, s.Name});
  }
  return true;
}

// The manifest keys below ombrel::simple::ManifestsKeyPrefix with the cloud
// id of the folder each lies in. A backend that lists one folder level
// returns folder entries ("…/"), which are descended into, down to the
// source folders. Keys at another depth and the registry folder are no
// manifests.
struct manifestKey {
  std::string key;
  // Two folder levels joined by a slash, as in "dev/docs" for a manifest at "dev/docs/m1" below
  // the prefix.
  std::string cloudID;
};
// Handles backends that return the whole tree at once as well as those that list level by level. A
// failure to list the top prefix fails the call, while a failure below it becomes a warning and
// the sibling folders are still read.
base::Result<std::vector<manifestKey>> listManifestKeys(const base::Context& ctx, cloud::Backend& backend,
                                                        std::vector<std::string>* warnings) {
  const std::string manifestsPrefix = ombrel::simple::ManifestsKeyPrefix();
  const std::string registriesPrefix = ombrel::simple::SourceRegistryDirKey();
  std::vector<manifestKey> out;
  // A std::function rather than a plain lambda, because the walk calls itself by name. It captures
  // the result vector by reference and is used just within this call.
  std::function<base::Status(const std::string&, int)> walk = [&](const std::string& prefix,
                                                                  int depth) -> base::Status {
    auto objects = backend.List(ctx, prefix);
    if (!objects.ok()) return objects.error();
    for (const auto& o : *objects) {
      // The length test drops the prefix's own entry, which also guarantees that rel is not empty
      // when its last character is read below.
      if (o.Key.size() <= manifestsPrefix.size() || o.Key.rfind(manifestsPrefix, 0) != 0) continue;
      if (o.Key.rfind(registriesPrefix, 0) == 0) continue;
      std::string rel = o.Key.substr(manifestsPrefix.size());
      if (rel.back() == '/') {
        // The top listing runs at depth 0 and shows the first folder level, depth 1 shows the
        // source folders and depth 2 their files, so folders found at depth 2 are not entered.
        // Comparing with the prefix keeps a backend that lists a folder inside itself from sending
        // the walk round in the same place.
        if (depth < 2 && o.Key != prefix) {
          if (auto st = walk(o.Key, depth + 1); !st.ok()) {
            warnings->push_back(base::Format("list manifests for source %s: %v", rel, st.error()));
          }
        }
        continue;
      }
      // Exactly two slashes are accepted. For "dev/docs/m1", a is 3 and b is 8, so the cloud id is
      // "dev/docs". "dev/m1" has no second slash and "dev/docs/old/m1" has a third, so both are
      // skipped.
      size_t a = rel.find('/');
      size_t b = a == std::string::npos ? a : rel.find('/', a + 1);
      if (b == std::string::npos || rel.find('/', b + 1) != std::string::npos) continue;
      if (!cloudstore::isManifestObjectKey(o.Key)) continue;
      out.push_back({o.Key, rel.substr(0, b)});
    }
    return base::OkStatus();
  };
  if (auto st = walk(manifestsPrefix, 0); !st.ok()) return st.error();
  return out;
}

}  // namespace

// Turns an RFC 3339 time into Unix microseconds: "1970-01-01T00:00:01Z" gives 1000000. Text that
// does not parse gives 0, which ranks as older than any later time in the comparisons below and is
// replaced by the current time when a snapshot is stored.
int64_t manifestTimestampMicro(const std::string& timestamp) {
  auto t = base::ParseRFC3339(timestamp);
  return t.ok() ? t->UnixMicro() : 0;
}

// One running recovery: what its steps read and the record they fill.
struct recoveryService::task {
  // This spelling is the key in progresses_ and cancels_, so progress and cancel requests must use
  // the same string as the start request. The normalised form serves key lookups and database
  // records.
  std::string repoPath;   // exactly as passed in
  std::string storePath;  // the form stored in records: local paths normalised
  std::string password;
  // Shared with progresses_, so it outlives the task and can still be queried after the end. Once
  // it is published there, it is read and written under mu_.
  std::shared_ptr<recovery::RecoveryProgress> progress;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
};

// The dependencies are read from d_ because the parameter has already been moved from. A missing
// clock is replaced here, so the other methods use it without a check.
recoveryService::recoveryService(RecoveryServiceDeps deps) : d_(std::move(deps)) {
  if (!d_.Clock) d_.Clock = base::SystemClock();
  helper_.keyStore = d_.KeyStore;
  helper_.encryptor = d_.Encryptor;
}

recoveryService::~recoveryService() {
  {
    // The lock is released before the wait: a task takes mu_ to record progress and to remove its
    // cancel entry, so waiting with it held would block both sides. The wait itself is needed
    // because the tasks use this object.
    std::lock_guard l(mu_);
    for (auto& [path, t] : cancels_) t->cancel();
  }
  tasks_.Wait();
}

std::shared_ptr<recoveryService> NewRecoveryService(RecoveryServiceDeps deps) {
  return std::make_shared<recoveryService>(std::move(deps));
}

// --- detection ------------------------------------------------------------------

void recoveryService::scanPathForRepo(const std::string& path, std::set<std::string>& seen,
                                      std::vector<recovery::DetectedRepo>& out) const {
  // The metadata folder alone marks a repository. Duplicates are recognised by the normalised
  // path, so a folder reached both as a mount point and as a child of the home folder is reported
  // once. The last field tells whether a key file exists.
  if (!isDir(ombrel::simple::MetaDir(path))) return;
  std::string abs = repository::normalizeRepoPath(path);
  if (!seen.insert(abs).second) return;
  out.push_back({abs, true, statOK(ombrel::simple::KeyFilePath(path))});
}

// Looks at fixed places instead of searching the disks: the root, the mount points of real file
// systems, and the direct children of the home folder. An unreadable mount table or home folder
// just shortens the result. The order of these steps is the order of the result.
std::vector<recovery::DetectedRepo> recoveryService::DetectLocalRepos(const base::Context&) {
  std::set<std::string> seen;
  std::vector<recovery::DetectedRepo> out;
  scanPathForRepo("/", seen, out);
  auto mounts = d_.MountTable ? d_.MountTable() : platform::ReadMountTable();
  if (mounts.ok()) {
    for (const auto& m : *mounts) {
      if (isRealFileSystem(m)) scanPathForRepo(m.mountPoint, seen, out);
    }
  }
  const std::string home = d_.HomeDir.empty() ? homeFolder() : d_.HomeDir;
  if (!home.empty()) {
    auto entries = ombrel::simple::ReadDirSorted(home);
    if (entries.ok()) {
      for (const auto& e : *entries) {
        const std::string p = home + "/" + e.name;
        // The check follows links, so a link in the home folder that leads to a repository
        // directory is scanned too.
        if (isDir(p)) scanPathForRepo(p, seen, out);
      }
    }
  }
  return out;
}

// --- starting, cancelling, progress ----------------------------------------------

base::Status recoveryService::StartRecovery(const base::Context& ctx, const recovery::RecoveryRequest& req) {
  const std::string& path = req.RepoPath;
  const bool cloud = repository::IsCloudPath(path);
  if (cloud) {
    if (!d_.CloudBackendRepo) return base::Error("cloud recovery not available: cloud backend repo not configured");
    // This connection serves the check alone and is closed below. The task opens its own, since it
    // runs after this call has returned.
    auto backend = cloud::CreateBackendFromCloudPath(ctx, d_.CloudBackendRepo, d_.Factory.get(), path, "");
    if (!backend.ok()) return base::Errorf("connect cloud backend: %w", backend.error());
    auto has = (*backend)->Exists(ctx, ombrel::simple::RepoInfoKey());
    // Warnings of this first listing are dropped because the task lists the manifests again and
    // records them in its progress.
    std::vector<std::string> ignored;
    auto keys = listManifestKeys(ctx, **backend, &ignored);
    (void)(*backend)->Close();
    // Either sign is enough: REPO.json, or at least one manifest key. A repository that lost
    // REPO.json can thus still be recovered from its manifests. An error in one check counts as
    // that sign being absent.
    if (!(has.ok() && *has) && !(keys.ok() && !keys->empty())) {
      return base::Errorf("not a tarnel repository: %s (no REPO.json or snapshot manifests found)", path);
    }
  } else if (!statOK(ombrel::simple::MetaDir(path))) {
    return base::Errorf("not a tarnel repository: %s", path);
  }

  auto t = std::make_shared<task>();
  t->repoPath = path;
  t->storePath = cloud ? path : repository::normalizeRepoPath(path);
  t->password = req.Password;
  t->progress = std::make_shared<recovery::RecoveryProgress>();
  t->progress->RepoPath = path;
  t->progress->Status = std::string(recovery::kStatusRunning);
  t->progress->StartedAt = d_.Clock->Now().UnixMicro();
  // The context derives from the background one, not from the request, so the recovery goes on
  // after the request that started it has ended.
  auto [taskCtx, cancel] = base::WithCancel(base::Context::Background());
  t->ctx = taskCtx;
  t->cancel = cancel;
  {
    // Both entries are stored before the task starts, so a caller can query or cancel as soon as
    // this call returns, and a task that ends at once finds its entry to remove.
    std::lock_guard l(mu_);
    progresses_[path] = t->progress;
    cancels_[path] = t;
  }
  tasks_.Go(taskCtx, [this, t, cloud](const base::Context&) {
    if (cloud) {
      runCloudRecovery(t);
    } else {
      runRecovery(t);
    }
    // The cancel entry is gone before AfterTask runs, so code called from there sees the recovery
    // as no longer active.
    endTask(t);
    if (d_.AfterTask) d_.AfterTask(t->repoPath);
  });
  return base::OkStatus();
}

// Ends the record at once instead of waiting for the task, which notices its cancelled context at
// its next check. Because the status has left running, the task's own later outcome is not written
// over this one. A second cancel finds no entry and gets the error.
base::Status recoveryService::CancelRecovery(const base::Context&, const std::string& repo_path) {
  std::lock_guard l(mu_);
  auto it = cancels_.find(repo_path);
  if (it == cancels_.end()) return base::Errorf("no active recovery for: %s", repo_path);
  it->second->cancel();
  cancels_.erase(it);
  if (auto p = progresses_.find(repo_path); p != progresses_.end()) {
    p->second->Status = std::string(recovery::kStatusFailed);
    p->second->Message = "cancelled";
    p->second->FinishedAt = d_.Clock->Now().UnixMicro();
  }
  return base::OkStatus();
}

base::Result<recovery::RecoveryProgress> recoveryService::GetRecoveryProgress(const base::Context&,
                                                                              const std::string& repo_path) {
  std::lock_guard l(mu_);
  auto it = progresses_.find(repo_path);
  if (it == progresses_.end()) return base::Errorf("no recovery task found for %s", repo_path);
  // A copy made under the lock, so the caller can read it while the task keeps changing the
  // original.
  return *it->second;
}

std::optional<recovery::IndexRebuildProgress> recoveryService::GetIndexRebuildProgress(const base::Context&,
                                                                                       int64_t source_id,
                                                                                       int64_t snapshot_time,
                                                                                       const std::string& repo_path) {
  std::lock_guard l(mu_);
  // Source, snapshot time and repository form one key: source 5 at time 1000000 in /mnt/R is
  // "5:1000000:/mnt/R". Whoever stores an entry must use the same format.
  auto it = indexRebuilds_.find(base::Format("%d:%d:%s", source_id, snapshot_time, repo_path));
  if (it == indexRebuilds_.end()) return std::nullopt;
  return it->second;
}

std::optional<recovery::RebuildAllProgress> recoveryService::GetRebuildAllProgress(const base::Context&,
                                                                                   int64_t source_id) {
  std::lock_guard l(mu_);
  auto it = rebuildAllProgresses_.find(source_id);
  if (it == rebuildAllProgresses_.end()) return std::nullopt;
  return it->second;
}

std::vector<recovery::IndexRebuildProgress> recoveryService::ListActiveIndexRebuilds(const base::Context&,
                                                                                     int64_t source_id) {
  std::lock_guard l(mu_);
  std::vector<recovery::IndexRebuildProgress> out;
  // The map's key starts with the source but is plain text, so the entries are compared by their
  // SourceID field rather than looked up.
  for (const auto& [key, p] : indexRebuilds_) {
    if (p.SourceID == source_id) out.push_back(p);
  }
  return out;
}

// --- progress record ----------------------------------------------------------------

void recoveryService::addWarning(const std::shared_ptr<task>& t, std::string text) {
  // Progress queries copy the warnings from other threads, so the list grows under the lock. A
  // record that has already ended still accepts warnings.
  std::lock_guard l(mu_);
  t->progress->Warnings.push_back(std::move(text));
}

// A record that has ended (a cancel may end it while the task still runs)
// keeps its outcome.
void recoveryService::failProgress(const std::shared_ptr<task>& t, const std::string& text) {
  std::lock_guard l(mu_);
  if (t->progress->Status != recovery::kStatusRunning) return;
  t->progress->Status = std::string(recovery::kStatusFailed);
  t->progress->Message = text;
  t->progress->FinishedAt = d_.Clock->Now().UnixMicro();
}

void recoveryService::completeProgress(const std::shared_ptr<task>& t) {
  std::lock_guard l(mu_);
  // A cancel may arrive after the last group's check; its "cancelled" outcome then stands.
  // Warnings do not prevent completion: they are left in the record for the caller to judge.
  if (t->progress->Status != recovery::kStatusRunning) return;
  t->progress->Status = std::string(recovery::kStatusCompleted);
  t->progress->FinishedAt = d_.Clock->Now().UnixMicro();
}

void recoveryService::endTask(const std::shared_ptr<task>& t) {
  std::lock_guard l(mu_);
  auto it = cancels_.find(t->repoPath);
  // The entry is removed just when it still belongs to this task. After a cancel and a new start
  // for the same path, the old task may end later, and erasing by path alone would leave the new
  // recovery impossible to cancel.
  if (it != cancels_.end() && it->second == t) cancels_.erase(it);
}

// --- the tasks ------------------------------------------------------------------------

void recoveryService::runRecovery(const std::shared_ptr<task>& t) {
  // The unlock comes before loading, as sealed manifests need the repository's key. Its outcome is
  // not examined here: without a usable key, the manifests that need it end as warnings.
  tryUnlock(t->ctx, t->storePath, t->password);
  auto groups = loadLocalManifestGroups(t);
  if (!groups.ok()) return failProgress(t, groups.error().message());
  runRecoveryFromSourceGroups(t, *groups, nullptr);
}

void recoveryService::runCloudRecovery(const std::shared_ptr<task>& t) {
  auto backend = cloud::CreateBackendFromCloudPath(t->ctx, d_.CloudBackendRepo, d_.Factory.get(), t->repoPath, "");
  if (!backend.ok()) return failProgress(t, base::Format("connect cloud backend: %v", backend.error()));
  tryUnlock(t->ctx, t->storePath, t->password);
  auto groups = loadCloudManifestGroups(t, **backend);
  if (groups.ok()) {
    // The groups are processed with a bare pointer to the backend, so the connection is closed
    // after this call, and on the failure path as well.
    runRecoveryFromSourceGroups(t, *groups, backend->get());
  } else {
    failProgress(t, groups.error().message());
  }
  (void)(*backend)->Close();
}

base::Result<ombrel::simple::Manifest> recoveryService::resolveOMBRELManifestData(const base::Context& ctx,
                                                                                  base::ByteView payload,
                                                                                  const std::string& repo_path) const {
  // The engine's envelope first, so that a sealed payload is opened with
  // this repository's key rather than whichever key the process hook finds.
  auto inner = ombrel::simple::stripQZREnvelope(payload);
  if (!inner.ok()) return inner.error();
  // Decryption reports no error of its own here, so a payload it could not open has to be refused
  // by the parsing step that follows.
  base::Bytes plain = helper_.decryptManifestData(ctx, *inner, repo_path);
  auto m = ombrel::simple::LoadManifestFromData(plain);
  if (!m.ok()) return m.error();
  return std::move(**m);
}

// Manifests that cannot be read, opened or matched to their folder become warnings and the rest go
// on. The call fails only if the manifests folder could not be listed and REPO.json names no
// sources either. An empty folder is no failure: the recovery then completes with no snapshots.
base::Result<sourceGroups> recoveryService::loadLocalManifestGroups(const std::shared_ptr<task>& t) {
  const std::string meta = ombrel::simple::MetaDir(t->repoPath);
  sourceGroups groups;
  auto ids = ombrel::simple::ListSourceCloudIDs(ombrel::simple::ManifestsDir(t->repoPath));
  if (ids.ok()) {
    for (const auto& id : *ids) {
      if (auto st = ombrel::simple::validateSourceCloudID(id); !st.ok()) {
        addWarning(t, base::Format("list manifests for source %s: %v", id, st.error()));
        continue;
      }
      const std::string dir = ombrel::simple::ManifestDirIn(meta, id);
      auto files = ombrel::simple::readManifestFiles(dir);
      if (!files.ok()) {
        addWarning(t, base::Format("list manifests for source %s: %v", id, files.error()));
        continue;
      }
      std::vector<recoveryManifest> headers;
      for (const auto& f : *files) {
        // One manifest in memory at a time: its header stays, its lists go.
        auto fail = [&](const base::Error& err) {
          addWarning(t, base::Format("list manifests for source %s: %s: %v", id, f.name, err));
        };
        auto payload = ombrel::simple::readVerifiedManifestFile(dir + "/" + f.name);
        if (!payload.ok()) {
          fail(payload.error());
          continue;
        }
        // Files are read through the path as passed in, but the key is looked up under the
        // normalised path, the one tryUnlock was given.
        auto m = resolveOMBRELManifestData(t->ctx, *payload, t->storePath);
        if (!m.ok()) {
          fail(m.error());
          continue;
        }
        auto h = headerOf(*m, id, f.name);
        if (!h.ok()) {
          fail(h.error());
          continue;
        }
        headers.push_back(std::move(*h));
      }
      // Newest first, as the engine lists a source's manifests.
      std::stable_sort(headers.begin(), headers.end(),
                       [](const auto& a, const auto& b) { return a.Timestamp > b.Timestamp; });
      // Groups are keyed by source path and name, not by cloud id, so two folders can feed the
      // same group. The order holds within each folder's run, not across the group, which is why
      // later steps search for the newest manifest.
      for (auto& h : headers) addToGroup(groups, std::move(h));
    }
  }
  // Also reached when manifests exist but every one was refused. The sources are then recovered
  // from REPO.json with empty groups, so they come back without snapshots.
  if (groups.empty()) {
    if (addDescriptionGroups(groups, fsutil::ReadRepoDescription(t->repoPath))) {
      addWarning(t, "snapshot manifests not found, recovering sources from REPO.json");
    } else if (!ids.ok()) {
      return base::Errorf("read manifests dir: %v", ids.error());
    }
  }
  return groups;
}

base::Result<sourceGroups> recoveryService::loadCloudManifestGroups(const std::shared_ptr<task>& t,
                                                                    cloud::Backend& backend) {
  sourceGroups groups;
  std::vector<std::string> warnings;
  auto keys = listManifestKeys(t->ctx, backend, &warnings);
  for (auto& w : warnings) addWarning(t, std::move(w));
  if (keys.ok()) {
    for (const auto& k : *keys) {
      // The folder's id is checked before the download, so a key with an unusable folder costs no
      // transfer.
      if (auto st = ombrel::simple::validateSourceCloudID(k.cloudID); !st.ok()) {
        addWarning(t, base::Format("parse %s: %v", k.key, st.error()));
        continue;
      }
      auto data = backend.Get(t->ctx, k.key);
      if (!data.ok()) {
        addWarning(t, base::Format("download %s: %v", k.key, data.error()));
        continue;
      }
      // Objects may be stored compressed with zstd; this layer has to come off before the envelope
      // and the encryption are dealt with.
      auto plain = cloudstore::decompressIfZstd(std::move(*data));
      if (!plain.ok()) {
        addWarning(t, base::Format("parse %s: %v", k.key, plain.error()));
        continue;
      }
      auto m = resolveOMBRELManifestData(t->ctx, *plain, t->storePath);
      if (!m.ok()) {
        addWarning(t, base::Format("parse %s: %v", k.key, m.error()));
        continue;
      }
      auto h = headerOf(*m, k.cloudID, pathBaseName(k.key));
      if (!h.ok()) {
        addWarning(t, base::Format("parse %s: %v", k.key, h.error()));
        continue;
      }
      addToGroup(groups, std::move(*h));
    }
  }
  if (groups.empty()) {
    if (addDescriptionGroups(groups, fsutil::ReadRepoDescriptionCloud(t->ctx, backend))) {
      addWarning(t, "snapshot manifests not found, recovering sources from REPO.json");
    } else if (!keys.ok()) {
      return base::Errorf("list manifests: %w", keys.error());
    }
  }
  return groups;
}

// --- rebuilding from the groups --------------------------------------------------------

void recoveryService::runRecoveryFromSourceGroups(const std::shared_ptr<task>& t, const sourceGroups& groups,
                                                  cloud::Backend* backend) {
  // The total is fixed before any work starts, so progress can be shown against it: groups of 3
  // and 2 manifests give 5, and groups taken from REPO.json add 0.
  int64_t total = 0;
  for (const auto& [key, list] : groups) total += static_cast<int64_t>(list.size());
  {
    std::lock_guard l(mu_);
    t->progress->TotalSnapshots = total;
  }
  for (const auto& [key, list] : groups) {
    if (t->ctx.Done()) return failProgress(t, "cancelled");
    // The group's newest manifest names the source's ids.
    const recoveryManifest* newest = nullptr;
    for (const auto& m : list) {
      if (!newest || manifestTimestampMicro(m.Timestamp) > manifestTimestampMicro(newest->Timestamp)) newest = &m;
    }
    auto src = recoverSource(t->ctx, key.path, key.name, newest);
    if (!src.ok()) {
      // One source that fails does not stop the others; its manifests are skipped and do not count
      // as scanned.
      addWarning(t, base::Format("recover source %s: %v", key.path, src.error()));
      continue;
    }
    {
      std::lock_guard l(mu_);
      ++t->progress->SourcesRecovered;
    }
    if (auto st = ensureRepoPath(t->ctx, src->ID, t->storePath); !st.ok()) {
      addWarning(t, base::Format("link repo to source %s: %v", key.path, st.error()));
    }
    ensureRepoRecord(t->ctx, t->storePath, backend);
    tryUnlock(t->ctx, t->storePath, t->password);
    // Tracked apart from the newest manifest above, because it covers just the snapshots that were
    // recorded. If the newest of three fails to store, the source's statistics come from the
    // second, so they do not describe a snapshot the database lacks.
    const recoveryManifest* recovered = nullptr;
    // False means cancelled with the record already ended, so neither the statistics nor the
    // remaining groups are touched.
    if (!processManifestSnapshots(t, *src, list, &recovered)) return;
    if (recovered) {
      auto st = d_.SourceRepo->UpdateRecoveryStats(t->ctx, src->ID, manifestTimestampMicro(recovered->Timestamp),
                                                   recovered->Stats.FileCount, recovered->Stats.TotalSize);
      if (!st.ok()) addWarning(t, base::Format("update source stats for %s: %v", key.path, st.error()));
    }
    restoreSourceRegistryMetadata(t->ctx, *src, t->storePath);
  }
  completeProgress(t);
}

bool recoveryService::processManifestSnapshots(const std::shared_ptr<task>& t, const source::Source& src,
                                               const std::vector<recoveryManifest>& group,
                                               const recoveryManifest** newest) {
  for (const auto& m : group) {
    if (t->ctx.Done()) {
      failProgress(t, "cancelled");
      return false;
    }
    {
      std::lock_guard l(mu_);
      t->progress->CurrentSnapshot = m.Timestamp;
      // Counted before the attempt, so failed snapshots are included and the count can reach the
      // total even with warnings.
      ++t->progress->ScannedSnapshots;
      t->progress->Message = base::Format("Processing snapshot %s...", m.Timestamp);
    }
    if (d_.BeforeSnapshot) d_.BeforeSnapshot(m.Timestamp);
    if (auto st = recoverOMBRELSnapshot(t->ctx, t->storePath, src, m); !st.ok()) {
      addWarning(t, base::Format("recover snapshot %s: %v", m.Timestamp, st.error()));
      continue;
    }
    // The caller must pass a pointer that starts as null. The result points into the group, so it
    // is valid as long as the group is neither changed nor destroyed.
    if (!*newest || manifestTimestampMicro(m.Timestamp) > manifestTimestampMicro((*newest)->Timestamp)) *newest = &m;
  }
  return true;
}

base::Status recoveryService::recoverOMBRELSnapshot(const base::Context& ctx, const std::string& repo_path,
                                                    const source::Source& src, const recoveryManifest& m) {
  const int64_t now = d_.Clock->Now().UnixMicro();
  int64_t t = manifestTimestampMicro(m.Timestamp);
  // An unreadable timestamp is replaced by the current time. The snapshot and its target both use
  // this one value, which is what ties the two rows together.
  if (t == 0) t = now;
  // SQLite reports a broken unique constraint with this text. Matching it lets a repeated recovery
  // pass over rows that already exist, while other database errors still fail the snapshot.
  auto isDuplicate = [](const base::Error& e) {
    return e.message().find("UNIQUE constraint failed") != std::string::npos;
  };
  snapshot::Snapshot s;
  s.SourceID = src.ID;
  s.Timestamp = t;
  s.FileCount = m.Stats.FileCount;
  s.TotalSize = m.Stats.TotalSize;
  s.NewFiles = m.Stats.NewFiles;
  s.ChangedFiles = m.Stats.ChangedFiles;
  s.NewBytes = m.Stats.NewBytes;
  s.Status = "complete";
  s.CreatedAt = now;
  // A duplicate does not end the method: a snapshot already known from another repository still
  // needs the target row below that links it to this one.
  if (auto st = d_.SnapshotRepo->Create(ctx, &s); !st.ok() && !isDuplicate(st.error())) {
    return base::Errorf("create snapshot: %w", st.error());
  }
  snapshot::SnapshotTarget tg;
  tg.SourceID = src.ID;
  tg.RepoPath = repo_path;
  tg.SnapshotTime = t;
  tg.Status = "complete";
  tg.FileCount = m.Stats.FileCount;
  tg.TotalSize = m.Stats.TotalSize;
  // Key of the manifest within the repository, rebuilt from the cloud id and file name. This leads
  // back to the file that was read because headerOf accepts a manifest only when its id equals its
  // folder.
  tg.ManifestPath = ombrel::simple::ManifestDirKey(m.CloudID) + m.FileName;
  tg.CreatedAt = now;
  if (auto st = d_.SnapshotTargetRepo->Create(ctx, tg); !st.ok() && !isDuplicate(st.error())) {
    return base::Errorf("create snapshot target: %w", st.error());
  }
  return base::OkStatus();
}

}  // namespace tarnel::services
