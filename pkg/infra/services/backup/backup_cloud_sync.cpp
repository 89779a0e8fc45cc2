/*
 * Carries a finished backup's snapshot to its remote repositories and records how the uploads
 * ended. A job waits until its targets are recorded, then fans out into one task per remote
 * repository; unless paused, a task takes the repository's in-process lock and the backend's
 * operation lock, runs a pass, and turns the result into log entries, target status, events and
 * pending syncs. A pass checks keys before it writes, sends blobs before the manifest, and the
 * manifest before the registry and alive index. The log is input too: hashes named in earlier
 * failure entries are read back from it. A retry shares the locks and the pass but returns its
 * error to the caller.
 */
#include "pkg/infra/services/backup/backup_cloud_sync.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <semaphore>
#include <set>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/registry.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/task.h"
#include "pkg/base/time.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/domain/errkind/errkind.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/cloud/retry.h"
#include "pkg/infra/cloudstore/cached_cloud_blob_store.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/logutil/logutil.h"
#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/services/backup/backup_service.h"
#include "pkg/infra/services/repository/remote_backend.h"
#include "pkg/infra/services/source/source_registry_meta.h"
#include "pkg/platform/host.h"

namespace tarnel::services {

namespace {

using Steady = std::chrono::steady_clock;

// The older remote forms that a registry is never read from as a folder.
bool isStoreScheme(const std::string& p) { return repository::IsRemotePath(p) && !repository::IsPeerPath(p); }

// A manifest without a cloud id goes by its source id in decimal: SourceID 7 with an empty CloudID
// gives "7".
std::string manifestCloudIDOf(const ombrel::simple::Manifest& m) {
  return m.CloudID.empty() ? std::to_string(m.SourceID) : m.CloudID;
}

// Merging into a set keeps a hash that several manifests share as a single entry.
void addManifestHashes(const ombrel::simple::Manifest& m, std::set<std::string>& into) {
  into.merge(cloudstore::ManifestBlobHashes(m));
}

// The time is in UTC and cut to whole seconds. The JSON is joined by hand, which works because an
// RFC 3339 time holds no character that JSON would need escaped.
std::string configJSONNow() {
  const std::string now = base::Now().UTC().Truncate(std::chrono::seconds(1)).FormatRFC3339();
  return R"({"version":1,"format":"ombrel","created_at":")" + now + R"("})";
}

}  // namespace

// Reads one value back out of a "key=value, key=value" log message, or "" when the key is absent.
// A value ends at a comma followed by a space, so a list joined by bare commas stays whole: from
// "failed_hashes=a1,b2, error=x" the key failed_hashes gives "a1,b2". The messages that
// recordOutcome writes must keep this form.
std::string extractLogValue(const std::string& message, const std::string& key) {
  const std::string needle = key + "=";
  const size_t at = message.find(needle);
  if (at == std::string::npos) return "";
  const size_t from = at + needle.size();
  const size_t end = message.find(", ", from);
  return message.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// Uploads run at once per backend type. A type not named here gives 0, which SyncToRemoteRepo
// hands on unchanged as MaxWorkers.
int CloudSyncPass::maxWorkersFor(const std::string& type) {
  if (type == "peer") return 4;
  if (type == "dropbox") return 3;
  if (type == "onedrive") return 5;
  if (type == "googledrive") return 2;
  return 0;
}

CloudSyncPass::CloudSyncPass(CloudSyncPassDeps deps) : d(std::move(deps)) {}

// The name is part of the data, not just for display: recordOutcome writes it into log messages as
// cloud=, and failedHashes compares it with the name computed at reading time. Both sides must go
// through this method, or earlier failures are no longer matched to their repository.
std::string CloudSyncPass::cloudDisplayName(const std::string& repoPath) {
  const auto parsed = repository::ParseCloudPath(repoPath);
  if (parsed.BackendID > 0 && d.CloudBackendRepo) {
    auto b = d.CloudBackendRepo->GetByID(base::Context::Background(), parsed.BackendID);
    if (b.ok() && b->has_value()) return base::Format("%s (%s)", (*b)->Name, (*b)->Type);
  }
  // Without a backend record the last path component serves as the name: "x/y/repo" gives "repo",
  // and a path without a slash is used whole.
  const size_t slash = repoPath.rfind('/');
  return slash == std::string::npos ? repoPath : repoPath.substr(slash + 1);
}

// Collects the hashes that recent failure entries of this source and repository name, in order of
// first appearance and without repeats. A null onlyAmong means no filter, while an empty list
// would let nothing through. With no log service or a failed query the answer is empty, so callers
// carry on as if nothing had failed.
std::vector<std::string> CloudSyncPass::failedHashes(const base::Context& ctx, int64_t sourceID,
                                                     const std::string& repoPath,
                                                     const std::vector<std::string>* onlyAmong) {
  std::vector<std::string> out;
  if (!d.LogService) return out;
  config::ListLogOptions o;
  o.SourceID = sourceID;
  // The limit applies before the message key and the cloud name are checked, so error entries of
  // the source's other repositories use up places among the 20.
  o.Limit = 20;
  o.Level = "error";
  o.Stage = "cloud_sync";
  auto page = d.LogService->List(ctx, o);
  if (!page.ok()) return out;
  const std::string name = cloudDisplayName(repoPath);
  const std::set<std::string> among =
      onlyAmong ? std::set<std::string>(onlyAmong->begin(), onlyAmong->end()) : std::set<std::string>();
  std::set<std::string> taken;
  for (const auto& e : page->Items) {
    // Entries written under other keys, such as cloud_sync.aborted, carry no hash list and are
    // passed over.
    if (e.MessageKey != "cloud_sync.failed" || extractLogValue(e.Message, "cloud") != name) continue;
    const std::string list = extractLogValue(e.Message, "failed_hashes");
    // For "a1,b2" the first turn takes "a1" and sets from to 3, the second takes "b2" and sets it
    // to 6, past the size of 5, which ends the loop. An empty list makes one turn, whose blank
    // item is dropped below.
    for (size_t from = 0; from <= list.size();) {
      size_t comma = list.find(',', from);
      if (comma == std::string::npos) comma = list.size();
      std::string h(base::TrimSpace(std::string_view(list).substr(from, comma - from)));
      from = comma + 1;
      if (h.empty() || taken.count(h) || (onlyAmong && !among.count(h))) continue;
      taken.insert(h);
      out.push_back(h);
    }
  }
  return out;
}

// Unfiltered form, used before the blob step to decide what to drop from the cached index.
std::vector<std::string> CloudSyncPass::queryPreviouslyFailedHashes(const base::Context& ctx, int64_t sourceID,
                                                                    const std::string& repoPath) {
  return failedHashes(ctx, sourceID, repoPath, nullptr);
}

// Names the hashes that this upload sent and that an earlier failure entry listed; recordOutcome
// adds them to the completion message. With nothing uploaded the filter would reject everything,
// so the log query is spared.
std::vector<std::string> CloudSyncPass::computeRecoveredHashes(const base::Context& ctx, int64_t sourceID,
                                                               const std::string& repoPath,
                                                               const std::vector<std::string>& uploaded) {
  if (uploaded.empty()) return {};
  return failedHashes(ctx, sourceID, repoPath, &uploaded);
}

// Reads config.json first and leaves a non-empty one as it is, which keeps its created_at. An
// empty object and a failed read both lead to a write. A failed write is logged and the sync goes
// on.
void CloudSyncPass::ensureCloudConfigJSON(const base::Context& ctx, cloud::Backend& backend, int64_t sourceID,
                                          const std::string& repoPath) {
  // One limit of 60 seconds covers the read and the write together.
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(60));
  const std::string key = ombrel::simple::ConfigKey();
  auto got = backend.Get(c, key);
  if (got.ok() && !got->empty()) {
    cancel();
    return;
  }
  const std::string body = configJSONNow();
  auto st = backend.Put(c, key, base::AsBytes(body));
  cancel();
  if (!st.ok()) {
    base::Log().Warn("OMBREL cloud repo config.json upload failed",
                     {{"source_id", sourceID}, {"repo", repoPath}, {"error", st.error()}});
    return;
  }
  base::Log().Info("OMBREL cloud repo config.json uploaded", {{"source_id", sourceID}, {"repo", repoPath}});
}

// Writes the source's registry beside the uploaded manifest. It starts from the first registry
// that loads from the source's own repositories, so that fields not set below, such as CreatedAt,
// carry over, and then overwrites the rest from the manifest and the source. A failed upload is
// logged and does not fail the pass.
void CloudSyncPass::uploadSourceRegistry(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                         const ombrel::simple::Manifest& manifest, const std::string& manifestCloudID,
                                         const std::string& repoPath, const source::Source& src) {
  const std::string host = d.Hostname ? d.Hostname() : platform::Hostname();
  std::vector<std::string> paths;
  if (d.SourceRepo) {
    auto got = d.SourceRepo->GetRepoPaths(ctx, src.ID);
    if (got.ok()) paths = *got;
  }
  std::optional<ombrel::simple::SourceRegistry> reg;
  for (const auto& p : paths) {
    // A peer path is not caught by this test and is tried like a folder; if nothing loads there,
    // the next path gets its turn.
    if (isStoreScheme(p)) continue;
    auto loaded = ombrel::simple::LoadSourceRegistry(ombrel::simple::MetaDir(p), manifestCloudID);
    if (loaded.ok()) {
      reg = std::move(*loaded);
      break;
    }
  }
  // No registry could be loaded: a new one begins with this snapshot's time as its creation time.
  if (!reg) {
    reg.emplace();
    reg->CloudID = manifestCloudID;
    reg->CreatedAt = manifest.Timestamp;
  }
  reg->Name = manifest.SourceName;
  reg->Path = manifest.SourcePath;
  reg->DeviceID = manifest.DeviceID;
  reg->Hostname = host;
  reg->OS = "linux";
  reg->LastSnapshot = manifest.Timestamp;
  reg->SnapshotCount += 1;
  PopulateSourceRegistryMetadata(ctx, *reg, manifest.SourceID, d.PinRepo.get(), d.NoteRepo.get());
  reg->Settings = registrySettings(src);
  if (auto st = store.UploadSourceRegistry(ctx, std::move(*reg)); !st.ok()) {
    base::Log().Warn("OMBREL cloud source registry upload failed",
                     {{"cloud_id", manifestCloudID}, {"repo", repoPath}, {"error", st.error()}});
  }
}

// Uploads the set of blob hashes that the source's snapshots still reference, joined from this
// manifest and the manifests of the local repositories. An incomplete set is worse than an old
// one, since hashes missing from it look unreferenced; so whenever a list cannot be read in full,
// nothing is uploaded and the previous file stays.
void CloudSyncPass::uploadPerSourceAliveAfterBackup(const base::Context& ctx, cloudstore::CloudBlobStore& store,
                                                    const ombrel::simple::Manifest& manifest,
                                                    const std::string& manifestCloudID) {
  // Starting from this manifest keeps its hashes in the set even when no local repository lists
  // it.
  std::set<std::string> alive = cloudstore::ManifestBlobHashes(manifest);
  const int64_t sid = manifest.SourceID;
  if (!d.SourceRepo) return;
  auto found = d.SourceRepo->GetByID(ctx, sid);
  if (!found.ok()) {
    base::Log().Warn("OMBREL cloud source alive upload skipped: source lookup failed",
                     {{"source_id", sid}, {"cloud_id", manifestCloudID}, {"error", found.error()}});
    return;
  }
  if (!found->has_value()) {
    base::Log().Warn("OMBREL cloud source alive upload skipped: source not found",
                     {{"source_id", sid}, {"cloud_id", manifestCloudID}});
    return;
  }
  const source::Source& src = **found;
  // The paths in the source record stand in when the separate query for them fails.
  std::vector<std::string> paths = src.RepoPaths;
  if (auto listed = d.SourceRepo->GetRepoPaths(ctx, sid); listed.ok()) paths = *listed;
  std::vector<std::string> locals;
  for (const auto& p : paths) {
    if (!repository::IsRemotePath(p) && ombrel::simple::IsQZRepo(p)) locals.push_back(p);
  }
  // A source without a local repository may still have one under the data folder, named by its id:
  // source 7 looks in local-repos/7.
  if (locals.empty() && !d.DataDir.empty()) {
    const std::string cache = d.DataDir + "/local-repos/" + std::to_string(sid);
    if (ombrel::simple::IsQZRepo(cache)) locals.push_back(cache);
  }
  // Local manifests are looked up under the engine's id for the source, while the remote file is
  // stored under manifestCloudID; the two come from different places and must not be swapped.
  const std::string resolved = engineCloudID(src, d.DeviceID);
  std::vector<std::string> names;  // the manifest objects the file covers
  for (const auto& p : locals) {
    auto listed = ombrel::simple::ListManifests(ombrel::simple::MetaDir(p), resolved);
    if (!listed.ok()) {
      base::Log().Warn("OMBREL cloud source alive upload skipped: local manifest list failed",
                       {{"source_id", sid}, {"cloud_id", manifestCloudID}, {"repo", p}, {"error", listed.error()}});
      return;
    }
    // A manifest that did not load would have its hashes left out, so one failure in one
    // repository stops the upload, even if all the others loaded.
    if (!listed->failures.empty()) {
      std::string sample;
      // At most three failures are quoted, which bounds the size of the log line; failed_manifests
      // gives the full number.
      for (size_t i = 0; i < listed->failures.size() && i < 3; ++i) sample += (i ? "; " : "") + listed->failures[i];
      base::Log().Error("OMBREL cloud source alive upload skipped: manifest load errors would truncate the alive index",
                        {{"source_id", sid},
                         {"cloud_id", manifestCloudID},
                         {"repo", p},
                         {"failed_manifests", static_cast<int64_t>(listed->failures.size())},
                         {"loaded", static_cast<int64_t>(listed->manifests.size())},
                         {"sample", sample}});
      return;
    }
    // Hashes and names are added together, so a name stands in the file only if that manifest's
    // hashes are in the set.
    for (const auto& m : listed->manifests) {
      addManifestHashes(*m, alive);
      names.push_back(cloudstore::manifestObjectName(*m));
    }
  }
  if (locals.empty()) {
    // Built on the previous file: it names no manifests, so a reader
    // trusts it for none.
    auto existing = store.GetSourceAlive(ctx, manifestCloudID);
    // Going on without the previous file would drop the hashes that only it holds.
    if (!existing.ok()) {
      base::Log().Warn("OMBREL cloud source alive upload skipped: read existing alive failed",
                       {{"source_id", sid}, {"cloud_id", manifestCloudID}, {"error", existing.error()}});
      return;
    }
    // The union with the previous file only adds hashes; with no previous file, this manifest's
    // hashes go up alone.
    if (*existing) alive.insert((*existing)->begin(), (*existing)->end());
    store.UploadSourceAlive(ctx, manifestCloudID, alive);
    return;
  }
  store.UploadSourceAlive(ctx, manifestCloudID, alive, names);
}

// Runs one upload attempt from start to end. The callers hold the repository's lock and the
// backend's operation lock around it; it takes neither itself. The result member stays unset until
// the blob step has run, and recordOutcome uses that to tell an early failure from one in the
// blobs. Exits before the store exists must release the lease and close the backend by hand; later
// ones leave that to the two guards below.
CloudSyncPassResult CloudSyncPass::SyncToRemoteRepo(const base::Context& ctx, const source::Source& src,
                                                    const ombrel::simple::Manifest& manifest,
                                                    const std::string& localRepo, const std::string& repoPath,
                                                    const base::SecretBytes& localKey, const std::string& sessionID) {
  const auto start = Steady::now();
  auto step = [&](const char* name) {
    base::Log().Info(std::string("OMBREL cloud sync step: ") + name,
                     {{"source_id", src.ID}, {"repo", repoPath}, {"session_id", sessionID}});
  };
  CloudSyncPassResult out;

  step("create backend");
  auto opened = createRemoteBackend(ctx, d.PeerRepo, d.CloudBackendRepo, d.BackendFactory, d.DataDir, repoPath);
  if (!opened.ok()) {
    // A peer repository opens through a transport this server does not
    // carry: like a backend without a record, no retry can mend that.
    base::Error cause = opened.error();
    // The new kind makes recordOutcome take its backend-not-found branch, which queues no retry.
    // The message is kept, and an error that already has the kind is not wrapped again.
    if (repository::ParsePeerRepoPath(repoPath).ok && !base::Is(cause, cloud::ErrBackendNotFound)) {
      cause = base::Error::OfKind(cloud::ErrBackendNotFound, cause.message());
    }
    out.err = base::Errorf("create cloud backend: %w", cause);
    return out;
  }
  std::shared_ptr<cloud::Backend> backend = *opened;

  // The remote key comes before any write: an encrypted local repository
  // without a key for the remote one gets nothing uploaded at all, not even
  // config.json (its blobs would go up decrypted).
  base::SecretBytes remoteKey;
  // With no key store, or no key stored for this path, remoteKey stays empty, which the check
  // below relies on.
  if (d.KeyStore && d.KeyStore->HasKey(ctx, repoPath)) {
    auto k = d.KeyStore->LoadKey(ctx, repoPath);
    if (!k.ok()) {
      (void)backend->Close();
      out.err = base::Errorf("load cloud repo key: %w", k.error());
      return out;
    }
    remoteKey = std::move(*k);
  }
  // Just this combination is refused: a local repository without a key passes, whether or not the
  // remote one has a key.
  if (!localKey.empty() && remoteKey.empty()) {
    (void)backend->Close();
    base::Log().Warn("OMBREL cloud sync refused before any upload: no key stored for the remote repository",
                     {{"source_id", src.ID}, {"repo", repoPath}, {"session_id", sessionID}});
    out.err = base::Errorf("sync to cloud: %w", base::Error(cloudstore::ErrCloudSyncPlaintextRefused));
    return out;
  }

  step("ensure config.json");
  ensureCloudConfigJSON(ctx, *backend, src.ID, repoPath);

  // Backends that do not implement this interface skip the step. A failure is not fatal, as the
  // directories can be made while blobs are uploaded.
  if (auto* ensurer = dynamic_cast<cloud::BlobDirEnsurer*>(backend.get())) {
    step("ensure blob dirs (onedrive)");
    if (auto st = ensurer->EnsureBlobDirs(ctx); !st.ok()) {
      base::Log().Warn("OMBREL cloud sync ensure blob dirs failed, will create on demand",
                       {{"source_id", src.ID}, {"repo", repoPath}, {"error", st.error()}});
    }
  }

  // On a cloud backend the upload keeps a lease beside the repository, so
  // that a collection on another computer spares what it is about to
  // reference; written before the collections' leases are read, and it
  // waits while a collection of another holder runs.
  std::unique_ptr<maintenance::RenewedLease> lease;
  // Other kinds of remote path have no positive backend id; they take no lease, and the pointer
  // stays null.
  if (repository::ParseCloudPath(repoPath).BackendID > 0) {
    step("take cloud_sync lease");
    maintenance::LeaseCheck check;
    check.files = maintenance::NewBackendLeaseFiles(backend);
    check.repoPath = repoPath;
    // The host name comes from the same source as in the registry, so an injected Hostname applies
    // to both.
    check.self = maintenance::SelfLeaseIdentity(d.DeviceID, d.Hostname ? d.Hostname() : platform::Hostname());
    check.clock = base::SystemClock();
    auto took = maintenance::RenewedLease::Take(ctx, check.files, check.self, "cloud_sync", check.clock);
    // Without its lease the upload is invisible to the collections of other
    // computers, which could free what it is about to reference: nothing is
    // uploaded, whatever the cause (a revoked authorisation included).
    if (!took.ok()) {
      (void)backend->Close();
      out.err = took.error();
      return out;
    }
    lease = std::move(*took);
    check.ownName = lease->name();
    // On failure the lease goes first and the backend second, because the lease's files are
    // reached through that backend.
    if (auto st = maintenance::WaitWhileLive(ctx, check, "cloud_gc"); !st.ok()) {
      (void)lease->Release();
      (void)backend->Close();
      out.err = base::Errorf("wait for cloud collection: %w", st.error());
      return out;
    }
  }

  step("create cloud store");
  // This store, wrapped with a cache, carries the blobs. The manifest, registry and alive index go
  // through a second, uncached store on the same backend further down.
  auto inner = std::make_unique<cloudstore::CloudBlobStore>(backend, "");
  inner->SetSourceID(src.ID);
  cloudstore::CachedCloudBlobStore store(std::move(inner), cloud::RepoCacheDir(d.DataDir, repoPath), repoPath);
  store.SetSourceID(src.ID);
  store.SetSessionID(sessionID);
  store.SetUploadLimiter(d.UploadLimiter);
  // Runs on each exit from here on: first it cleans the blob cache, then it closes the store. It
  // holds references to the store and the path, so both must outlive it, which the order of
  // declaration ensures. Failures here are logged, as a destructor has no way to return them.
  struct Cleanup {
    cloudstore::CachedCloudBlobStore& s;
    int64_t sid;
    const std::string& repo;
    // Set by the peer branch at the end, which closes the store itself to see the error; it keeps
    // the store from being closed twice.
    bool closed = false;
    ~Cleanup() {
      if (auto st = s.CleanupBlobCache(); !st.ok()) {
        base::Log().Warn("OMBREL cloud blob cache cleanup failed",
                         {{"source_id", sid}, {"repo", repo}, {"error", st.error()}});
      }
      if (closed) return;
      if (auto st = s.Close(); !st.ok()) {
        base::Log().Warn("OMBREL cloud store close failed",
                         {{"source_id", sid}, {"repo", repo}, {"error", st.error()}});
      }
    }
  } cleanup{store, src.ID, repoPath};
  // Released before the store closes the backend.
  struct LeaseReleaser {
    // A reference to the pointer, which is null when no lease was taken. Locals are destroyed in
    // reverse order, so this guard must stay declared after cleanup; placed before it, the release
    // would come when the backend is already closed.
    std::unique_ptr<maintenance::RenewedLease>& l;
    ~LeaseReleaser() {
      if (l) (void)l->Release();
    }
  } leaseReleaser{lease};

  // The background context keeps this lookup from being cut short by the attempt's own limit.
  const auto failed = queryPreviouslyFailedHashes(base::Context::Background(), src.ID, repoPath);
  // The index has to be loaded before entries can be taken out of it. If it does not load, the
  // eviction is skipped and the sync goes on.
  if (!failed.empty() && store.LoadIndex().ok()) {
    store.EvictFromIndex(failed);
    base::Log().Info("OMBREL cloud sync evicted previously failed hashes from cache",
                     {{"source_id", src.ID},
                      {"repo", repoPath},
                      {"count", static_cast<int64_t>(failed.size())},
                      {"session_id", sessionID}});
  }

  // Two empty keys do not count as the same key: the flag is set when both repositories have a key
  // and the keys are equal.
  const bool sameKey = !localKey.empty() && !remoteKey.empty() && localKey == remoteKey;
  const std::string resolved = engineCloudID(src, d.DeviceID);

  // Blobs of older snapshots that never reached the remote repository travel
  // with this one: the other manifests of the first local repository.
  std::set<std::string> extra;
  // Tells a list that was read and gave no further hashes from no list at all; ExtraHashes is set
  // in the first case alone.
  bool haveExtra = false;
  // Goes on to the next local repository when one cannot be listed and stops after the first that
  // can. Manifests that fail to load cost a warning here, not the pass: the current snapshot's
  // blobs do not depend on them, unlike the alive index.
  for (const auto& p : src.RepoPaths) {
    if (repository::IsRemotePath(p) || !ombrel::simple::IsQZRepo(p)) continue;
    auto listed = ombrel::simple::ListManifests(ombrel::simple::MetaDir(p), resolved);
    if (!listed.ok()) continue;
    if (!listed->failures.empty()) {
      base::Log().Warn("OMBREL cloud sync: manifest load errors while collecting extra hashes from older snapshots",
                       {{"source_id", src.ID},
                        {"cloud_id", resolved},
                        {"repo", p},
                        {"failed_manifests", static_cast<int64_t>(listed->failures.size())},
                        {"loaded", static_cast<int64_t>(listed->manifests.size())}});
    }
    for (const auto& m : listed->manifests) {
      // The current snapshot is left out by its timestamp, since the manifest passed to the blob
      // step brings its hashes already. Blobs it shares with older snapshots can still appear in
      // both.
      if (m->Timestamp != manifest.Timestamp) addManifestHashes(*m, extra);
    }
    haveExtra = true;
    break;
  }

  cloudstore::CloudSyncConfig cfg;
  cfg.SourceID = src.ID;
  cfg.CloudID = src.CloudID;
  cfg.SourceName = src.Name;
  cfg.LocalRepoPath = localRepo;
  cfg.LocalKey = localKey;
  cfg.CloudKey = remoteKey;
  cfg.SameKey = sameKey;
  cfg.SessionID = sessionID;
  if (haveExtra) cfg.ExtraHashes = std::move(extra);
  // The type is taken from the opened backend rather than from the path, and it decides the number
  // of workers.
  const std::string backendType = backend->Type();
  cfg.MaxWorkers = maxWorkersFor(backendType);

  base::Log().Info(
      "OMBREL cloud sync step: sync blobs",
      {{"source_id", src.ID}, {"repo", repoPath}, {"session_id", sessionID}, {"backend_type", backendType}});
  auto blobs = cloudstore::SyncOMBRELToCloud(ctx, manifest, store, std::move(cfg));
  // Stored before the error is looked at, so that a failed pass also hands its failure counts and
  // hashes to recordOutcome.
  out.result = blobs.result;
  if (!blobs.err.ok()) {
    // No manifest over blobs that may be missing: without an error every
    // hash of the set is present remotely, with one that is not known.
    if (blobs.result.Failed > 0) {
      base::Log().Warn(
          "OMBREL cloud sync had blob failures, skipping manifest upload",
          {{"source_id", src.ID}, {"repo", repoPath}, {"failed", blobs.result.Failed}, {"error", blobs.err.error()}});
    } else {
      base::Log().Warn("OMBREL cloud sync had errors (no blob failures), skipping manifest upload",
                       {{"source_id", src.ID}, {"repo", repoPath}, {"error", blobs.err.error()}});
    }
    out.err = base::Errorf("sync to cloud: %w", blobs.err.error());
    return out;
  }

  // The save works on a copy, so the caller's manifest stays unchanged. The folder is the one
  // where RetryCloudSync looks for a manifest first, and the saved file is what gets uploaded
  // below.
  ombrel::simple::Manifest copy = manifest;
  auto saved = ombrel::simple::SaveManifestWithKey(repository::CloudManifestCopyDir(d.DataDir, registryCloudID(src)),
                                                   copy, remoteKey.view());
  // Without the saved file there is nothing to upload, so the pass ends here although its blobs
  // are already remote.
  if (!saved.ok()) {
    base::Log().Error("OMBREL cloud manifest save failed, skipping upload",
                      {{"source_id", src.ID}, {"repo", repoPath}, {"error", saved.error()}});
    out.err = base::Errorf("cloud manifest save: %w", saved.error());
    return out;
  }

  step("upload manifest");
  // The remote name follows the id in the manifest, with the source id as fallback; the local copy
  // above is filed under the id from the source record.
  const std::string manifestCloudID = manifestCloudIDOf(manifest);
  // Closing is left to the cached store, which shares this backend; this one is just used for
  // uploads.
  cloudstore::CloudBlobStore plain(backend, "");
  plain.SetSourceID(src.ID);
  plain.SetUploadLimiter(d.UploadLimiter);
  // The upload takes the time in Unix seconds. A timestamp that does not parse fails the pass
  // instead of putting the manifest under a made-up time.
  auto when = base::ParseRFC3339(manifest.Timestamp);
  base::Status up = when.ok()
                        ? plain.UploadManifestFile(ctx, manifestCloudID, when->Unix(), manifest.DeviceID, *saved)
                        : base::Status(base::Errorf("manifest timestamp %q: %w", manifest.Timestamp, when.error()));
  if (!up.ok()) {
    base::Log().Error("OMBREL cloud manifest upload failed",
                      {{"cloud_id", manifestCloudID}, {"repo", repoPath}, {"error", up.error()}});
    out.err = base::Errorf("cloud manifest upload failed: %w", up.error());
    return out;
  }

  step("upload source registry");
  // From here the snapshot's manifest is remote. The registry and the alive index only log their
  // failures, so they cannot turn the pass into a failed one.
  uploadSourceRegistry(ctx, plain, manifest, manifestCloudID, repoPath, src);
  step("upload per-source alive");
  uploadPerSourceAliveAfterBackup(ctx, plain, manifest, manifestCloudID);
  // A peer commits its upload session when the store closes: a refused
  // commit means the peer did not take the upload, so the pass fails (a
  // retry is cheap: blobs and manifests it holds already are accepted again).
  if (repository::IsPeerPath(repoPath)) {
    // Set before the call, so that a Close that fails is not followed by a second one from the
    // guard.
    cleanup.closed = true;
    if (auto st = store.Close(); !st.ok()) {
      base::Log().Error("OMBREL peer store close failed",
                        {{"source_id", src.ID}, {"repo", repoPath}, {"error", st.error()}});
      out.err = base::Errorf("close peer store: %w", st.error());
      return out;
    }
  }

  base::Log().Info("OMBREL cloud sync step: all done",
                   {{"source_id", src.ID},
                    {"repo", repoPath},
                    {"session_id", sessionID},
                    {"total_duration", std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start)}});
  return out;
}

// --- Upload of finished backups ---

namespace {

// Built once on first use and then shared; it adds the component field to the messages of the
// upload part.
const base::Logger& uploadLog() {
  static const base::Logger l = base::Log().With({{"component", "backup"}});
  return l;
}

// The separator is a bare comma on purpose: extractLogValue ends a value at a comma with a space,
// and failedHashes splits at commas. {"a1", "b2"} gives "a1,b2", and an empty list gives "".
std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

// The pending sync a paused repository's upload leaves, for the retry
// after the resume.
constexpr const char* kPausedUploadText = "uploads to this repository are paused";

// Microseconds since the Unix epoch, so "1970-01-01T00:00:01Z" gives 1000000. A timestamp that
// does not parse gives 0, which the target updates below take as no time and skip.
int64_t snapshotTimeOf(const std::string& timestamp) {
  auto t = base::ParseRFC3339(timestamp);
  return t.ok() ? t->UnixMicro() : 0;
}

// Recognises the error by a part of the text that waitLockSync writes, so the two strings must
// change together. A lock timeout has another text and is not retried.
bool isRetryableSyncError(const base::Status& err) {
  return !err.ok() && contains(err.message(), "cancelled while waiting for lock");
}
// Only a backend that is missing for good: a server that is down for a
// moment, a refused connection or a passing DNS failure is retried.
bool isBackendNotFound(const base::Status& err) { return base::Is(err, cloud::ErrBackendNotFound); }

// A lock that any task may release: the acquiring task takes it on the
// waiter's behalf, and the waiter (or the clean-up of an abandoned wait)
// gives it back from another task.
struct CloudUploader::SyncLock {
  // The count starts at 1, which means free. A std::mutex must be unlocked by the thread that
  // locked it; a semaphore has no such rule.
  std::binary_semaphore sem{1};
};

// pass is built from d.Pass after deps has moved into d, so d has to be declared before pass in
// the class. The background context in the initialiser is a placeholder, replaced below by one
// that Close can cancel.
CloudUploader::CloudUploader(CloudUploaderDeps deps)
    : d(std::move(deps)), pass(d.Pass), serviceCtx(base::Context::Background()) {
  if (!d.Clock) d.Clock = base::SystemClock();
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  serviceCtx = c;
  cancelService = cancel;
}

CloudUploader::~CloudUploader() { Close(); }

// Ends the waits and attempts that hang on serviceCtx: the stagger delay, the pause between
// retries and running uploads. It waits for none of them, and their tasks use this object, so
// Upload calls must have returned before it is destroyed. RetryCloudSync follows its caller's
// context and is not stopped here.
void CloudUploader::Close() { cancelService(); }

// One lock per repository path, made on first use. The global mutex guards just the map and is
// free again before anyone waits. The shared pointer lets a task that is still waiting keep the
// lock alive by itself.
std::shared_ptr<CloudUploader::SyncLock> CloudUploader::getSyncMutex(const std::string& repoPath) {
  std::lock_guard l(syncMuGlobal);
  auto& m = syncMu[repoPath];
  if (!m) m = std::make_shared<SyncLock>();
  return m;
}

// A time limit measured by the injected clock: a task sleeps on the child context and cancels it
// when the sleep runs its full length. The caller should call the returned cancel when done, which
// also ends the sleeping task; otherwise that task stays until the limit.
std::pair<base::Context, base::CancelFunc> CloudUploader::clockTimeout(const base::Context& parent,
                                                                       base::Duration limit) {
  auto [c, cancel] = base::WithCancel(parent);
  base::Go(c, [clock = d.Clock, cancel = cancel, limit](const base::Context& timer) {
    if (clock->Sleep(timer, limit)) cancel();
  });
  return {c, cancel};
}

// Waits for the repository's lock until the wait context ends; ctx then decides which error comes
// back. Upload attempts pass one context for both, so a cut-off wait reads as cancelled and is
// retried. RetryCloudSync passes its caller's context and a bounded one, so reaching the limit
// reads as a lock timeout. The returned function may be called more than once.
base::Result<retention::ReleaseFunc> CloudUploader::waitLockSync(const base::Context& ctx, const base::Context& wait,
                                                                 const std::string& repoPath) {
  auto lock = getSyncMutex(repoPath);
  // No value is ever sent on this channel; closing it is the signal that the lock is taken.
  auto got = std::make_shared<base::Channel<int>>(1);
  // Acquiring blocks and cannot be interrupted, so it runs in a task of its own. The background
  // context keeps it independent of the waiter's context.
  base::Go(base::Context::Background(), [lock, got](const base::Context&) {
    lock->sem.acquire();
    got->Close();
  });
  (void)got->Receive(wait);
  // The channel's state decides, not the outcome of the receive: a lock that arrives just as the
  // wait ends still counts as taken.
  const bool taken = got->Closed();
  if (taken) {
    // The flag is shared between copies of the function, so the semaphore is released once however
    // many copies are called. A second release would let two holders in.
    return retention::ReleaseFunc(
        [lock, once = std::make_shared<std::once_flag>()] { std::call_once(*once, [&] { lock->sem.release(); }); });
  }
  // Abandoned: the lock is given back as soon as the acquiring task has it.
  base::Go(base::Context::Background(), [lock, got, repoPath](const base::Context&) {
    // After two hours without the lock this logs and goes on waiting. The release must come after
    // the acquiring task has the lock; given back earlier, it would admit a second holder beside
    // the current one.
    if (!got->ReceiveFor(std::chrono::hours(2)) && !got->Closed()) {
      uploadLog().Error("OMBREL cloud sync lock cleanup timed out, mutex may leak", {{"repo", repoPath}});
      (void)got->Receive();
    }
    lock->sem.release();
  });
  if (ctx.Done()) return base::Errorf("cloud sync cancelled while waiting for lock: %s", repoPath);
  return base::Errorf("cloud sync lock timeout for %s (another sync may be stuck)", repoPath);
}

// The lock is named after the backend, not the repository: two repositories on backend 3 both use
// "cloud:3" and so wait for each other. Paths without a backend id get a function that does
// nothing, so callers can release without a special case.
base::Result<retention::ReleaseFunc> CloudUploader::lockBackend(const base::Context& ctx, const std::string& repoPath) {
  const auto parsed = repository::ParseCloudPath(repoPath);
  if (parsed.BackendID <= 0) return retention::ReleaseFunc([] {});  // peer and older forms: no backend lock
  if (!d.RepoOpLocks) return base::Errorf("acquire cloud operation lock: %w", base::Error("no operation locks"));
  auto release = d.RepoOpLocks->AcquireRepoOpLockWait(ctx, base::Format("cloud:%d", parsed.BackendID), "cloud_sync");
  if (!release.ok()) return base::Errorf("acquire cloud operation lock: %w", release.error());
  return *release;
}

// Takes the repository's lock first and the backend's second, and gives them back in reverse.
// RetryCloudSync uses the same order; opposite orders could leave two uploads waiting for each
// other.
CloudSyncPassResult CloudUploader::syncOMBRELToCloudRepo(const base::Context& ctx, const source::Source& src,
                                                         const ombrel::simple::Manifest& manifest,
                                                         const std::string& localRepo, const std::string& repoPath,
                                                         const base::SecretBytes& localKey,
                                                         const std::string& sessionID) {
  CloudSyncPassResult out;
  // The attempt's own limit bounds the wait: an attempt cut off there ends
  // as cancelled, which the caller retries.
  auto mu = waitLockSync(ctx, ctx, repoPath);
  if (!mu.ok()) {
    out.err = mu.error();
    return out;
  }
  auto op = lockBackend(ctx, repoPath);
  if (!op.ok()) {
    (*mu)();
    out.err = op.error();
    return out;
  }
  out = pass.SyncToRemoteRepo(ctx, src, manifest, localRepo, repoPath, localKey, sessionID);
  (*op)();
  (*mu)();
  return out;
}

// Repeats an attempt only when it was cut off while waiting for the lock; other errors go straight
// back to recordOutcome. After the first attempt come at most kMaxRetries more, and each has a
// fresh time limit that covers the lock waits as well as the upload.
CloudSyncPassResult CloudUploader::syncOMBRELToCloudRepoWithRetry(
    const source::Source& src, const ombrel::simple::Manifest& manifest, const std::string& localRepo,
    const std::string& repoPath, const base::SecretBytes& localKey, const std::string& sessionID) {
  for (int n = 0;;) {
    auto [attempt, end] = clockTimeout(serviceCtx, kAttemptLimit);
    CloudSyncPassResult out = syncOMBRELToCloudRepo(attempt, src, manifest, localRepo, repoPath, localKey, sessionID);
    // Stops the attempt's timer task, which would otherwise sleep on until the limit.
    end();
    if (out.err.ok() || !isRetryableSyncError(out.err) || n >= kMaxRetries) return out;
    // At shutdown the lock wait is cancelled too and its error looks retryable; this check keeps
    // it from starting another round.
    if (serviceCtx.Done()) {
      out.err = base::Errorf("cloud sync cancelled (service shutting down): %w", out.err.error());
      return out;
    }
    ++n;
    uploadLog().Warn("OMBREL cloud sync retryable error, retrying", {{"source_id", src.ID},
                                                                     {"cloud_repo", repoPath},
                                                                     {"attempt", n},
                                                                     {"max_retries", kMaxRetries},
                                                                     {"session_id", sessionID}});
    // The pause grows by two seconds per retry: 2 s after the first failure, 4 s after the second.
    if (!d.Clock->Sleep(serviceCtx, std::chrono::seconds(2 * n))) {
      // The fresh result carries no blob counts, just the context's error; recordOutcome then sees
      // the shutdown and queues a pending sync.
      CloudSyncPassResult cancelled;
      cancelled.err = serviceCtx.Err();
      return cancelled;
    }
  }
}

// Blocks until the upload of the job has ended. If TargetsRecorded is set, its closing starts the
// upload; a null channel means there is nothing to wait for. When shutdown comes first the method
// returns without touching any status or queuing a retry.
void CloudUploader::Upload(const RemoteUploadJob& job) {
  if (job.TargetsRecorded) {
    (void)job.TargetsRecorded->Receive(serviceCtx);
    if (!job.TargetsRecorded->Closed()) {
      uploadLog().Warn("OMBREL async cloud sync not started: service shutting down",
                       {{"source_id", job.Source.ID}, {"session_id", job.SessionID}});
      return;
    }
  }
  // A job without a manifest has no snapshot to upload and ends quietly.
  if (!job.PrimaryManifest) return;
  UploadAll(job.Source, *job.PrimaryManifest, job.PrimaryLocalRepo, job.SessionID, job.PrimaryLocalKey,
            job.RemoteRepos);
}

// Starts one task per remote repository and waits for all of them. The tasks hold references to
// the arguments, which the wait keeps valid, so it must not be removed or moved. One repository's
// failure does not stop the others.
void CloudUploader::UploadAll(const source::Source& src, const ombrel::simple::Manifest& manifest,
                              const std::string& localRepo, const std::string& sessionID,
                              const base::SecretBytes& localKey, const std::vector<std::string>& remoteRepos) {
  uploadLog().Info("OMBREL async cloud sync entry", {{"source_id", src.ID},
                                                     {"cloud_repos", base::JoinList(remoteRepos)},
                                                     {"local_repo", localRepo},
                                                     {"session_id", sessionID}});
  const int64_t snapTime = snapshotTimeOf(manifest.Timestamp);
  base::WaitGroup wg;
  for (size_t i = 0; i < remoteRepos.size(); ++i) {
    // Copied, and captured by value below, because the task outlives this turn of the loop.
    const std::string repo = remoteRepos[i];
    wg.Go(
        serviceCtx,
        [this, &src, &manifest, &localRepo, &localKey, &sessionID, repo, i, snapTime](const base::Context&) {
          uploadOne(src, manifest, localRepo, repo, localKey, sessionID, i, snapTime);
        },
        [this, &src, repo, &sessionID, snapTime](const std::string& panic) {
          // Handles a task that ended abnormally. The target is marked failed, but no pending sync
          // is queued for it here.
          uploadLog().Error("OMBREL async cloud sync panic",
                            {{"source_id", src.ID}, {"cloud_repo", repo}, {"session_id", sessionID}, {"panic", panic}});
          updateSnapshotTargetStatus(src.ID, repo, snapTime, "failed");
        });
  }
  wg.Wait();
  uploadLog().Info(
      "OMBREL async cloud sync all done",
      {{"source_id", src.ID}, {"repos", static_cast<int64_t>(remoteRepos.size())}, {"session_id", sessionID}});
  // Done once, after the last upload has finished, rather than per repository.
  if (d.MemoryGuard) d.MemoryGuard->TrimMemory();
}

// Takes one repository from its staggered start to its recorded outcome. The pause is looked up
// after the delay, so that one set in the meantime still holds the upload back.
void CloudUploader::uploadOne(const source::Source& src, const ombrel::simple::Manifest& manifest,
                              const std::string& localRepo, const std::string& repo, const base::SecretBytes& localKey,
                              const std::string& sessionID, size_t index, int64_t snapTime) {
  if (index > 0) {
    // The first repository starts at once, the second after one kStagger, the third after two.
    const auto delay = kStagger * static_cast<int64_t>(index);
    uploadLog().Info("OMBREL async cloud sync staggered start",
                     {{"source_id", src.ID}, {"cloud_repo", repo}, {"session_id", sessionID}, {"delay", delay}});
    if (!d.Clock->Sleep(serviceCtx, delay)) {
      uploadLog().Warn("OMBREL async cloud sync cancelled during stagger",
                       {{"source_id", src.ID}, {"cloud_repo", repo}, {"session_id", sessionID}});
      // The upload has not begun, yet the snapshot is missing remotely: the target is marked
      // failed, and the pending sync lets it be taken up again.
      updateSnapshotTargetStatus(src.ID, repo, snapTime, "failed");
      recordPendingSync(src.ID, repo, manifest.Timestamp, "cancelled during stagger delay (service shutting down)",
                        std::string(errkind::kCancelled));
      return;
    }
  }
  if (repoPaused(src.ID, repo)) {
    uploadLog().Info("OMBREL async cloud sync held: uploads to the repository are paused",
                     {{"source_id", src.ID}, {"cloud_repo", repo}, {"session_id", sessionID}});
    // A pause is no failure, so the target goes to pending and the pending sync has an empty error
    // kind.
    updateSnapshotTargetStatus(src.ID, repo, snapTime, "pending");
    recordPendingSync(src.ID, repo, manifest.Timestamp, kPausedUploadText, "");
    return;
  }
  uploadLog().Info("OMBREL async cloud sync started",
                   {{"source_id", src.ID}, {"cloud_repo", repo}, {"session_id", sessionID}, {"from_local", localRepo}});
  auto out = syncOMBRELToCloudRepoWithRetry(src, manifest, localRepo, repo, localKey, sessionID);
  recordOutcome(src, manifest, repo, sessionID, snapTime, out);
}

// A failed query counts as not paused: the upload then runs as it would
// without the switch, and its outcome is recorded as usual.
bool CloudUploader::repoPaused(int64_t sourceID, const std::string& repo) {
  // Without a sync service there is no pause switch, so the upload runs.
  if (!d.SyncService) return false;
  auto paused = d.SyncService->IsRepoPaused(serviceCtx, sourceID, repo);
  return paused.ok() && *paused;
}

// Fills in the fields shared by this stage's entries, replacing what the caller set in them. The
// stage must match the one failedHashes filters by. The background context lets entries be written
// during shutdown, and a failed write is ignored.
void CloudUploader::writeEntry(const source::Source& src, const std::string& sessionID, config::LogWriteEntry e) {
  if (!d.Pass.LogService) return;
  e.SourceID = src.ID;
  e.SourceName = src.Name;
  e.Stage = "cloud_sync";
  e.TraceID = logutil::NewTraceID();
  e.SessionID = sessionID;
  (void)d.Pass.LogService->WriteEntry(base::Context::Background(), e);
}

// Turns a pass's result into what users and later runs see. The first matching branch wins, so
// their order matters: causes that no retry can mend come before the shutdown check, and the
// general failure comes last because it would match the earlier errors too.
void CloudUploader::recordOutcome(const source::Source& src, const ombrel::simple::Manifest& manifest,
                                  const std::string& repo, const std::string& sessionID, int64_t snapTime,
                                  const CloudSyncPassResult& out) {
  const std::string cloudName = pass.cloudDisplayName(repo);
  // Leads each message with the source and cloud fields; failedHashes reads the cloud field back
  // to tell repositories apart.
  const std::string head = base::Format("source=%s, cloud=%s, ", src.Name, cloudName);
  auto entry = [&](const char* level, const char* key, std::string message) {
    config::LogWriteEntry e;
    e.Level = level;
    e.MessageKey = key;
    e.Message = head + message;
    return e;
  };
  // pendingRetry tells subscribers whether a pending sync was queued, so it must agree with the
  // branch that calls this.
  auto failedEvent = [&](bool pendingRetry) {
    if (!d.Events) return;
    d.Events->Publish(event::kCloudSyncFailed,
                      event::CloudSyncFailedEvent{src.ID, repo, snapTime, out.err.message(), pendingRetry});
  };
  const auto& r = out.result;
  // A key mismatch: every blob that failed failed to decrypt with the local
  // key (the blob step counts those among its failures too). No retry can
  // mend it, so none is queued.
  if (!out.err.ok() && r && r->DecryptSkipped > 0 && r->Failed == r->DecryptSkipped && !r->Aborted) {
    uploadLog().Warn("OMBREL async cloud sync completed with decrypt skips (no retry)",
                     {{"source_id", src.ID},
                      {"cloud_repo", repo},
                      {"session_id", sessionID},
                      {"decrypt_skipped", r->DecryptSkipped}});
    writeEntry(src, sessionID,
               entry("warn", "cloud_sync.decrypt_skipped",
                     base::Format("decrypt_skipped=%d (key mismatch: some blobs were encrypted with a different master "
                                  "key, re-unlock this repo with the correct password or previously uploaded blobs "
                                  "will remain undecryptable)",
                                  r->DecryptSkipped)));
    return;
  }
  // Tested before the shutdown branch, so that a missing backend does not get a pending sync just
  // because the service is stopping.
  if (isBackendNotFound(out.err)) {
    uploadLog().Warn(
        "OMBREL async cloud sync skipped, backend not found",
        {{"source_id", src.ID}, {"cloud_repo", repo}, {"session_id", sessionID}, {"error", out.err.error()}});
    writeEntry(src, sessionID,
               entry("error", "cloud_sync.backend_not_found", "backend not found: " + out.err.message()));
    // During shutdown the target's status is left as it was.
    if (!serviceCtx.Done()) updateSnapshotTargetStatus(src.ID, repo, snapTime, "failed");
    return;
  }
  // Errors at this point are put down to the stopping service: the entry is a warning, no failure
  // event goes out, and the pending sync carries the upload over to a later run.
  if (!out.err.ok() && serviceCtx.Done()) {
    uploadLog().Warn("OMBREL async cloud sync cancelled (service shutting down)",
                     {{"source_id", src.ID}, {"cloud_repo", repo}, {"session_id", sessionID}});
    writeEntry(src, sessionID, entry("warn", "cloud_sync.cancelled", "cancelled (will retry on next start)"));
    recordPendingSync(src.ID, repo, manifest.Timestamp, out.err.message(), errkind::Of(out.err));
    return;
  }
  // A revoked authorisation: no retry until the account is reconnected.
  auto authFailed = [&] {
    // Shared by the two branches that meet a revoked authorisation. It marks the repository
    // unreachable, which markRepoReachable undoes after a later success, and queues no pending
    // sync. Setting the target's status is left to the branches.
    writeEntry(src, sessionID,
               entry("error", "cloud_sync.auth_failed", "authorization expired — please reconnect this cloud account"));
    if (d.RepositoryRepo) {
      (void)d.RepositoryRepo->MarkUnreachable(base::Context::Background(), repo,
                                              "authorization expired, please reconnect cloud account");
    }
    failedEvent(false);
  };
  // Before the blob step it shows when the upload's lease cannot be
  // written; it ends the same way as at the blob step.
  if (!out.err.ok() && !r && cloud::IsPermanentAuthError(out.err)) {
    uploadLog().Error(
        "OMBREL async cloud sync failed: authorization expired",
        {{"source_id", src.ID}, {"cloud_repo", repo}, {"session_id", sessionID}, {"error", out.err.error()}});
    authFailed();
    updateSnapshotTargetStatus(src.ID, repo, snapTime, "failed");
    return;
  }
  if (!out.err.ok() && r && r->Aborted) {
    uploadLog().Error("OMBREL async cloud sync aborted (too many blob failures)",
                      {{"source_id", src.ID}, {"cloud_repo", repo}, {"session_id", sessionID}, {"failed", r->Failed}});
    // A run can abort because the authorisation was revoked, and then a retry would fail the same
    // way; other aborts are queued for one.
    if (cloud::IsPermanentAuthError(out.err)) {
      authFailed();
    } else {
      writeEntry(src, sessionID,
                 entry("error", "cloud_sync.aborted",
                       base::Format("aborted (%d blob failures, network may be unstable)", r->Failed)));
      recordPendingSync(src.ID, repo, manifest.Timestamp, out.err.message(), errkind::Of(out.err));
      failedEvent(true);
    }
    updateSnapshotTargetStatus(src.ID, repo, snapTime, "failed");
    return;
  }
  if (!out.err.ok()) {
    uploadLog().Error(
        "OMBREL async cloud sync failed",
        {{"source_id", src.ID}, {"cloud_repo", repo}, {"session_id", sessionID}, {"error", out.err.error()}});
    // The one entry that failedHashes reads back, so its key, level and failed_hashes field must
    // stay in step with that method. The error text comes last: whatever commas it holds cannot
    // disturb the fields before it. Without a blob result the list is empty.
    writeEntry(src, sessionID,
               entry("error", "cloud_sync.failed",
                     base::Format("failed_hashes=%s, error=%s", r ? joinComma(r->FailedHashes) : std::string(),
                                  out.err.message())));
    recordPendingSync(src.ID, repo, manifest.Timestamp, out.err.message(), errkind::Of(out.err));
    failedEvent(true);
    updateSnapshotTargetStatus(src.ID, repo, snapTime, "failed");
    return;
  }
  // A pass that succeeded without a blob result is reported with zero counts.
  const cloudstore::CloudSyncResult done = r.value_or(cloudstore::CloudSyncResult{});
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(done.Duration).count();
  uploadLog().Info("OMBREL async cloud sync complete", {{"source_id", src.ID},
                                                        {"cloud_repo", repo},
                                                        {"session_id", sessionID},
                                                        {"bytes", done.Bytes},
                                                        {"duration_ms", ms}});
  std::string message = base::Format("uploaded=%d, skipped=%d, failed=%d, duration=%s", done.Uploaded, done.Skipped,
                                     done.Failed, formatDurationMs(ms));
  // Compares the hashes just sent with those of earlier failure entries. The entry written below
  // has level info, so failedHashes, which asks for errors, does not pick it up.
  const auto recovered = pass.computeRecoveredHashes(base::Context::Background(), src.ID, repo, done.UploadedHashes);
  if (!recovered.empty()) message += ", recovered_hashes=" + joinComma(recovered);
  auto e = entry("info", "cloud_sync.completed", message);
  e.SnapshotTime = snapTime;
  e.DurationMs = ms;
  e.UploadedBytes = done.Bytes;
  writeEntry(src, sessionID, e);
  markRepoReachable(src.ID, repo);
  if (d.Events) {
    d.Events->Publish(event::kCloudSyncCompleted,
                      event::CloudSyncCompletedEvent{src.ID, repo, snapTime, done.Bytes, ms});
  }
  upsertSnapshotTarget(src, manifest, repo, snapTime, ms);
}

// Does nothing when the snapshot time is 0, since no target could be found by it. The background
// context lets the status be written during shutdown, and a failure is logged without changing the
// outcome.
void CloudUploader::updateSnapshotTargetStatus(int64_t sourceID, const std::string& repo, int64_t snapTime,
                                               const std::string& status) {
  if (!d.SnapshotRepo || snapTime == 0) return;
  if (auto st = d.SnapshotRepo->UpdateTargetStatus(base::Context::Background(), sourceID, repo, snapTime, status);
      !st.ok()) {
    uploadLog().Warn("OMBREL cloud sync update target status failed",
                     {{"source_id", sourceID}, {"cloud_repo", repo}, {"status", status}, {"error", st.error()}});
  }
}

// Queues the snapshot for another try. It keeps the manifest's timestamp as text, the form in
// which RetryCloudSync looks a manifest up, not the microseconds used for targets.
void CloudUploader::recordPendingSync(int64_t sourceID, const std::string& repo, const std::string& timestamp,
                                      const std::string& message, const std::string& error_kind) {
  if (!d.PendingSyncRepo) return;
  sync::PendingSync p;
  p.SourceID = sourceID;
  p.RepoPath = repo;
  p.SnapshotTimestamp = timestamp;
  p.Status = sync::kPendingSyncPending;
  p.ErrorMsg = message;
  p.ErrorKind = error_kind;
  if (auto st = d.PendingSyncRepo->Create(base::Context::Background(), &p); !st.ok()) {
    uploadLog().Warn("failed to record pending sync", {{"source_id", sourceID}, {"repo", repo}, {"error", st.error()}});
  }
}

// Clears the unreachable mark after a successful upload. The repository is read first and written
// only if it is marked, so an ordinary success costs one read and no write or log line.
void CloudUploader::markRepoReachable(int64_t sourceID, const std::string& repo) {
  if (!d.RepositoryRepo) return;
  auto got = d.RepositoryRepo->GetByPath(base::Context::Background(), repo);
  if (!got.ok() || !got->has_value() || (*got)->UnreachableAt <= 0) return;
  if (auto st = d.RepositoryRepo->MarkReachable(base::Context::Background(), repo); !st.ok()) {
    uploadLog().Warn("OMBREL cloud sync mark reachable failed",
                     {{"source_id", sourceID}, {"cloud_repo", repo}, {"error", st.error()}});
    return;
  }
  uploadLog().Info("OMBREL cloud sync recovered repo", {{"source_id", sourceID}, {"cloud_repo", repo}});
}

// Records the snapshot as complete on this repository, with the counts from the manifest and the
// time the blob step took. Called after a successful pass; a snapshot time of 0 is skipped, as in
// updateSnapshotTargetStatus.
void CloudUploader::upsertSnapshotTarget(const source::Source& src, const ombrel::simple::Manifest& manifest,
                                         const std::string& repo, int64_t snapTime, int64_t durationMs) {
  if (!d.SnapshotRepo || snapTime == 0) return;
  snapshot::SnapshotTarget t;
  t.SourceID = src.ID;
  t.RepoPath = repo;
  t.SnapshotTime = snapTime;
  t.Status = "complete";
  t.FileCount = manifest.Stats.FileCount;
  t.TotalSize = manifest.Stats.TotalSize;
  t.NewFiles = manifest.Stats.NewFiles;
  t.ChangedFiles = manifest.Stats.ChangedFiles;
  t.NewBytes = manifest.Stats.NewBytes;
  t.DeletedCount = manifest.Stats.DeletedFiles;
  t.DurationMs = durationMs;
  // snapTime is in microseconds and the file name in seconds: 1700000000123456 with device id "ab"
  // ends in "1700000000_ab.json.zst".
  t.ManifestPath = ombrel::simple::ManifestDirKey(engineCloudID(src, d.Pass.DeviceID)) +
                   base::Format("%d_%s.json.zst", snapTime / 1000000, d.Pass.DeviceID);
  t.CreatedAt = base::Now().UnixMicro();
  if (auto st = d.SnapshotRepo->UpsertTarget(base::Context::Background(), t); !st.ok()) {
    uploadLog().Warn("OMBREL cloud sync upsert target failed",
                     {{"source_id", src.ID}, {"cloud_repo", repo}, {"error", st.error()}});
  }
}

// Uploads one stored snapshot again, with source, key and manifest loaded afresh. It makes a
// single attempt and returns the error, leaving log entries, events and pending sync records to
// the caller. d.Pass.SourceRepo must be set, as it is used without a check.
base::Status CloudUploader::RetryCloudSync(const base::Context& ctx, int64_t sourceID, const std::string& repoPath,
                                           const std::string& snapshotTimestamp) {
  auto& sources = *d.Pass.SourceRepo;
  auto found = sources.GetByID(ctx, sourceID);
  if (!found.ok()) return base::Errorf("source %d not found: %w", sourceID, found.error());
  if (!found->has_value()) return base::Errorf("source %d not found: %w", sourceID, base::Error("no such source"));
  const source::Source& src = **found;
  auto paths = sources.GetRepoPaths(ctx, sourceID);
  if (!paths.ok()) return base::Errorf("get repo paths: %w", paths.error());
  std::string localRepo;
  base::SecretBytes localKey;
  // The first path that is not remote is taken as the local repository, and the loop ends there.
  for (const auto& p : *paths) {
    if (repository::IsRemotePath(p)) continue;
    localRepo = p;
    if (d.Pass.KeyStore && d.Pass.KeyStore->HasKey(ctx, p)) {
      auto k = d.Pass.KeyStore->LoadKey(ctx, p);
      if (k.ok()) localKey = std::move(*k);
    }
    break;
  }
  // The same fallback as for the alive index: the repository kept under the data folder for this
  // source. If there is none, localRepo stays empty and the manifest can come from the saved copy
  // alone.
  if (localRepo.empty()) {
    const std::string cache = d.Pass.DataDir + "/local-repos/" + std::to_string(sourceID);
    if (ombrel::simple::IsQZRepo(cache)) localRepo = cache;
  }
  const std::string cloudID = registryCloudID(src);
  // The copy that an earlier pass saved is tried first, then the local repository. The two places
  // file a source under different ids, so each lookup needs its own.
  auto m = ombrel::simple::LoadManifestByTimestamp(repository::CloudManifestCopyDir(d.Pass.DataDir, cloudID), cloudID,
                                                   snapshotTimestamp);
  if (!m.ok() && !localRepo.empty()) {
    m = ombrel::simple::LoadManifestByTimestamp(ombrel::simple::MetaDir(localRepo), engineCloudID(src, d.Pass.DeviceID),
                                                snapshotTimestamp);
  }
  if (!m.ok()) return base::Errorf("manifest not found for snapshot %s: %w", snapshotTimestamp, m.error());
  // The 5-minute limit covers the repository's mutex and the backend's
  // operation lock: a retry never writes while a collection runs there.
  auto [bounded, cancel] = clockTimeout(ctx, kRetryLockLimit);
  // Passing ctx beside the bounded context makes an expired limit read as a lock timeout, while a
  // cancelled caller still reads as cancelled.
  auto mu = waitLockSync(ctx, bounded, repoPath);
  if (!mu.ok()) {
    cancel();
    return mu.error();
  }
  auto op = lockBackend(bounded, repoPath);
  // Both locks are settled, so the limit ends here. The upload itself runs under ctx and may take
  // longer than the limit.
  cancel();
  if (!op.ok()) {
    (*mu)();
    return op.error();
  }
  const int64_t snapTime = snapshotTimeOf((*m)->Timestamp);
  auto out = pass.SyncToRemoteRepo(ctx, src, **m, localRepo, repoPath, localKey, "retry-" + logutil::NewTraceID());
  (*op)();
  if (!out.err.ok()) {
    // Written before the repository's lock is given back, so that the next pass on this repository
    // starts after this status is stored.
    updateSnapshotTargetStatus(sourceID, repoPath, snapTime, "failed");
    (*mu)();
    return out.err;
  }
  markRepoReachable(sourceID, repoPath);
  // Without a blob result the duration is recorded as 0.
  const int64_t ms =
      out.result ? std::chrono::duration_cast<std::chrono::milliseconds>(out.result->Duration).count() : 0;
  // Stored while the repository's lock is still held, like the failed status above.
  upsertSnapshotTarget(src, **m, repoPath, snapTime, ms);
  (*mu)();
  return base::OkStatus();
}

}  // namespace tarnel::services
