// The repository service: registry and path forms, adding and connecting
// repositories, their contents, and repositories and sources. Keys are in
// repository_service_keys.cpp, the start-up repairs in
// repository_service_paths.cpp.
#include "pkg/infra/services/repository/repository_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ombrel-core/fsutil/os_error.h"
#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/blob_store.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/log.h"
#include "pkg/base/time.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/domain/errkind/errkind.h"
#include "pkg/domain/pathutil/pathutil.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/domain/restore/restore.h"
#include "pkg/infra/fsutil/fsutil.h"
#include "pkg/infra/services/repository/remote_backend.h"
#include "pkg/infra/sqlite/blob_ref_repo.h"

namespace tarnel::services {

using repository::Repository;

namespace {

// Uses lstat, so a link counts as existing even when its target is gone. Any failure, a folder
// that may not be searched included, reads as "not there".
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}
// Uses stat, unlike Exists, so a link that leads to a folder counts as a folder.
bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The last element of a base path ("" when none).
std::string LastElement(const std::string& base_path) {
  // "backups/pc1" gives "pc1", a path without a slash is returned whole, and one that ends in "/"
  // gives "".
  size_t slash = base_path.rfind('/');
  return slash == std::string::npos ? base_path : base_path.substr(slash + 1);
}

base::Logger repoLog() { return base::Log().With({{"component", "repositoryservice"}}); }

struct ManifestCounts {
  int64_t sources = 0;
  int64_t manifests = 0;
};

// The sources and snapshots a local repository holds, counted from its
// manifest folders: manifests/<device>/<source>/ (and the one-level
// manifests/<id>/ of older repositories) with at least one manifest file
// count as a source each. Folders that cannot be read count nothing.
ManifestCounts CountManifests(const std::string& root) {
  ManifestCounts out;
  auto count = [&](const std::string& dir) {
    auto files = ombrel::simple::readManifestFiles(dir);
    if (!files.ok() || files->empty()) return;
    ++out.sources;
    out.manifests += static_cast<int64_t>(files->size());
  };
  const std::string top = ombrel::simple::ManifestsDir(root);
  auto devices = ombrel::simple::ReadDirSorted(top);
  if (!devices.ok()) return out;
  for (const auto& d : *devices) {
    if (!d.isDir || d.name == ombrel::simple::kSourcesDirName) continue;
    const std::string deviceDir = top + "/" + d.name;
    // The folder is counted at its own level first and its subfolders after that, so both layouts
    // are covered in one pass. With 3 files in manifests/dev/src and 2 in manifests/old the result
    // is 2 sources and 5 manifests; dev itself holds no files and adds nothing.
    count(deviceDir);
    auto inner = ombrel::simple::ReadDirSorted(deviceDir);
    if (!inner.ok()) continue;
    for (const auto& e : *inner) {
      if (e.isDir) count(deviceDir + "/" + e.name);
    }
  }
  return out;
}

}  // namespace

// The lookup form of a repository path: remote paths unchanged, local paths
// absolute and cleaned (never case-folded).
std::string resolveLookupPath(const std::string& path) { return repository::normalizeRepoPath(path); }

// Maps a backend's type to the type kept in a repository record. Four types keep their own name
// and anything else becomes "s3", so a new kind of backend has to be listed here to be shown as
// itself.
std::string RecordTypeFor(const std::string& backend_type) {
  if (backend_type == "webdav" || backend_type == "dropbox" || backend_type == "onedrive" ||
      backend_type == "googledrive") {
    return backend_type;
  }
  return "s3";
}

// Holds just what the path itself tells. Endpoint, bucket and the other fields stay at their
// defaults until populateCloudInfo reads the backend's record.
repository::CloudConfig cloudView(int64_t backend_id, const std::string& base_path) {
  repository::CloudConfig c;
  c.BackendID = backend_id;
  c.BasePath = base_path;
  return c;
}

repositoryService::repositoryService(RepositoryServiceDeps deps) : d_(std::move(deps)) {
  // Later code calls Clock->Now() without a null check, so the default must be set here.
  if (!d_.Clock) d_.Clock = base::SystemClock();
}

std::shared_ptr<repositoryService> NewRepositoryService(RepositoryServiceDeps deps) {
  return std::make_shared<repositoryService>(std::move(deps));
}

// Hands out a copy of the pointer taken under the lock. A caller can then work on it for a long
// time without holding the lock, and the store stays alive even if SetSourceRepo swaps it
// meanwhile. The result may be null, so callers test it first.
std::shared_ptr<source::SourceRepo> repositoryService::sources() const {
  std::lock_guard l(sourceMu_);
  return d_.SourceRepo;
}

void repositoryService::SetSourceRepo(std::shared_ptr<source::SourceRepo> repo) {
  std::lock_guard l(sourceMu_);
  d_.SourceRepo = std::move(repo);
}

// One mutex for each key, made on first use. addMu_ guards only the map and is released on return,
// before the caller locks the mutex it got; a slow add of one path therefore does not hold up adds
// of others.
std::shared_ptr<std::mutex> repositoryService::addLock(const std::string& key) {
  std::lock_guard l(addMu_);
  auto& m = addLocks_[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Expects the path in the form it is stored under. A missing record is an ok result with an empty
// optional; an error means that the read failed, and callers must not take it for "not
// registered".
base::Result<std::optional<Repository>> repositoryService::lookup(const base::Context& ctx, const std::string& path) {
  auto r = d_.Repo->GetByPath(ctx, path);
  if (!r.ok()) return base::Errorf("look up repository %s: %w", path, r.error());
  return r;
}

// False also when the service has no key store at all. GetStatus tests the store separately for
// that reason.
bool repositoryService::hasKey(const base::Context& ctx, const std::string& lookup_path) {
  return d_.KeyStore && d_.KeyStore->HasKey(ctx, lookup_path);
}

// --- registry ---------------------------------------------------------------

void repositoryService::populateCloudInfo(const base::Context& ctx, Repository* r) {
  if (!repository::IsCloudPath(r->Path)) return;
  // A record that was loaded without cloud details gets the backend ID and folder back from its
  // path. A path without a usable ID stays without them.
  if (!r->CloudConfig) {
    auto parsed = repository::ParseCloudPath(r->Path);
    if (parsed.BackendID > 0) r->CloudConfig = cloudView(parsed.BackendID, parsed.Folder);
  }
  if (!d_.CloudRepo || !r->CloudConfig) return;
  auto b = d_.CloudRepo->GetByID(ctx, r->CloudConfig->BackendID);
  // The details are an extra: when the backend cannot be read, the record is still returned, with
  // ID and folder alone, and List does not fail because of one lost backend.
  if (!b.ok() || !b->has_value()) return;
  const auto& cfg = (*b)->Config;
  r->CloudConfig->Endpoint = cfg.Endpoint;
  r->CloudConfig->Region = cfg.Region;
  r->CloudConfig->Bucket = cfg.Bucket;
  r->CloudConfig->URL = cfg.URL;
  // Callers learn whether there is an access token, not the token itself.
  r->CloudConfig->HasToken = !cfg.AccessToken.empty();
}

base::Result<std::vector<Repository>> repositoryService::List(const base::Context& ctx) {
  auto list = BASE_TRY(d_.Repo->List(ctx));
  for (auto& r : list) populateCloudInfo(ctx, &r);
  return list;
}

base::Result<Repository> repositoryService::GetByPath(const base::Context& ctx, const std::string& path) {
  auto r = BASE_TRY(lookup(ctx, resolveLookupPath(path)));
  if (!r) return base::Errorf("repository not found: %s", path);
  populateCloudInfo(ctx, &*r);
  return *r;
}

// Answers from the registry record alone, and a path without a record is "not encrypted", not an
// error. GetStatus also weighs the key store and the key file on disk.
base::Result<bool> repositoryService::IsEncrypted(const base::Context& ctx, const std::string& path) {
  auto r = BASE_TRY(lookup(ctx, resolveLookupPath(path)));
  return r && r->Encrypted;
}

base::Result<repository::RepoStatus> repositoryService::GetStatus(const base::Context& ctx, const std::string& path) {
  const std::string l = resolveLookupPath(path);
  auto r = BASE_TRY(lookup(ctx, l));
  repository::RepoStatus s;
  s.Path = path;
  s.Encrypted = r && r->Encrypted;
  const bool key = hasKey(ctx, l);
  if (repository::IsCloudPath(path)) {
    // No backend is contacted here. A stored key counts as proof that the repository is encrypted,
    // and Accessible says no more than that such a key is present.
    s.Encrypted = s.Encrypted || key;
    s.Accessible = key;
  } else if (repository::IsPeerPath(path)) {
    s.Accessible = false;
  } else {
    s.Encrypted = s.Encrypted || Exists(ombrel::simple::KeyFilePath(path));
    s.Accessible = Exists(ombrel::simple::MetaDir(path));
  }
  // Example: a local folder with a key file but no stored key comes here as encrypted and
  // accessible, and leaves as locked and not accessible. Without a key store there is nothing to
  // unlock into, so Locked stays false.
  if (s.Encrypted && !key && d_.KeyStore) {
    s.Locked = true;
    s.Accessible = false;
  }
  return s;
}

base::Result<repository::RepoScanResult> repositoryService::ScanRepoInfo(const base::Context& ctx,
                                                                         const std::string& path) {
  repository::RepoScanResult out;
  out.Path = path;
  if (repository::IsCloudPath(path)) {
    // Cloud paths are answered without any request, so HasTarnel here does not mean that the
    // remote folder was looked at.
    out.RepoType = "cloud";
    out.HasTarnel = true;
    return out;
  }
  if (repository::IsPeerPath(path)) {
    out.RepoType = "peer";
    auto rec = BASE_TRY(lookup(ctx, path));
    // A registered peer repository is answered from its record, without going over the network.
    // Only an unknown one is probed, and there a missing key file leaves HasTarnel false as well.
    if (rec) {
      out.HasTarnel = true;
      out.Encrypted = out.HasRepoKey = rec->Encrypted;
      return out;
    }
    auto has = probePeerRepoKey(ctx, path);
    if (!has.ok()) {
      repoLog().Warn("peer repo key probe failed", {{"path", path}, {"error", has.error()}});
      return base::Errorf("failed to probe remote peer repository: %w", has.error());
    }
    if (*has) out.HasTarnel = out.Encrypted = out.HasRepoKey = true;
    return out;
  }
  // A folder without the metadata folder is a normal answer: the result goes back with just its
  // path filled in, not as an error.
  if (!IsDir(ombrel::simple::MetaDir(path))) return out;
  out.HasTarnel = true;
  if (Exists(ombrel::simple::KeyFilePath(path))) out.Encrypted = out.HasRepoKey = true;
  if (auto desc = fsutil::ReadRepoDescription(path); desc.ok()) {
    out.RepoID = desc->RepoID;
    out.DisplayName = desc->DisplayName;
    out.RepoType = desc->RepoType;
    out.Format = desc->Format;
    out.SnapshotCount = desc->Stats.SnapshotCount;
    out.SourceCount = static_cast<int64_t>(desc->Sources.size());
    // The description can raise the flag but never clear it: a key file found on disk counts even
    // when the description says otherwise.
    if (desc->Encrypted) out.Encrypted = true;
    if (!desc->Software.Name.empty()) out.Software = desc->Software.Name + " " + desc->Software.Version;
  }
  // The description is written now and then and may lag behind (or be
  // missing): what the manifest folders hold is the count.
  if (const ManifestCounts counted = CountManifests(path); counted.manifests > 0) {
    out.SourceCount = counted.sources;
    out.SnapshotCount = counted.manifests;
  }
  // Falls back to looking at the folder's layout when the description is missing or names no
  // format.
  if (out.Format.empty()) out.Format = ombrel::simple::DetectRepoFormat(path) == 1 ? "ombrel" : "unknown";
  return out;
}

std::vector<repository::DriveCandidate> repositoryService::GetDriveCandidates(const base::Context&) { return {}; }

base::Status repositoryService::Remove(const base::Context& ctx, const std::string& path) {
  const std::string p = resolveLookupPath(path);
  // The record goes first, and a failure here ends the call with the sources untouched. Once it is
  // gone, trouble with the sources is at most logged and the call still returns ok.
  BASE_RETURN_IF_ERROR(d_.Repo->Delete(ctx, p));
  auto src = sources();
  if (!src) return base::OkStatus();
  auto list = src->List(ctx);
  if (!list.ok()) {
    repoLog().Error("failed to list sources for repo path cleanup", {{"error", list.error()}});
    return base::OkStatus();
  }
  for (const auto& s : *list) {
    auto paths = src->GetRepoPaths(ctx, s.ID);
    if (!paths.ok()) continue;
    // Compared in lookup form, so a path held as written ("/d/Repo/") goes
    // too and is not registered again at the next start.
    std::vector<std::string> keep;
    for (const auto& rp : *paths) {
      if (resolveLookupPath(rp) != p) keep.push_back(rp);
    }
    // Equal sizes mean that nothing matched, so this source is not rewritten. If the removed path
    // was the only one, clearing is enough and no empty list is set.
    if (keep.size() == paths->size()) continue;
    (void)src->ClearRepoPaths(ctx, s.ID);
    if (!keep.empty()) (void)src->SetRepoPaths(ctx, s.ID, keep);
    repoLog().Info("removed repo path from source", {{"source_id", s.ID}, {"repo_path", p}});
  }
  return base::OkStatus();
}

base::Status repositoryService::Rename(const base::Context& ctx, const std::string& path, const std::string& name) {
  return d_.Repo->UpdateDisplayName(ctx, resolveLookupPath(path), name);
}

base::Status repositoryService::MarkReachable(const base::Context& ctx, const std::string& path) {
  return d_.Repo->MarkReachable(ctx, path);
}

// --- probes -------------------------------------------------------------------

base::Result<std::shared_ptr<cloud::Backend>> repositoryService::openCloud(const base::Context& ctx, int64_t backend_id,
                                                                           const std::string& base_path) {
  // Each missing piece gets its own error: no store, a failed read, no such record, no factory. On
  // success the backend belongs to the caller, who has to close it.
  if (!d_.CloudRepo) return base::Error("cloud repo not available");
  auto rec = d_.CloudRepo->GetByID(ctx, backend_id);
  if (!rec.ok()) return base::Errorf("cloud backend %d: %w", backend_id, rec.error());
  if (!rec->has_value()) return base::Errorf("cloud backend %d not found", backend_id);
  if (!d_.Factory) {
    return base::Errorf("cloud backend not configured: cloudBackendRepo=%v backendFactory=%v", true, false);
  }
  // The cache folder is derived from the formatted path, so equal backend IDs and folders lead to
  // the same cache folder whichever method opens them.
  const std::string path = repository::FormatCloudPath(backend_id, base_path);
  return d_.Factory->Create(cloud::CloudConfigFromBackend(**rec, base_path), cloud::BackendCacheDir(d_.DataDir, path));
}

// Every failure counts as false: a bad path, a backend that does not open, a failed request. So
// false means "no key file was seen", not "there is none". AddCloud asks the backend itself,
// because before a key is written a failed check has to refuse.
bool repositoryService::checkCloudEncrypted(const base::Context& ctx, const std::string& cloud_path) {
  auto parsed = repository::ParseCloudPath(cloud_path);
  if (parsed.BackendID <= 0 || !d_.CloudRepo) return false;
  auto b = openCloud(ctx, parsed.BackendID, parsed.Folder);
  if (!b.ok()) return false;
  auto has = (*b)->Exists(ctx, ombrel::simple::KeyFileKey());
  (void)(*b)->Close();
  return has.ok() && *has;
}

// Unlike checkCloudEncrypted this passes failures on, so callers can tell "no key file" from "no
// answer". The backend is closed in both cases.
base::Result<bool> repositoryService::probePeerRepoKey(const base::Context& ctx, const std::string& peer_path) {
  auto b = BASE_TRY(buildPeerBackendFromRepo(ctx, d_.PeerRepo, peer_path));
  auto has = b->Exists(ctx, ombrel::simple::KeyFileKey());
  (void)b->Close();
  return has;
}

// Falls back to "s3" when the backend is unknown or cannot be read, so a record can still be made
// for the path.
std::string repositoryService::resolveCloudRepoType(const base::Context& ctx, const std::string& cloud_path) {
  auto parsed = repository::ParseCloudPath(cloud_path);
  if (!d_.CloudRepo || parsed.BackendID <= 0) return "s3";
  auto b = d_.CloudRepo->GetByID(ctx, parsed.BackendID);
  if (!b.ok() || !b->has_value()) return "s3";
  return RecordTypeFor((*b)->Type);
}

// --- adding -------------------------------------------------------------------

namespace {

// The kind marks an error as caused by the caller's input. Failures of stores and backends go
// through Errorf without this kind, so the two can be told apart.
base::Error invalidRepo(std::string message) {
  return base::Error::OfKind(repository::ErrInvalidRepository, std::move(message));
}

}  // namespace

base::Status repositoryService::checkLocalRepoPath(const base::Context& ctx, const std::string& path) {
  // System calls such as stat stop at a NUL byte while std::string does not. Without this check
  // the path that is tested and the path that is stored could differ.
  if (path.find('\0') != std::string::npos) return invalidRepo("repository path must not contain a NUL byte");
  if (path.empty() || path.front() != '/') {
    return invalidRepo(base::Format("repository path must be an absolute path: %q", path));
  }
  const std::string n = repository::normalizeRepoPath(path);
  // The first test looks at the path as text; the second catches one that is written differently
  // but resolves to "/".
  if (n == "/" || restore::ResolveDeepestAncestor(n) == "/") {
    return invalidRepo("repository path cannot be the root folder");
  }
  if (restore::InSystemDirectory(n)) {
    return invalidRepo(base::Format("repository path cannot be inside a system directory: %s", n));
  }
  if (restore::InsideFolder(d_.DataDir, n)) {
    return invalidRepo(base::Format("repository path cannot be inside the server's data folder: %s", n));
  }
  struct stat st {};
  // The folder has to exist already: adding a repository does not create it, so a mistyped path is
  // refused here and not turned into a new folder.
  if (::stat(n.c_str(), &st) != 0) {
    return base::Error::OfKind(repository::ErrInvalidRepository,
                               base::Format("path not accessible: stat %s: %s", path, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return invalidRepo(base::Format("repository path is not a folder: %s", n));
  if (auto src = sources()) {
    auto list = src->List(ctx);
    // Without the list the check cannot be made: refuse rather than let a
    // source become its own repository.
    if (!list.ok()) return base::Errorf("list sources: %w", list.error());
    for (const auto& s : *list) {
      // A source path that is not absolute is passed over: normalising it would turn it into an
      // absolute path that the source never named.
      if (s.Path.empty() || s.Path.front() != '/') continue;
      const std::string sp = repository::normalizeRepoPath(s.Path);
      // Compares the cleaned paths and then the resolved ones, so a link to the source's folder is
      // caught too. Just the same folder is refused: with a source /srv/home, the repository
      // /srv/home fails, while /srv/home/Backups passes and is later excluded by
      // autoExcludeRepoFromExistingSources.
      if (sp == n || restore::ResolveDeepestAncestor(sp) == restore::ResolveDeepestAncestor(n)) {
        return invalidRepo(
            base::Format("repository path is the folder of source %q (id %d): a source cannot be "
                         "backed up into itself",
                         s.Name, s.ID));
      }
    }
  }
  return base::OkStatus();
}

base::Error repositoryService::alreadyRegistered(const Repository& existing) {
  return base::Error::OfKind(repository::ErrRepositoryExists,
                             base::Format("repository already registered: %s (id %d)", existing.Path, existing.ID));
}

// Runs in a fixed order: check the path, take the locks, look for a record, initialise the folder
// if it is no repository yet, unlock, and only then create the record. A failed initialisation or
// unlock therefore leaves nothing registered.
base::Result<Repository> repositoryService::AddLocal(const base::Context& ctx, const std::string& path,
                                                     const std::string& password, bool encrypt) {
  BASE_RETURN_IF_ERROR(checkLocalRepoPath(ctx, path));
  auto mu = addLock(path);
  std::lock_guard held(*mu);
  const std::string n = repository::normalizeRepoPath(path);
  // A differently written path of the same folder takes another lock: hold
  // the normal form's lock too, so two adds of one folder never both
  // initialise it.
  std::shared_ptr<std::mutex> nmu = n == path ? nullptr : addLock(n);
  std::unique_lock<std::mutex> nheld;
  // A path already in normal form takes one lock, since locking a std::mutex twice in one thread
  // is undefined. Otherwise the order is the written form first, then the normal one. An add of
  // "/d/r/" may wait for one of "/d/r", but the latter holds a single lock and never waits for the
  // former.
  if (nmu) nheld = std::unique_lock<std::mutex>(*nmu);
  if (auto existing = BASE_TRY(lookup(ctx, n))) {
    repoLog().Info("local repository already exists", {{"normalized", n}, {"path", path}, {"id", existing->ID}});
    return alreadyRegistered(*existing);
  }
  // A folder that is already a repository is taken over as it is, with its own key and password.
  // The demand for a password when encrypt is set applies only to a folder that still has to be
  // initialised.
  if (!ombrel::simple::IsQZRepo(path)) {
    base::Status init;
    if (encrypt && !password.empty()) {
      init = ombrel::simple::InitRepoWithPassword(path, "default", password);
    } else if (encrypt) {
      return invalidRepo(
          "encryption requested but no password provided; a password is required for encrypted repositories");
    } else {
      init = ombrel::simple::InitRepo(path, "default");
    }
    if (!init.ok()) return base::Errorf("init OMBREL repo: %w", init.error());
  }
  // What is on disk wins over the flag: adding a folder that has a key file with encrypt=false
  // still records it as encrypted.
  bool encrypted = encrypt;
  if (Exists(ombrel::simple::KeyFilePath(path))) {
    encrypted = true;
  } else if (!ombrel::simple::IsQZRepo(path)) {
    encrypted = false;
  }
  // Without a password the repository is registered without an unlock, and the caller can unlock
  // it later.
  if (encrypted && !password.empty()) {
    // A password that does not open the repository is the caller's input.
    if (auto u = Unlock(ctx, n, password); !u.ok()) {
      return invalidRepo(base::Format("unlock encrypted repository: %s", u.error().message()));
    }
  }
  Repository r;
  r.Path = n;
  r.Type = "local";
  r.Format = repository::kFormatOMBREL;
  r.Encrypted = encrypted;
  r.CreatedAt = nowMicros();
  if (auto c = d_.Repo->Create(ctx, &r); !c.ok()) return base::Errorf("create repository: %w", c.error());
  // Done after the record exists, so a source that contains this folder does not back up the
  // repository into itself.
  autoExcludeRepoFromExistingSources(ctx, n);
  return r;
}

namespace {
// Written by hand without escaping, which works because the single inserted value is a formatted
// time. A value with free text would need a JSON writer.
std::string RemoteConfigBytes(base::Time now) {
  return "{\"version\":1,\"format\":\"ombrel\",\"created_at\":\"" + now.UTC().FormatRFC3339() + "\"}";
}
}  // namespace

base::Result<Repository> repositoryService::AddCloud(const base::Context& ctx, int64_t backend_id,
                                                     const std::string& base_path, const std::string& password,
                                                     bool encrypt) {
  // The path is formatted and then parsed again, so that the lock, the lookup, the cache folder
  // and the record all use one form of it.
  const std::string p = repository::FormatCloudPath(backend_id, base_path);
  const std::string b = repository::ParseCloudPath(p).Folder;
  auto mu = addLock(p);
  std::lock_guard held(*mu);
  // A password on its own turns encryption on, even with encrypt=false.
  const bool encrypting = encrypt || !password.empty();
  std::shared_ptr<cloud::Backend> backend;
  std::string type = "s3";
  // Without a backend store no backend is opened and nothing is uploaded; just the record is
  // created, with type "s3".
  if (d_.CloudRepo) {
    auto rec = d_.CloudRepo->GetByID(ctx, backend_id);
    if (!rec.ok()) return base::Errorf("cloud backend %d: %w", backend_id, rec.error());
    if (!rec->has_value()) return invalidRepo(base::Format("cloud backend not found: %d", backend_id));
    type = RecordTypeFor((*rec)->Type);
    if (!d_.Factory) {
      return base::Errorf("create cloud backend for encryption setup: %w",
                          base::Error("cloud backend not configured: cloudBackendRepo=true backendFactory=false"));
    }
    auto opened = d_.Factory->Create(cloud::CloudConfigFromBackend(**rec, b), cloud::BackendCacheDir(d_.DataDir, p));
    if (!opened.ok()) return base::Errorf("create cloud backend for encryption setup: %w", opened.error());
    backend = *opened;
  }
  // Closes the backend on every way out of the function, the early returns included. It is
  // declared after the lock guard and so runs before the lock is released: another add of the same
  // path starts only once this backend is closed.
  struct Closer {
    std::shared_ptr<cloud::Backend>& b;
    ~Closer() {
      if (b) (void)b->Close();
    }
  } closer{backend};

  // This check and the key check below come before the first upload, so a refused add leaves the
  // remote folder unchanged.
  if (auto existing = BASE_TRY(lookup(ctx, p))) {
    repoLog().Info("cloud repository already exists", {{"existing_id", existing->ID}, {"repo", p}});
    return alreadyRegistered(*existing);
  }
  if (encrypting && backend) {
    // Never replace the key that earlier blobs were sealed with; a failed
    // check says nothing, so it refuses too.
    auto has = backend->Exists(ctx, ombrel::simple::KeyFileKey());
    if (!has.ok()) return base::Errorf("check remote key file: %w", has.error());
    if (*has) return base::Errorf("cloud repository already encrypted on remote: %s", p);
  }
  if (backend) {
    if (auto st = backend->Put(ctx, ombrel::simple::ConfigKey(), base::AsBytes(RemoteConfigBytes(d_.Clock->Now())));
        !st.ok()) {
      return base::Errorf("upload repo config: %w", st.error());
    }
  }
  if (encrypting) {
    std::string pw = password;
    // Encryption without a password gets a generated one, so that createCloudKeyFile never
    // receives an empty password.
    if (pw.empty()) pw = BASE_TRY(generateRandomPassword());
    if (backend) {
      if (auto st = createCloudKeyFile(ctx, *backend, pw, p); !st.ok()) {
        return base::Errorf("create cloud key file: %w", st.error());
      }
    }
  }
  Repository r;
  r.Path = p;
  r.Type = type;
  r.Encrypted = encrypting;
  r.CreatedAt = nowMicros();
  r.CloudConfig = cloudView(backend_id, b);
  if (auto c = d_.Repo->Create(ctx, &r); !c.ok()) {
    // rollbackCloudSetup: the remote objects of this add go again.
    if (backend) {
      (void)backend->Delete(ctx, ombrel::simple::ConfigKey());
      // The key file is removed only if this call wrote it. An earlier one cannot be hit, because
      // the check above refuses an encrypting add when the remote already has a key file.
      if (encrypting) (void)backend->Delete(ctx, ombrel::simple::KeyFileKey());
    }
    return base::Errorf("create cloud repository: %w", c.error());
  }
  return r;
}

// The peer path is used exactly as given for the lock, the lookup and the record. The peer is
// contacted only when encryption is wanted; a plain add makes just the local record.
base::Result<Repository> repositoryService::AddPeer(const base::Context& ctx, const std::string& path,
                                                    const std::string& display_name, const std::string& password,
                                                    bool encrypt) {
  auto parsed = repository::ParsePeerRepoPath(path);
  if (!parsed.ok) {
    return invalidRepo(base::Format("invalid peer repo path: %q (expected peer://<peerID>/<repoID>)", path));
  }
  if (parsed.PeerID < 1 || parsed.RepoID < 1) {
    return invalidRepo("invalid peer repo path: peer_id and repo_id must be positive");
  }
  auto mu = addLock(path);
  std::lock_guard held(*mu);
  if (auto existing = BASE_TRY(lookup(ctx, path))) {
    repoLog().Info("peer repository already exists", {{"path", path}});
    return alreadyRegistered(*existing);
  }
  const bool encrypting = encrypt || !password.empty();
  if (encrypting) {
    if (!d_.PeerRepo) return base::Error("peer repo not configured, cannot set up encryption");
    auto backend = buildPeerBackendFromRepo(ctx, d_.PeerRepo, path);
    if (!backend.ok()) return backend.error();
    // There is no closing guard as in AddCloud: b is closed by hand before every return of this
    // block. A new early return here needs its own Close.
    auto& b = **backend;
    auto has = b.Exists(ctx, ombrel::simple::KeyFileKey());
    if (!has.ok()) {
      // The key probe must answer before a key is written: without it a
      // second key could replace the one earlier blobs were sealed with.
      (void)b.Close();
      return base::Errorf("failed to probe remote peer repository: %w", has.error());
    }
    if (*has) {
      (void)b.Close();
      return base::Errorf(
          "peer repository already encrypted on remote: %s (use connect/unlock flow with the existing password "
          "instead of creating a new one, otherwise previously uploaded blobs will become undecryptable)",
          path);
    }
    if (auto st = b.Put(ctx, ombrel::simple::ConfigKey(), base::AsBytes(RemoteConfigBytes(d_.Clock->Now())));
        !st.ok()) {
      (void)b.Close();
      return base::Errorf("upload repo config to peer: %w", st.error());
    }
    std::string pw = password;
    if (pw.empty()) {
      auto g = generateRandomPassword();
      if (!g.ok()) {
        (void)b.Close();
        return base::Errorf("generate peer key password: %w", g.error());
      }
      pw = *g;
    }
    if (auto st = createCloudKeyFile(ctx, b, pw, path); !st.ok()) {
      (void)b.Close();
      return base::Errorf("create peer key file: %w", st.error());
    }
    // The config and the key file are already on the peer at this point, so a failed close is only
    // logged and the record is still made.
    if (auto st = b.Close(); !st.ok()) {
      repoLog().Warn("peer backend close failed (session may expire on remote)", {{"error", st.error()}});
    }
  }
  Repository r;
  r.Path = path;
  r.DisplayName = display_name;
  r.Type = "peer";
  r.Format = repository::kFormatOMBREL;
  r.Encrypted = encrypting;
  r.CreatedAt = nowMicros();
  if (auto c = d_.Repo->Create(ctx, &r); !c.ok()) return base::Errorf("create peer repository: %w", c.error());
  repoLog().Info("peer repository registered",
                 {{"path", path}, {"display_name", display_name}, {"encrypted", encrypting}});
  return r;
}

// --- connecting -----------------------------------------------------------------

repository::ConnectResult repositoryService::result(const base::Context& ctx, const std::string& record_path,
                                                    const std::string& status_path, bool recovered) {
  repository::ConnectResult out;
  // The record and the status are read again, so the caller sees what is stored now. The connect
  // has already succeeded, so a failed read leaves that part at its defaults and is not reported
  // as an error.
  if (auto r = d_.Repo->GetByPath(ctx, record_path); r.ok() && r->has_value()) out.Repo = **r;
  if (auto s = GetStatus(ctx, status_path); s.ok()) out.Status = *s;
  out.Recovered = recovered;
  return out;
}

// May be called only after this very connect created the record; on any other path it would delete
// a registration that was there before. It returns the original cause even when the deletion
// fails, since that is what the caller has to act on.
base::Error repositoryService::forgetFailedConnect(const base::Context& ctx, const std::string& record_path,
                                                   base::Error cause) {
  // The record was made for this connect only: a connect that fails leaves
  // nothing registered.
  if (auto st = d_.Repo->Delete(ctx, record_path); !st.ok()) {
    repoLog().Error("remove record of a failed connect", {{"repo", record_path}, {"error", st.error()}});
  }
  return cause;
}

base::Result<repository::ConnectResult> repositoryService::ConnectToRepository(const base::Context& ctx,
                                                                               const std::string& path,
                                                                               const std::string& password,
                                                                               const std::string& recovery_code) {
  // A recovery code is only used together with the password that protects it.
  const std::string code = password.empty() ? std::string() : recovery_code;
  if (repository::IsCloudPath(path)) return connectCloud(ctx, repository::normalizeRepoPath(path), password, code);
  if (repository::IsPeerPath(path)) return connectPeer(ctx, path, password, code);
  return connectLocal(ctx, path, password, code);
}

base::Result<repository::ConnectResult> repositoryService::connectLocal(const base::Context& ctx,
                                                                        const std::string& path,
                                                                        const std::string& password,
                                                                        const std::string& code) {
  BASE_RETURN_IF_ERROR(checkLocalRepoPath(ctx, path));
  if (!Exists(ombrel::simple::MetaDir(path))) return invalidRepo(base::Format("not a tarnel repository: %s", path));
  const bool e = Exists(ombrel::simple::KeyFilePath(path));
  // The path is looked up as written first and in its normal form further down. A new record is
  // made only when neither is registered, and then under the normal form.
  if (auto rec = BASE_TRY(lookup(ctx, path))) {
    auto s = BASE_TRY(GetStatus(ctx, path));
    // The password or code is used only while the repository is locked. If its key is already
    // stored, the call returns the current state without trying either.
    if (s.Locked && e && !password.empty()) {
      if (!code.empty()) {
        if (auto st = ImportRecoveryCode(ctx, path, code, password); !st.ok()) {
          return base::Errorf("recover key: %w", st.error());
        }
        return result(ctx, path, path, true);
      }
      if (auto st = Unlock(ctx, path, password); !st.ok()) return base::Errorf("unlock: %w", st.error());
    }
    return result(ctx, path, path, false);
  }
  const std::string n = repository::normalizeRepoPath(path);
  if (BASE_TRY(lookup(ctx, n))) return result(ctx, n, n, false);
  Repository r;
  r.Path = n;
  r.Type = "local";
  r.Encrypted = e;
  r.CreatedAt = nowMicros();
  if (auto desc = fsutil::ReadRepoDescription(path); desc.ok()) r.DisplayName = desc->DisplayName;
  if (auto c = d_.Repo->Create(ctx, &r); !c.ok()) return base::Errorf("create repository record: %w", c.error());
  // The record already exists here, so both failures go through forgetFailedConnect to take it out
  // again. An encrypted repository connected without a password keeps its record and can be
  // unlocked later.
  if (e && !password.empty()) {
    if (!code.empty()) {
      if (auto st = ImportRecoveryCode(ctx, n, code, password); !st.ok()) {
        return forgetFailedConnect(ctx, n, base::Errorf("recover key: %w", st.error()));
      }
    } else if (auto st = Unlock(ctx, n, password); !st.ok()) {
      return forgetFailedConnect(ctx, n, base::Errorf("unlock: %w", st.error()));
    }
  }
  autoExcludeRepoFromExistingSources(ctx, n);
  return result(ctx, n, n, false);
}

base::Result<repository::ConnectResult> repositoryService::connectPeer(const base::Context& ctx,
                                                                       const std::string& path,
                                                                       const std::string& password,
                                                                       const std::string& code) {
  if (BASE_TRY(lookup(ctx, path))) {
    auto s = BASE_TRY(GetStatus(ctx, path));
    if (s.Locked && s.Encrypted && !password.empty()) {
      if (auto st = Unlock(ctx, path, password); !st.ok()) return base::Errorf("unlock: %w", st.error());
    }
    return result(ctx, path, path, false);
  }
  // The probe comes before the record is created, so a peer that does not answer leaves nothing to
  // undo.
  auto has = probePeerRepoKey(ctx, path);
  if (!has.ok()) return base::Errorf("failed to probe remote peer repository: %w", has.error());
  // Connecting is for repositories that already have a key file on the peer; one without is sent
  // to AddPeer's way of setting it up.
  if (!*has) {
    return base::Errorf("peer repository is not encrypted on remote: %s (use create flow to initialize it)", path);
  }
  auto parsed = repository::ParsePeerRepoPath(path);
  std::string name;
  if (d_.PeerRepo) {
    if (auto p = d_.PeerRepo->GetByID(ctx, parsed.PeerID); p.ok()) name = p->Name;
  }
  if (name.empty()) name = base::Format("peer-%d/%d", parsed.PeerID, parsed.RepoID);
  Repository r;
  r.Path = path;
  r.DisplayName = name;
  r.Type = "peer";
  r.Format = repository::kFormatOMBREL;
  r.Encrypted = true;
  r.CreatedAt = nowMicros();
  if (auto c = d_.Repo->Create(ctx, &r); !c.ok()) return base::Errorf("create peer repository record: %w", c.error());
  if (!code.empty()) {
    if (auto st = ImportRecoveryCode(ctx, path, code, password); !st.ok()) {
      return forgetFailedConnect(ctx, path, base::Errorf("recover key: %w", st.error()));
    }
  } else if (!password.empty()) {
    if (auto st = Unlock(ctx, path, password); !st.ok()) {
      return forgetFailedConnect(ctx, path, base::Errorf("unlock: %w", st.error()));
    }
  }
  return result(ctx, path, path, false);
}

base::Result<repository::ConnectResult> repositoryService::connectCloud(const base::Context& ctx,
                                                                        const std::string& path,
                                                                        const std::string& password,
                                                                        const std::string& code) {
  // The cloud path is built the way AddCloud builds it, so a trailing "/"
  // or blanks never register a second record of one repository.
  const auto given = repository::ParseCloudPath(path);
  // A path without a usable backend ID cannot be rebuilt and is used as given; the record then
  // gets no cloud details and keeps the type "s3".
  const std::string c = given.BackendID > 0 ? repository::FormatCloudPath(given.BackendID, given.Folder) : path;
  const auto parsed = repository::ParseCloudPath(c);
  if (BASE_TRY(lookup(ctx, c))) {
    auto s = BASE_TRY(GetStatus(ctx, c));
    if (s.Locked && s.Encrypted && !password.empty()) {
      if (!code.empty()) {
        if (auto st = ImportRecoveryCode(ctx, c, code, password); !st.ok()) {
          return base::Errorf("recover key: %w", st.error());
        }
        return result(ctx, c, c, true);
      }
      if (auto st = Unlock(ctx, c, password); !st.ok()) return base::Errorf("unlock: %w", st.error());
    }
    return result(ctx, c, c, false);
  }
  const bool e = checkCloudEncrypted(ctx, c);
  Repository r;
  r.Path = c;
  r.Type = "s3";
  if (d_.CloudRepo && parsed.BackendID > 0) {
    auto b = d_.CloudRepo->GetByID(ctx, parsed.BackendID);
    if (b.ok() && b->has_value()) {
      r.Type = RecordTypeFor((*b)->Type);
      // The name is built from the backend's type and the last folder element: "webdav" with the
      // folder "backups/pc1" gives "webdav-pc1", and an empty folder gives just "webdav".
      r.DisplayName = (*b)->Type;
      const std::string last = LastElement(parsed.Folder);
      if (!last.empty()) r.DisplayName += "-" + last;
    }
  }
  r.Encrypted = e;
  r.CreatedAt = nowMicros();
  if (parsed.BackendID > 0) r.CloudConfig = cloudView(parsed.BackendID, parsed.Folder);
  if (auto st = d_.Repo->Create(ctx, &r); !st.ok()) {
    return base::Errorf("create cloud repository record: %w", st.error());
  }
  // The record is already stored by now, so a code or password that fails has to remove it again
  // before the error goes back.
  if (e && !code.empty()) {
    if (auto st = ImportRecoveryCode(ctx, c, code, password); !st.ok()) {
      return forgetFailedConnect(ctx, c, base::Errorf("recover key: %w", st.error()));
    }
  } else if (e && !password.empty()) {
    if (auto st = Unlock(ctx, c, password); !st.ok()) {
      return forgetFailedConnect(ctx, c, base::Errorf("unlock: %w", st.error()));
    }
  }
  return result(ctx, c, c, false);
}

// --- contents -------------------------------------------------------------------

base::Result<std::vector<repository::ManifestSnapshot>> repositoryService::ListManifestSnapshots(
    const base::Context& ctx, const std::string& path, int64_t source_id) {
  // The form used while no source store is set: source 7 is looked up as "unknown/7".
  std::string cloud_id = "unknown/" + std::to_string(source_id);
  if (auto src = sources()) cloud_id = source::ResolveCloudID(*src, ctx, source_id);
  auto list = ombrel::simple::ListManifests(ombrel::simple::MetaDir(path), cloud_id);
  if (!list.ok()) return base::Errorf("list manifests: %w", list.error());
  std::vector<repository::ManifestSnapshot> out;
  for (const auto& m : list->manifests) {
    out.push_back({m->Timestamp, m->DeviceID, m->Stats.FileCount, m->Stats.TotalSize, m->Stats.NewFiles});
  }
  return out;
}

base::Result<base::Bytes> repositoryService::ReadBlob(const base::Context& ctx, const std::string& path,
                                                      const std::string& hash) {
  // Cut before the hash is checked, because the error for a bad hash needs it as well. substr from
  // position 0 does not throw on a shorter text; it returns what there is.
  const std::string shortHash = hash.substr(0, 8);
  // The hash names a file under the repository: only a blob key does.
  if (!ombrel::simple::IsValidBlobHash(hash)) {
    return base::Errorf("read blob %s: %w", shortHash, base::Error(ombrel::simple::ErrInvalidBlobHash));
  }
  auto stored = ombrel::fsutil::ReadFile(ombrel::simple::BlobPath(path, hash));
  if (!stored.ok()) return base::Errorf("read blob %s: %w", shortHash, stored.error());
  // Stays empty for a blob that is not sealed, so plain blobs can be read without a key store.
  // Just a sealed record needs the key and can fail as locked.
  base::SecretBytes key;
  if (ombrel::simple::IsBlobRecord(*stored)) {
    if (!d_.KeyStore || !d_.KeyStore->HasKey(ctx, path)) {
      return base::Errorf(
          "read blob %s: %w", shortHash,
          base::Error::OfKind(errkind::ErrRepositoryLocked, "repository is locked: no key in the key store"));
    }
    auto k = d_.KeyStore->LoadKey(ctx, path);
    if (!k.ok()) return base::Errorf("read blob %s: load key: %w", shortHash, k.error());
    key = std::move(*k);
  }
  auto plain = ombrel::simple::DecodeStoredBlob(*stored, key.view(), hash);
  if (!plain.ok()) return base::Errorf("read blob %s: %w", shortHash, plain.error());
  return plain;
}

namespace {
// The bytes of every regular file below a folder. Links are counted as
// themselves, never followed (a link to a large folder elsewhere is not
// this repository's), and an entry that cannot be read is skipped.
int64_t storedBytesOfFolder(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int64_t total = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  // Two error codes with different effects: ec belongs to the walk and ends it, keeping the total
  // so far, while sec belongs to one entry and merely skips it, for example a file deleted between
  // listing and reading its size.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    const auto size = it->file_size(sec);
    if (!sec) total += static_cast<int64_t>(size);
  }
  return total;
}
}  // namespace

base::Result<repository::CompressionStats> repositoryService::GetCompressionStats(const base::Context& ctx,
                                                                                  const std::string& path) {
  repository::CompressionStats out;
  // Blob hash to raw size, from the recorded references. Without a database the map is empty, and
  // the figures that depend on it stay zero or come from the stored files.
  std::map<std::string, int64_t> raw;
  if (d_.DB) {
    auto sizes = sqlite::SnapshotBlobRefRepo(d_.DB).BlobSizesOfRepo(ctx, path);
    if (!sizes.ok()) return base::Errorf("query raw stats: %w", sizes.error());
    raw = std::move(*sizes);
  }
  // Local and peer paths return from this block, before the ratio at the end is computed. For a
  // peer path only the recorded count and raw bytes are filled in.
  if (!repository::IsCloudPath(path)) {
    // The raw figures are the blobs recorded for the path and their sizes.
    out.TotalBlobs = static_cast<int64_t>(raw.size());
    for (const auto& [hash, size] : raw) out.TotalRawBytes += size;
    // Blob references are not recorded for every run, so the figures of a
    // local repository that hold its size are those of what it stores: its
    // blobs and their bytes on disk. Only a folder that cannot be listed
    // leaves them to the records.
    if (!repository::IsRemotePath(path)) {
      // StoredBytes takes in every regular file below the folder, whereas TotalCompressedBytes
      // adds up the blobs alone, so the first is normally the larger.
      out.StoredBytes = storedBytesOfFolder(path);
      auto listed = ombrel::simple::NewLocalBlobStore(path)->ListWithModTime(ctx, "");
      if (listed.ok()) {
        // The records' count is kept when there is one; the files are counted only when nothing is
        // recorded. The byte total comes from the files either way.
        if (raw.empty()) out.TotalBlobs = static_cast<int64_t>(listed->size());
        for (const auto& b : *listed) out.TotalCompressedBytes += b.Size;
      } else {
        base::Log().Warn("repository size: list blobs failed",
                         {{"component", "repository"}, {"path", path}, {"error", listed.error()}});
      }
    }
    return out;
  }
  {
    // From here on problems are logged, not returned: a backend that cannot be opened or an index
    // that cannot be read gives a result whose size figures stay at zero.
    auto log = base::Log().With({{"component", "getcompressionstats"}});
    auto parsed = repository::ParseCloudPath(path);
    if (parsed.BackendID <= 0) {
      log.Info("parse cloud path : invalid", {{"path", path}});
    } else if (d_.CloudRepo) {
      auto b = openCloud(ctx, parsed.BackendID, parsed.Folder);
      if (!b.ok()) {
        // The log text is chosen by the wording of the error, so changing "not found" in
        // openCloud's message would change which line is logged.
        log.Info(b.error().message().find("not found") != std::string::npos ? "cloud backend not found"
                                                                            : "create cloud backend",
                 {{"backend", b.error()}});
      } else {
        auto index = (*b)->Get(ctx, "index.json");
        (void)(*b)->Close();
        base::Json j;
        if (!index.ok()) {
          log.Info("download index.json", {{"index.json", index.error()}});
        } else if (auto parsedIndex = base::JsonParse(base::AsString(*index));
                   !parsedIndex.ok() || !parsedIndex->is_object() ||
                   (parsedIndex->contains("entries") && !(*parsedIndex)["entries"].is_object())) {
          log.Info("parse index.json",
                   {{"index.json", parsedIndex.ok() ? base::Error("entries is not an object") : parsedIndex.error()}});
        } else {
          const bool e = checkCloudEncrypted(ctx, path);
          // A missing "entries" counts as an empty index. One that is present but not an object
          // was turned away above, because the loop needs keys and values.
          const base::Json entries = parsedIndex->value("entries", base::Json::object());
          for (auto it = entries.begin(); it != entries.end(); ++it) {
            int64_t s =
                it.value().is_object() && it.value().contains("length") && it.value()["length"].is_number_integer()
                    ? it.value()["length"].get<int64_t>()
                    : 0;
            // Every object the index lists takes its length, recorded
            // blob or not.
            if (s > 0) out.StoredBytes += s;
            auto r = raw.find(it.key());
            if (r == raw.end()) continue;
            // In an encrypted repository a length above 28 is lowered by 28 before it is compared
            // with the raw size: 128 counts as 100, while 28 or less stays as it is. StoredBytes
            // was raised before this and keeps the full 128.
            if (e && s > 28) s -= 28;
            out.TotalRawBytes += r->second;
            out.TotalCompressedBytes += s;
            // A blob stored at exactly its raw size has gained nothing and counts as
            // incompressible.
            if (s < r->second) {
              ++out.CompressibleBlobs;
              out.CompressibleRawBytes += r->second;
            } else {
              ++out.IncompressibleBlobs;
              out.IncompressibleRawBytes += r->second;
            }
          }
          // Takes in all entries of the index, also those without a recorded raw size, so it can
          // exceed the compressible and incompressible blobs together.
          out.TotalBlobs = static_cast<int64_t>(entries.size());
        }
      }
    }
  }
  if (out.TotalRawBytes > 0) {
    // The share that was saved: 1000 raw bytes stored as 250 give 0.75. It goes below zero when
    // blobs grew, so 100 stored as 120 give -0.2. The test above keeps a repository without raw
    // figures from dividing by zero.
    out.Ratio = 1.0 - static_cast<double>(out.TotalCompressedBytes) / static_cast<double>(out.TotalRawBytes);
  }
  return out;
}

// --- repositories and sources ---------------------------------------------------

namespace {
// The repository's path relative to a source folder that contains it.
std::optional<std::string> ExcludeFor(const source::Source& s, const std::string& repo) {
  // For the source /srv/home and the repository /srv/home/Backups/Repo the result is
  // "Backups/Repo". Both paths are normalised first, so a trailing "/" on either does not matter.
  if (s.Path.empty()) return std::nullopt;
  return pathutil::RelIfInside(repository::normalizeRepoPath(s.Path), repository::normalizeRepoPath(repo));
}
}  // namespace

void repositoryService::autoExcludeRepoFromExistingSources(const base::Context& ctx, const std::string& path) {
  auto src = sources();
  if (!src || path.empty()) return;
  auto log = base::Log().With({{"component", "repository-service"}});
  auto list = src->List(ctx);
  if (!list.ok()) {
    log.Warn("auto-exclude: list sources failed", {{"error", list.error()}});
    return;
  }
  // Taken by value, because the patterns are changed and the whole source is then handed to
  // Update. A failed update is logged and the next source still gets its turn.
  for (auto s : *list) {
    auto rel = ExcludeFor(s, path);
    if (!rel) continue;
    // Skipping a pattern that is already there keeps repeated calls from adding it twice or
    // writing the source again.
    if (std::find(s.ExcludePatterns.begin(), s.ExcludePatterns.end(), *rel) != s.ExcludePatterns.end()) continue;
    s.ExcludePatterns.push_back(*rel);
    if (auto st = src->Update(ctx, &s); !st.ok()) {
      log.Warn("auto-exclude: update source excludes failed", {{"source_id", s.ID}, {"error", st.error()}});
    } else {
      log.Info("auto-excluded new repository from existing source",
               {{"source_id", s.ID}, {"source_path", s.Path}, {"excluded_path", path}});
    }
  }
}

std::vector<repository::AutoExcludedSource> repositoryService::QueryAutoExcludedSources(const base::Context& ctx,
                                                                                        const std::string& path) {
  std::vector<repository::AutoExcludedSource> out;
  auto src = sources();
  if (!src || path.empty()) return out;
  auto list = src->List(ctx);
  if (!list.ok()) {
    base::Log().Warn("query auto-excluded sources: list sources failed",
                     {{"component", "repository-service"}, {"error", list.error()}});
    return out;
  }
  for (const auto& s : *list) {
    // Worked out from the paths alone. The stored patterns are not read, so a source is listed
    // here even if its user has since removed the pattern.
    if (auto rel = ExcludeFor(s, path)) out.push_back({s.ID, s.Name, s.Path, *rel});
  }
  return out;
}

// Brings the registry in line with the repository paths of the sources. It can be run again at
// each start: paths with a record are left alone, apart from a missing encrypted flag. A problem
// with one path is logged and the loop goes on; only a failure to list the sources is returned.
base::Status repositoryService::AutoRegisterFromSources(const base::Context& ctx) {
  auto src = sources();
  if (!src) return base::OkStatus();
  auto list = src->List(ctx);
  if (!list.ok()) return base::Errorf("list sources: %w", list.error());
  auto log = base::Log().With({{"component", "autoregister"}});
  for (const auto& s : *list) {
    auto paths = src->GetRepoPaths(ctx, s.ID);
    if (!paths.ok()) continue;
    for (const auto& raw : *paths) {
      const std::string rp = resolveLookupPath(raw);
      auto existing = d_.Repo->GetByPath(ctx, rp);
      if (!existing.ok()) {
        // A failed read is not "no record": registering now could make a
        // second record of it.
        log.Error("failed to look up repo record", {{"error", existing.error()}, {"rp", rp}});
        continue;
      }
      if (!existing->has_value()) {
        Repository r;
        r.Path = rp;
        r.CreatedAt = nowMicros();
        if (repository::IsCloudPath(rp)) {
          auto parsed = repository::ParseCloudPath(rp);
          r.Type = resolveCloudRepoType(ctx, rp);
          // Opens the backend, so it costs a remote request. It is reached just for cloud paths
          // without a record, not for known ones at each start.
          r.Encrypted = checkCloudEncrypted(ctx, rp);
          if (parsed.BackendID > 0) {
            if (d_.CloudRepo) {
              if (auto b = d_.CloudRepo->GetByID(ctx, parsed.BackendID); b.ok() && b->has_value()) {
                r.DisplayName = (*b)->Name;
              }
            }
            r.CloudConfig = cloudView(parsed.BackendID, parsed.Folder);
          }
        } else if (repository::IsPeerPath(rp)) {
          // The peer is not asked whether it holds a key file, so Encrypted keeps its default
          // here.
          r.Type = "peer";
        } else {
          r.Type = "local";
          r.Encrypted = Exists(ombrel::simple::KeyFilePath(rp));
        }
        auto st = d_.Repo->Create(ctx, &r);
        if (st.ok()) {
          log.Info("created repo record", {{"encrypted", r.Encrypted}, {"repo", rp}});
          if (r.Type == "local") autoExcludeRepoFromExistingSources(ctx, rp);
        } else if (st.error().message().find("UNIQUE constraint failed") != std::string::npos) {
          log.Debug("repo record already exists", {{"rp", rp}});
        } else {
          log.Error("failed to create repo record", {{"error", st.error()}, {"rp", rp}});
        }
        continue;
      }
      // The flag is only ever raised, and only for local folders, where the key file can be seen
      // without a remote request. It is not cleared when the key file is gone.
      if (!(*existing)->Encrypted && !repository::IsCloudPath(rp) && !repository::IsPeerPath(rp) &&
          Exists(ombrel::simple::KeyFilePath(rp))) {
        if (auto st = d_.Repo->UpdateEncrypted(ctx, rp, true); !st.ok()) {
          log.Error("failed to update encrypted flag", {{"error", st.error()}, {"rp", rp}});
        } else {
          log.Info("updated encrypted flag", {{"rp", rp}});
        }
      }
    }
  }
  // Both passes come after the loop, so they also cover the records it has just created.
  backfillCloudDisplayNames(ctx);
  normalizeMalformedRepoPaths(ctx);
  return base::OkStatus();
}

}  // namespace tarnel::services
