// The manifest reader: construction, remote readers and the load chain.
#include "pkg/infra/services/manifest/manifest_reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_limits.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/base/task.h"
#include "pkg/base/time.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/repository/remote_backend.h"
#include "pkg/platform/memory.h"

namespace tarnel::services {

namespace {

// Snapshot times are in microseconds while manifest file names carry whole seconds. Dividing by
// this drops the fraction: 1700000000987654 becomes 1700000000.
constexpr int64_t kFallbackMicrosPerSecond = 1000000;

// The size test comes first so that memcmp stays inside the view. Data shorter than the magic
// simply does not match.
bool startsWith(base::ByteView data, std::string_view magic) {
  return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

// "<seconds>_..." of a manifest file name; nothing when the part before the
// first "_" is not a decimal number.
std::optional<int64_t> manifestSeconds(std::string_view name) {
  size_t us = name.find('_');
  // A name with no "_" or with nothing in front of it has no number to read.
  if (us == std::string_view::npos || us == 0) return std::nullopt;
  int64_t v = 0;
  for (size_t i = 0; i < us; ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, since signed overflow is undefined. With v at
    // 922337203685477580, a next digit of 7 gives exactly INT64_MAX and passes, while an 8 is
    // refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Gives one (second, file name) pair per second, oldest first. Files whose names give no number
// are left out, and a folder that cannot be read is returned as an error, not as an empty list.
base::Result<std::vector<std::pair<int64_t, std::string>>> listManifestSeconds(const std::string& dir) {
  auto entries = ombrel::simple::ReadDirSorted(dir);
  if (!entries.ok()) return entries.error();
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& e : *entries) {
    if (e.isDir || !ombrel::simple::isManifestFile(e.name)) continue;
    if (auto sec = manifestSeconds(e.name)) out.emplace_back(*sec, e.name);
  }
  // Names come in name order: the stable sort keeps the first per second
  // in front.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // std::unique drops only neighbours that are equal, so it relies on the sort above. Names
  // starting 100_a, 100_b and 200_c leave the pairs for 100_a and 200_c.
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            out.end());
  return out;
}

// Calls fn once for each index below n and returns when the calls are done. With more than one
// worker the calls overlap and come in no fixed order, so fn must cope with being run from several
// tasks at once.
void forEachLimited(size_t n, size_t limit, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  auto work = [&](const base::Context&) {
    // The atomic increment hands an index to one worker only. Each worker stops at the first index
    // it draws that is n or more, so the counter ends past n.
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  // No more workers than items, and a limit of 0 counts as 1. For n=10 and limit=4 there are 4
  // workers; for n=2 there are 2. A single worker runs in the calling thread.
  const size_t workers = std::min(n, std::max<size_t>(limit, 1));
  if (workers == 1) {
    work(base::Context::Background());
    return;
  }
  base::WaitGroup wg;
  for (size_t w = 0; w < workers; ++w) wg.Go(base::Context::Background(), work);
  // The workers hold references to next and fn, which live in this frame and its caller, so the
  // function must not return before they finish.
  wg.Wait();
}

manifestFallbackService::manifestFallbackService(
    std::shared_ptr<source::SourceRepo> sources, std::shared_ptr<snapshot::SnapshotRepo> snaps,
    std::shared_ptr<snapshot::SnapshotTargetRepo> targets, std::shared_ptr<ombrel::crypto::AESEncryptor> enc,
    std::shared_ptr<vault::KeyStore> keys, std::shared_ptr<ombrel::compress::Compressor> comp, std::string data_dir)
    : sourceRepo(std::move(sources)),
      snapshotRepo(std::move(snaps)),
      snapTgtRepo(std::move(targets)),
      encryptor(std::move(enc)),
      keyStore(std::move(keys)),
      compressor(std::move(comp)),
      dataDir(std::move(data_dir)),
      clock(base::SystemClock()) {
  // These read the members, not the parameters: the parameters were moved from in the initializer
  // list and are empty by now.
  blobs.keyStore = keyStore;
  blobs.encryptor = encryptor;
}

// The service has to be owned by a shared_ptr. SetCloudManifestReader calls weak_from_this, which
// gives an empty pointer for an object created in another way, and the readers would then report
// themselves closed.
std::shared_ptr<manifestFallbackService> NewManifestFallbackService(
    std::shared_ptr<source::SourceRepo> sources, std::shared_ptr<snapshot::SnapshotRepo> snaps,
    std::shared_ptr<snapshot::SnapshotTargetRepo> targets, std::shared_ptr<ombrel::crypto::AESEncryptor> encryptor,
    std::shared_ptr<vault::KeyStore> keys, std::shared_ptr<ombrel::compress::Compressor> comp, std::string data_dir) {
  return std::make_shared<manifestFallbackService>(std::move(sources), std::move(snaps), std::move(targets),
                                                   std::move(encryptor), std::move(keys), std::move(comp),
                                                   std::move(data_dir));
}

// Installs the two remote readers, getCloudManifest and getCloudBlob. It cannot be done in the
// constructor, because weak_from_this has no owner to refer to yet. loadUncached skips the remote
// step as long as getCloudManifest is empty.
void manifestFallbackService::SetCloudManifestReader(std::shared_ptr<repository::CloudBackendRepo> clouds,
                                                     std::shared_ptr<cloud::BackendFactory> factory) {
  cloudRepo = std::move(clouds);
  backendFactory = std::move(factory);
  // The readers hold the service weakly: it owns them.
  std::weak_ptr<manifestFallbackService> weak = weak_from_this();
  // Returns the stored bytes of the first listed object in the folder whose file name has the
  // prefix. They are still as stored: resolveManifestData unwraps, decrypts and decompresses them.
  getCloudManifest = [weak](const base::Context& ctx, const std::string& path, const std::string& folder,
                            const std::string& prefix) -> base::Result<base::Bytes> {
    // The strong reference is held until the call returns, so the service cannot be destroyed
    // while self is in use.
    auto self = weak.lock();
    if (!self) return base::Error("manifest reader closed");
    auto b = self->openManifestBackend(ctx, path);
    if (!b.ok()) return b.error();
    // Closes the backend on every way out of the lambda. It is declared after b and so destroyed
    // before it, which keeps the pointer valid for the Close call.
    struct closer {
      cloud::Backend* b;
      ~closer() { (void)b->Close(); }
    } close{b->get()};
    auto list = (*b)->List(ctx, folder);
    if (!list.ok()) return base::Errorf("list manifests in %s: %w", folder, list.error());
    for (const auto& obj : *list) {
      std::string_view name = obj.Key;
      // A listed key may carry folders. The prefix is compared with the last part only, while Get
      // below needs the full key.
      if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
      if (!name.starts_with(prefix) || !name.ends_with(".json.zst") || name.find(".alive.") != std::string_view::npos)
        continue;
      return (*b)->Get(ctx, obj.Key);
    }
    // The error kind tells loadUncached that the remote was read and has no such manifest, as
    // opposed to a remote that could not be read.
    return base::Error::OfKind(ErrRemoteManifestNotFound,
                               base::Format("manifest not found in %s with prefix %s", folder, prefix));
  };
  getCloudBlob = [weak](const base::Context& ctx, const std::string& path,
                        const std::string& hash) -> base::Result<base::Bytes> {
    auto self = weak.lock();
    if (!self) return base::Error("manifest reader closed");
    // The hash names a file and an object key: only a well-formed one does.
    if (auto st = validateBlobHash(hash); !st.ok()) return st.error();
    auto cloudPath = repository::ParseCloudPath(path);
    // The local cache copy is tried first and saves opening the backend. A failed read, whatever
    // its cause, is not reported: the remote copy is fetched instead. The size cap bounds what is
    // read into memory.
    if (repository::IsCloudPath(path) && cloudPath.BackendID > 0 && !self->dataDir.empty()) {
      auto cached = ombrel::fsutil::ReadFile(ombrel::simple::BlobPath(cloud::RepoCacheDir(self->dataDir, path), hash),
                                             ombrel::simple::kMaxBlobRecordSize);
      if (cached.ok()) return cached;
    }
    auto b = self->openManifestBackend(ctx, path);
    if (!b.ok()) return b.error();
    auto data = (*b)->Get(ctx, ombrel::simple::BlobKey(hash));
    (void)(*b)->Close();
    return data;
  };
}

void manifestFallbackService::SetPeerRepo(std::shared_ptr<peer::PeerRepo> peers) { peerRepo = std::move(peers); }

// Turns a repository path into an open backend. On success the caller has to close it, as both
// readers set up in SetCloudManifestReader do.
base::Result<std::shared_ptr<cloud::Backend>> manifestFallbackService::openManifestBackend(const base::Context& ctx,
                                                                                           const std::string& path) {
  if (auto p = repository::ParsePeerRepoPath(path); p.ok) {
    if (!peerRepo) return base::Errorf("peer repo not configured (cannot read manifest from %s)", path);
    auto peer = peerRepo->GetByID(ctx, p.PeerID);
    if (!peer.ok()) return base::Errorf("peer %d not found: %w", p.PeerID, peer.error());
    if (peer->IsRevoked()) return base::Errorf("peer %q has been revoked", peer->Name);
    std::string base_url = peer->Host;
    if (base_url.find("://") == std::string::npos) base_url = "https://" + base_url;
    // The peer's token travels to this address: only TLS pinned to the
    // peer's certificate is accepted.
    if (base_url.rfind("https://", 0) != 0) {
      return base::Errorf("peer %q: only https:// addresses are allowed", peer->Name);
    }
    return base::Error("peer backend not available");
  }
  auto parsed = repository::ParseCloudPath(path);
  if (parsed.BackendID <= 0) return base::Errorf("invalid cloud path: %s", path);
  if (!cloudRepo)
    return base::Errorf("cloud backend %d not found (cloud backend store not configured)", parsed.BackendID);
  auto record = cloudRepo->GetByID(ctx, parsed.BackendID);
  if (!record.ok()) return base::Errorf("cloud backend %d: %w", parsed.BackendID, record.error());
  // A look-up can succeed and still hold no record. This has to be told apart before the record is
  // dereferenced below.
  if (!*record) {
    return base::Errorf(
        "cloud backend %d not found (backend may have been deleted while repository %s still references it)",
        parsed.BackendID, path);
  }
  // The record describes the backend and the path adds the folder within it, so two repositories
  // on one backend differ in their folder.
  cloud::BackendConfig cfg = cloud::CloudConfigFromBackend(**record, parsed.Folder);
  // The backend's own caches go to <data>/cache/qz/cloud_<id>.
  std::string cacheDir = cloud::BackendCacheDir(dataDir, path);
  if (!backendFactory) return base::Errorf("create cloud backend: %w", base::Error("no cloud backend factory"));
  auto b = backendFactory->Create(cfg, cacheDir);
  if (!b.ok()) return base::Errorf("create cloud backend: %w", b.error());
  return b;
}

// The id names the folder in which a source's manifests are sought, both on disk and remotely.
// Without a source store, source 42 gets "unknown/42".
std::string manifestFallbackService::cloudIDOf(const base::Context& ctx, int64_t source_id) {
  if (!sourceRepo) return "unknown/" + std::to_string(source_id);
  return source::ResolveCloudID(*sourceRepo, ctx, source_id);
}

// Every failure on the way, from resolving the path to loading, is answered with false, so a false
// does not prove that the manifest is absent.
bool manifestFallbackService::CheckManifestExists(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                                  const std::string& repo_path) {
  auto resolved = resolveRepoPath(ctx, source_id, snapshot_time, repo_path);
  if (!resolved.ok()) return false;
  const std::string& repo = *resolved;
  if (manifestCache.Get(source_id, snapshot_time, repo)) return true;
  if (!repository::IsRemotePath(repo)) {
    // A local repository is asked by the whole second only, and no manifest is read or cached for
    // it.
    return ombrel::simple::ManifestExistsByTimestamp(ombrel::simple::MetaDir(repo), cloudIDOf(ctx, source_id),
                                                     snapshot_time / kFallbackMicrosPerSecond);
  }
  // For a remote path the load chain itself is the test. A manifest it finds stays in the cache
  // for the next caller.
  auto got = loadManifestForSnapshot(ctx, source_id, snapshot_time, repo);
  return got.ok() && got->manifest != nullptr;
}

// The two mutexes are taken one after the other and never together. A load in progress is not
// stopped and may put its manifest into the cache again afterwards.
void manifestFallbackService::ClearCaches() {
  dirCache.Clear();
  manifestCache.Clear();
  {
    std::lock_guard lk(resolvedMu);
    resolvedRepo.clear();
  }
  {
    std::lock_guard lk(fhMu);
    fhMemCache.clear();
  }
  // Comes last, once the caches have let go of their entries, so that the freed memory can go back
  // to the system.
  platform::TrimHeap();
}

// --- the load chain -------------------------------------------------------

base::Result<std::string> manifestFallbackService::resolveRepoPath(const base::Context& ctx, int64_t source_id,
                                                                   int64_t snapshot_time,
                                                                   const std::string& repo_path) {
  // A path given by the caller is taken as it is. The rest finds the repository of a snapshot when
  // only its source and time are known.
  if (!repo_path.empty()) return repo_path;
  // The repository part of the key stays empty, since it is what is being looked up.
  const cacheKey memo{source_id, snapshot_time, ""};
  {
    std::string known;
    {
      std::lock_guard lk(resolvedMu);
      if (auto it = resolvedRepo.find(memo); it != resolvedRepo.end()) known = it->second;
    }
    // The remembered path is used only while its manifest is still cached. After that the details
    // are read again, so a changed repository path is noticed. The cache is asked after resolvedMu
    // has been released.
    if (!known.empty() && manifestCache.Get(source_id, snapshot_time, known)) return known;
  }
  // Starts as an empty list, so a service without a snapshot store ends in the same "no details"
  // error as a snapshot without details.
  base::Result<std::vector<snapshot::SubSnapshot>> details = std::vector<snapshot::SubSnapshot>{};
  if (snapshotRepo) details = snapshotRepo->GetDetails(ctx, source_id, snapshot_time);
  if (!details.ok() || details->empty()) {
    std::lock_guard lk(resolvedMu);
    // What was remembered is dropped as well, so a snapshot whose details are gone leaves no entry
    // behind.
    resolvedRepo.erase(memo);
    return base::Errorf("no details for source=%d snap=%d", source_id, snapshot_time);
  }
  std::string repo = (*details)[0].RepoPath;
  {
    std::lock_guard lk(resolvedMu);
    // A full map is emptied as a whole when a new key arrives; updating a known key leaves the
    // others alone. Losing an entry costs one more GetDetails call.
    if (resolvedRepo.size() >= kResolvedRepoCap && !resolvedRepo.count(memo)) resolvedRepo.clear();
    resolvedRepo[memo] = repo;
  }
  return repo;
}

// Counts the callers waiting in loadManifestForSnapshot. A finished load has left the map, so its
// waiters no longer count even if they have not woken up yet.
size_t manifestFallbackService::manifestLoadWaiters() {
  std::lock_guard lk(loadMu);
  size_t n = 0;
  for (const auto& [key, load] : inflight) n += load->waiters;
  return n;
}

// Callers asking for the same source, time and repository share one load. The first registers it
// in inflight and runs loadUncached without holding loadMu; the others sleep on loadCv and take
// its result. Success with a null manifest means that nothing was found.
base::Result<manifestFallbackService::loaded> manifestFallbackService::loadManifestForSnapshot(
    const base::Context& ctx, int64_t source_id, int64_t snapshot_time, const std::string& repo_path) {
  auto resolved = resolveRepoPath(ctx, source_id, snapshot_time, repo_path);
  if (!resolved.ok()) return resolved.error();
  const std::string& repo = *resolved;
  if (auto m = manifestCache.Get(source_id, snapshot_time, repo)) return loaded{m, repo};

  const cacheKey key{source_id, snapshot_time, repo};
  std::shared_ptr<inflightLoad> load;
  {
    // Declared before the lock: the registration is dropped only after the
    // lock is released, as its callback takes the lock.
    base::DoneRegistration watch;
    std::unique_lock lk(loadMu);
    if (auto it = inflight.find(key); it != inflight.end()) {
      // A copy of the shared pointer, not a reference into the map: the loader erases the entry
      // when it finishes, and this waiter still reads the result after that.
      auto other = it->second;
      ++other->waiters;
      // A waiter whose own request ends stops waiting. The callback may run
      // at once, in this thread: the lock is released while it is set up.
      lk.unlock();
      // The callback takes loadMu before it notifies. Without the lock, the signal could fall
      // between the waiter's test of its condition and its going to sleep, and be lost.
      watch = ctx.OnDone([this] {
        std::lock_guard g(loadMu);
        loadCv.notify_all();
      });
      lk.lock();
      // loadCv is shared by the loads of all keys, so a wake-up may concern another one. The
      // condition also covers a load or a request that ended while the lock was released above.
      loadCv.wait(lk, [&] { return other->done || ctx.Done(); });
      --other->waiters;
      // The request is blamed only if the load is not done. When both ended, the finished result
      // is still worth returning.
      if (!other->done) return ctx.Err().error();
      if (!other->loaderGone) return *other->result;
      // The loader's request ended before its load did: load again under
      // this caller's own request instead of taking its cancellation.
      lk.unlock();
      // Ends the retry for a request that is itself over; otherwise it would start or join a load
      // for nobody.
      if (auto gone = ctx.Err(); !gone.ok()) return gone.error();
      // The lock is released by now, as the call takes it again. It gets the resolved path, so the
      // look-up is not repeated, and it either becomes the loader or joins another waiter that
      // already did.
      return loadManifestForSnapshot(ctx, source_id, snapshot_time, repo);
    }
    // A load that ended between the cache look-up and here left its
    // manifest in the cache.
    if (auto m = manifestCache.Get(source_id, snapshot_time, repo)) return loaded{m, repo};
    load = std::make_shared<inflightLoad>();
    // Registered under the same lock as the look-up above, so two callers cannot both become the
    // loader for one key.
    inflight.emplace(key, load);
  }
  // Waiters are released even when the chain throws.
  struct release {
    manifestFallbackService* svc;
    const cacheKey& key;
    std::shared_ptr<inflightLoad>& load;
    // Runs on each way out after registration. The result is set before done, and both under
    // loadMu, so a waiter that sees done can read the result.
    ~release() {
      std::lock_guard lk(svc->loadMu);
      // The result is missing only when an exception left the function before it was stored.
      // Waiters then get this error instead of an empty result.
      if (!load->result) load->result = base::Result<loaded>(base::Error("manifest load failed"));
      load->done = true;
      // The manifest was cached before this point, so a caller that no longer finds the entry here
      // finds the manifest in the second cache look-up.
      svc->inflight.erase(key);
      svc->loadCv.notify_all();
    }
  } guard{this, key, load};
  // Called by the loader alone and outside loadMu; callers that join the load do not trigger it.
  if (onManifestLoad) onManifestLoad(source_id, snapshot_time, repo);
  // A request that ended while it waited its turn loads nothing.
  bool decodedWhole = false;
  base::Result<loaded> got = ctx.Err().ok() ? loadUncached(ctx, source_id, snapshot_time, repo, &decodedWhole)
                                            : base::Result<loaded>(ctx.Err().error());
  // A manifest decoded whole leaves its records freed but kept by the
  // allocator: they go back to the system. A local manifest is read a
  // piece at a time into the compact form, which leaves too little behind
  // to pay for a trim (the next load would only take the pages back).
  if (decodedWhole) platform::TrimHeap();
  {
    std::lock_guard lk(loadMu);
    // Stored before the guard runs at the return below, which therefore leaves it as it is.
    load->result = got;
    // Both conditions are needed. A load that succeeded is shared even if its request has ended
    // since, and a failure under a live request is a real one that the waiters should see.
    load->loaderGone = !got.ok() && !ctx.Err().ok();
  }
  return got;
}

// Looks in one place after another and caches what it finds. A null manifest without an error
// means that the places searched had none; loadExactManifest turns that into an error.
base::Result<manifestFallbackService::loaded> manifestFallbackService::loadUncached(
    const base::Context& ctx, int64_t source_id, int64_t snapshot_time, const std::string& repo, bool* decodedWhole) {
  // What is found is cached and served in its compact form; the decoded
  // manifest is freed when the chain returns.
  auto found = [&](const ManifestPtr& m) -> loaded {
    *decodedWhole = true;
    return loaded{manifestCache.Put(source_id, snapshot_time, repo, m), repo};
  };
  // Local manifest files are read into the compact form as they are found.
  auto foundCompact = [&](const CompactPtr& c) -> loaded {
    manifestCache.Put(source_id, snapshot_time, repo, c);
    return loaded{c, repo};
  };
  if (!repository::IsRemotePath(repo)) {
    // The snapshot's manifest by its time, then by the repository's own time
    // of it, and only then an older one.
    auto m = findAndLoadLocalManifest(ctx, source_id, snapshot_time, repo, pass::exactOnly);
    if (!m.ok()) return m.error();
    if (!*m) {
      // One time goes in and one comes out, so front() is valid.
      const int64_t own = repoManifestTimes(ctx, source_id, repo, {snapshot_time}).front();
      // Equal times mean that the repository records no other second for this snapshot, and the
      // search would only repeat the one above.
      if (own != snapshot_time) {
        m = findAndLoadLocalManifest(ctx, source_id, own, repo, pass::exactOnly);
        if (!m.ok()) return m.error();
      }
    }
    if (!*m) {
      m = findAndLoadLocalManifest(ctx, source_id, snapshot_time, repo, pass::fallbackOnly);
      if (!m.ok()) return m.error();
    }
    if (*m) return foundCompact(*m);
    return loaded{nullptr, repo};
  }

  // A remote repository: the exact manifest is sought in every place before
  // an older one may stand in for it.
  const std::string cloudID = cloudIDOf(ctx, source_id);
  // A failure here counts as "not found" after it is logged, so an unreadable copy folder does not
  // keep the other places from being tried.
  auto cloudLocal = [&](pass p) -> CompactPtr {
    if (dataDir.empty()) return nullptr;
    auto m = findAndLoadCloudLocalManifest(source_id, snapshot_time, cloudID, p);
    if (!m.ok()) {
      base::Log().Debug("cloud local manifest load failed, trying local repo",
                        {{"source_id", source_id}, {"cloud_id", cloudID}, {"error", m.error()}});
      return nullptr;
    }
    return *m;
  };
  if (auto m = cloudLocal(pass::exactOnly)) return foundCompact(m);
  if (auto m = tryLoadFromLocalRepo(ctx, source_id, snapshot_time, pass::exactOnly)) return foundCompact(m);
  std::optional<base::Error> remoteErr;
  if (getCloudManifest) {
    // The prefix is the snapshot's second: time 1700000000123456 asks for names starting with
    // "1700000000_".
    auto data = getCloudManifest(ctx, repo, ombrel::simple::ManifestDirKey(cloudID),
                                 base::Format("%d_", snapshot_time / kFallbackMicrosPerSecond));
    if (data.ok()) {
      auto m = resolveManifestData(ctx, *data, repo);
      // The manifest was there but could not be decrypted or decoded. That ends the chain with the
      // error, and no older copy is served in its place.
      if (!m.ok()) return m.error();
      return found(*m);
    }
    // A manifest that is merely absent is not a failure. Other errors are kept for the end, as an
    // older local copy may still answer the call.
    if (!base::Is(data.error(), ErrRemoteManifestNotFound)) {
      remoteErr = base::Errorf("read manifest from cloud: %w", data.error());
      base::Log().Warn("remote manifest read failed, trying older local copies",
                       {{"source_id", source_id}, {"repo_path", repo}, {"error", *remoteErr}});
    }
  }
  if (auto m = cloudLocal(pass::fallbackOnly)) return foundCompact(m);
  if (auto m = tryLoadFromLocalRepo(ctx, source_id, snapshot_time, pass::fallbackOnly)) return foundCompact(m);
  // Reported only when the older copies gave nothing either. The caller can so tell an unreadable
  // remote from a snapshot that has no manifest.
  if (remoteErr) return *remoteErr;
  return loaded{nullptr, repo};
}

// Matching by whole second accepts a Timestamp written without its fraction: one that parses to
// second 1700000000 fits snapshot 1700000000123456. A Timestamp that cannot be parsed matches
// nothing.
bool manifestIsOfSnapshot(const ombrel::simple::Manifest& m, int64_t snapshot_time) {
  auto ts = base::ParseRFC3339(m.Timestamp);
  return ts.ok() && (ts->UnixMicro() == snapshot_time || ts->Unix() == snapshot_time / kFallbackMicrosPerSecond);
}

// An unreadable Timestamp gives 0, the same value as the epoch itself.
int64_t manifestTimeMicro(const ombrel::simple::Manifest& m) {
  auto ts = base::ParseRFC3339(m.Timestamp);
  return ts.ok() ? ts->UnixMicro() : 0;
}

// Gives, for each snapshot time, the time under which this repository filed its manifest. The
// result runs parallel to times, and an entry stays unchanged where nothing is recorded or the
// look-up fails. Callers rely on it having the same length.
std::vector<int64_t> manifestFallbackService::repoManifestTimes(const base::Context& ctx, int64_t source_id,
                                                                const std::string& repo_path,
                                                                const std::vector<int64_t>& times) {
  std::vector<int64_t> out = times;
  if (!snapTgtRepo || times.empty()) return out;
  auto targets = snapTgtRepo->ListBySource(ctx, source_id, times);
  if (!targets.ok()) return out;
  const std::string repo = repository::normalizeRepoPath(repo_path);
  for (size_t i = 0; i < times.size(); ++i) {
    auto it = targets->find(times[i]);
    if (it == targets->end()) continue;
    for (const auto& tg : it->second) {
      // Both sides are normalized, so two spellings of one repository path compare equal. Targets
      // without a manifest path say nothing about its time.
      if (tg.ManifestPath.empty() || repository::normalizeRepoPath(tg.RepoPath) != repo) continue;
      std::string_view name = tg.ManifestPath;
      if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      // The name gives whole seconds only, so the time is replaced just when the second differs.
      // Snapshot 1700000000500000 with a file "1700000003_..." becomes 1700000003000000; with
      // "1700000000_..." it keeps its microseconds.
      if (auto sec = manifestSeconds(name); sec && *sec != times[i] / kFallbackMicrosPerSecond) {
        out[i] = *sec * kFallbackMicrosPerSecond;
      }
      // The first target of this repository that has a manifest path decides, even if its name
      // gives no number.
      break;
    }
  }
  return out;
}

// Tells the snapshot's own manifest from an older one standing in for it. The header is compared
// first, so the target store is asked only when that fails and the repository is local.
bool manifestFallbackService::isOwnManifest(const base::Context& ctx, int64_t source_id, int64_t snapshot_time,
                                            const std::string& repo_path, const ombrel::simple::Manifest& m) {
  if (manifestIsOfSnapshot(m, snapshot_time)) return true;
  if (repository::IsRemotePath(repo_path)) return false;
  const int64_t own = repoManifestTimes(ctx, source_id, repo_path, {snapshot_time}).front();
  // With equal times the second comparison would be the one that already failed above.
  return own != snapshot_time && manifestIsOfSnapshot(m, own);
}

// For callers that cannot use an older manifest in place of the snapshot's own. The shared load
// may return one, or none at all; here both become errors.
base::Result<manifestFallbackService::loaded> manifestFallbackService::loadExactManifest(const base::Context& ctx,
                                                                                         int64_t source_id,
                                                                                         int64_t snapshot_time,
                                                                                         const std::string& repo_path) {
  auto got = loadManifestForSnapshot(ctx, source_id, snapshot_time, repo_path);
  if (!got.ok()) return got.error();
  if (!got->manifest) {
    return base::Errorf("no manifest found for source=%d snap=%d in %s", source_id, snapshot_time, got->repoPath);
  }
  // Uses the path the load resolved, because repo_path may have come in empty.
  if (!isOwnManifest(ctx, source_id, snapshot_time, got->repoPath, got->manifest->Header())) {
    return manifestStandInError(source_id, snapshot_time, got->repoPath, got->manifest->Header());
  }
  return got;
}

// Names both times in the message, the one asked for and the one found, so the gap can be read
// from the error alone.
base::Error manifestStandInError(int64_t source_id, int64_t snapshot_time, const std::string& repo_path,
                                 const ombrel::simple::Manifest& found) {
  return base::Errorf(
      "manifest of snapshot %s (source=%d snap=%d) is missing from %s: only the manifest of %s was found",
      base::Time::FromUnixMicro(snapshot_time).UTC().FormatRFC3339(), source_id, snapshot_time, repo_path,
      found.Timestamp);
}

base::Result<CompactPtr> manifestFallbackService::searchManifestFolder(
    const std::string& dir, int64_t snapshot_time, pass passes,
    const std::function<void(const std::string&, const base::Error&, bool)>& on_load_error) {
  auto entries = ombrel::simple::ReadDirSorted(dir);
  if (!entries.ok()) return entries.error();
  const int64_t seconds = snapshot_time / kFallbackMicrosPerSecond;
  // The "_" closes the number, so second 170 does not match a file of second 1700.
  const std::string prefix = std::to_string(seconds) + "_";
  // Alive indexes, checksum files and folders are never manifests.
  auto isCandidate = [](const ombrel::simple::DirEntry& e) {
    return !e.isDir && ombrel::simple::isManifestFile(e.name);
  };
  // The files are loaded in the compact form the cache holds, decoded a
  // piece at a time, so neither the whole text nor the full records of a
  // whole manifest are ever held.
  if (passes != pass::fallbackOnly) {
    for (const auto& e : *entries) {
      if (!isCandidate(e) || !e.name.starts_with(prefix)) continue;
      auto m = ombrel::simple::LoadCompactManifest(dir + e.name);
      if (!m.ok()) {
        on_load_error(e.name, m.error(), false);
        // A damaged file is reported and skipped, as another file of the same second may be the
        // right one.
        continue;
      }
      // The name only narrows the choice to a second. The time in the manifest's header decides.
      if (manifestIsOfSnapshot((*m)->Header(), snapshot_time)) return CompactPtr(std::move(*m));
    }
  }
  if (passes == pass::exactOnly) return CompactPtr();
  std::vector<std::pair<int64_t, std::string>> candidates;
  for (const auto& e : *entries) {
    if (!isCandidate(e)) continue;
    auto sec = manifestSeconds(e.name);
    if (sec && *sec <= seconds) candidates.emplace_back(*sec, e.name);
  }
  // Newest first, with name order kept within a second. For second 100, files of 90, 100 and 110
  // are tried as 100, then 90.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [sec, name] : candidates) {
    auto m = ombrel::simple::LoadCompactManifest(dir + name);
    // The first file that loads is taken without comparing its header, so the result may belong to
    // an earlier snapshot. isOwnManifest is the test for that.
    if (m.ok()) return CompactPtr(std::move(*m));
    on_load_error(name, m.error(), true);
  }
  return CompactPtr();
}

base::Result<CompactPtr> manifestFallbackService::findAndLoadLocalManifest(const base::Context&, int64_t source_id,
                                                                           int64_t snapshot_time,
                                                                           const std::string& repo_path, pass passes) {
  const std::string cloudID = cloudIDOf(base::Context::Background(), source_id);
  const std::string dir = ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(repo_path), cloudID) + "/";
  auto m = searchManifestFolder(
      dir, snapshot_time, passes, [&](const std::string& file, const base::Error& err, bool fallback) {
        base::Log().Warn(
            fallback ? "manifest load failed for snapshot fallback" : "manifest load failed for snapshot lookup",
            {{"component", "manifest-fallback"},
             {"source_id", source_id},
             {"snapshot_time", snapshot_time},
             {"repo_path", repo_path},
             {"file", file},
             {"error", err}});
      });
  if (!m.ok()) {
    // A source without a manifest folder here is an ordinary case and counts as "none found", so
    // the chain goes on. Other read errors are passed up.
    if (ombrel::fsutil::IsNotExist(m.error())) return CompactPtr();
    return base::Errorf("read manifests dir: %w", m.error());
  }
  return m;
}

// Searches the local copies of cloud manifests, which are filed by cloud id, so the source id is
// not used. Files that fail to load are skipped without a log entry.
base::Result<CompactPtr> manifestFallbackService::findAndLoadCloudLocalManifest(int64_t, int64_t snapshot_time,
                                                                                const std::string& cloud_id,
                                                                                pass passes) {
  const std::string dir =
      ombrel::simple::ManifestDirIn(repository::CloudManifestCopyDir(dataDir, cloud_id), cloud_id) + "/";
  auto m = searchManifestFolder(dir, snapshot_time, passes, [](const std::string&, const base::Error&, bool) {});
  if (!m.ok()) {
    if (ombrel::fsutil::IsNotExist(m.error())) return CompactPtr();
    return base::Errorf("read cloud manifests dir: %w", m.error());
  }
  return m;
}

// Goes through the source's local repositories in their listed order and takes the first manifest
// found. Results are not compared across repositories, and one that cannot be read is passed over.
CompactPtr manifestFallbackService::tryLoadFromLocalRepo(const base::Context& ctx, int64_t source_id,
                                                         int64_t snapshot_time, pass passes) {
  if (!sourceRepo) return nullptr;
  auto paths = sourceRepo->GetRepoPaths(ctx, source_id);
  if (!paths.ok()) return nullptr;
  for (const auto& p : *paths) {
    if (repository::IsRemotePath(p)) continue;
    auto m = findAndLoadLocalManifest(ctx, source_id, snapshot_time, p, passes);
    if (m.ok() && *m) return *m;
  }
  return nullptr;
}

std::optional<manifestFallbackService::localBlob> manifestFallbackService::tryReadBlobFromLocalRepo(
    const base::Context& ctx, int64_t source_id, const std::string& hash) {
  // The hash becomes part of a file path below, so a malformed one is refused before a path is
  // built from it.
  if (!sourceRepo || !validateBlobHash(hash).ok()) return std::nullopt;
  auto paths = sourceRepo->GetRepoPaths(ctx, source_id);
  if (!paths.ok()) return std::nullopt;
  for (const auto& p : *paths) {
    if (repository::IsRemotePath(p)) continue;
    auto data = ombrel::fsutil::ReadFile(ombrel::simple::BlobPath(p, hash), ombrel::simple::kMaxBlobRecordSize);
    // The repository path goes back with the bytes, so the caller knows which of the source's
    // repositories they came from.
    if (data.ok()) return localBlob{std::move(*data), p};
  }
  return std::nullopt;
}

// Undoes the storage layers from the outside in: envelope, encryption, compression, then the
// manifest format. Encryption and compression are recognized from the bytes, so a manifest lacking
// either passes straight on.
base::Result<ManifestPtr> manifestFallbackService::resolveManifestData(const base::Context& ctx, base::ByteView data,
                                                                       const std::string& repo_path) {
  auto stripped = ombrel::simple::stripQZREnvelope(data);
  if (!stripped.ok()) return stripped.error();
  // The view owns nothing. It points into the caller's data at first and into plain after a step
  // has produced new bytes, so plain has to live until the manifest is unmarshalled.
  base::ByteView view = *stripped;
  base::Bytes plain;
  if (view.size() > 3 && startsWith(view, ombrel::simple::kQVM1Magic)) {
    if (!encryptor || !keyStore || !keyStore->HasKey(ctx, repo_path)) {
      return base::Error("manifest is QVM1 encrypted but no key store available");
    }
    auto key = keyStore->LoadKey(ctx, repo_path);
    if (!key.ok()) return base::Error("manifest is QVM1 encrypted but key not available");
    auto opened = ombrel::crypto::DecryptIfEncrypted(view, key->view());
    if (!opened.ok()) return base::Errorf("decrypt QVM1 manifest: %w", opened.error());
    // The bytes are moved into plain before the view is set to them, because opened ends with this
    // block.
    plain = std::move(*opened);
    view = plain;
  }
  // The engine's manifest codec: a manifest of a large snapshot decodes
  // beyond the blob codec's output cap.
  if (compressor && compressor->IsCompressed(view)) {
    auto dec = ombrel::compress::SharedManifestZstd()->Decompress(view);
    if (!dec.ok()) return base::Errorf("decompress manifest: %w", dec.error());
    // Replaced only after decompression is complete: until then the view may still point into the
    // decrypted bytes that plain holds.
    plain = std::move(*dec);
    view = plain;
  }
  auto m = std::make_shared<ombrel::simple::Manifest>();
  ombrel::simple::ManifestV1Parts v1;
  if (auto st = ombrel::simple::UnmarshalManifest(base::AsString(view), m.get(), &v1); !st.ok()) {
    return base::Errorf("unmarshal manifest: %w", st.error());
  }
  return ManifestPtr(std::move(m));
}

}  // namespace tarnel::services
