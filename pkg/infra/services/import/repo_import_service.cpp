// The import service: scanning a repository for the sources it holds, and
// importing the chosen ones (create, adopt or repair a source, attach the
// repository, rebuild snapshot records and notes, start the enrichment).
#include "pkg/infra/services/import/repo_import_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "ombrel-core/simple/cloud_id.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_list.h"
#include "pkg/base/bytes.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/task.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/services/import/repo_import_internal.h"
#include "pkg/platform/host.h"

namespace tarnel::services {

using ombrel::simple::SourceRegistry;
using namespace importutil;

namespace importutil {

// Keeps the order of first appearance, with existing paths ahead of added ones. Duplicates within
// either list are dropped too, so {a, a} merged with {b, a} gives {a, b}.
std::vector<std::string> mergePaths(const std::vector<std::string>& existing, const std::vector<std::string>& add) {
  std::vector<std::string> out;
  for (const auto* list : {&existing, &add}) {
    for (const auto& p : *list) {
      if (!contains(out, p)) out.push_back(p);
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Writes the output when parsing succeeds; on failure it returns false and leaves the caller's
// value untouched.
bool timestampMicros(const std::string& ts, int64_t* out) {
  auto t = base::ParseRFC3339(ts);
  if (!t.ok()) return false;
  *out = t->UnixMicro();
  return true;
}

// Formats the instant as a UTC string cut to whole seconds, so instants within the same second
// share one key. Integer division rounds toward zero, hence the correction for negative input: -1
// gives 0 and is moved to -1, while -1000000 divides evenly and stays at -1.
std::string snapshotKey(int64_t micros) {
  int64_t sec = micros / 1'000'000;
  if (micros < 0 && micros % 1'000'000 != 0) --sec;  // whole seconds at or before the instant
  return base::Time::FromUnix(sec).UTC().FormatRFC3339();
}

// The validator's error goes to the log together with the caller's message, and the caller just
// gets false. One bad id therefore costs that entry and not the whole listing.
bool acceptCloudID(const std::string& cloud_id, const char* msg) {
  auto st = ombrel::simple::validateSourceCloudID(cloud_id);
  if (st.ok()) return true;
  base::Log().Warn(msg, {{"cloud_id", cloud_id}, {"error", st.error()}});
  return false;
}

}  // namespace importutil

namespace {

constexpr const char* kImportHostOS = "linux";
constexpr const char* kInvalidCloudIDMsg = "repo import: invalid cloud id in repository skipped";

// A stat failure of whatever kind, a missing permission included, counts as absent. Symbolic links
// are followed, so a dangling link is absent as well.
bool pathExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// An empty base stays empty, so the root of the backend does not become "/". Both "backups" and
// "backups/" give "backups/".
std::string withSlash(const std::string& base_path) {
  if (base_path.empty() || base_path.back() == '/') return base_path;
  return base_path + "/";
}

}  // namespace

// Decides whether a registry belongs to another machine. A differing device id settles it, then a
// differing operating system. With a matching device id the host name is ignored, so renaming this
// machine does not turn its sources foreign. The host name counts when the registry has no device
// id, and a registry with none of the three fields is taken as this machine's.
bool isOtherMachineRegistry(const SourceRegistry& reg, const std::string& hostname, const std::string& device_id) {
  if (!reg.DeviceID.empty() && reg.DeviceID != device_id) return true;
  if (!reg.OS.empty() && reg.OS != kImportHostOS) return true;
  if (!reg.DeviceID.empty()) return false;
  // Host names are ASCII (RFC 1123), so ASCII folding is the whole rule.
  return !reg.Hostname.empty() && !base::EqualFoldASCII(reg.Hostname, hostname);
}

// Suffix that keeps a foreign source's path apart from a local source with the same path. The host
// name is preferred; otherwise up to eight characters of the device id are used, so "abcdef0123"
// gives "@abcdef01" and "abc" gives "@abc".
std::string importPathSuffix(const SourceRegistry& reg) {
  if (!reg.Hostname.empty()) return "@" + reg.Hostname;
  if (reg.DeviceID.size() >= 8) return "@" + reg.DeviceID.substr(0, 8);
  if (!reg.DeviceID.empty()) return "@" + reg.DeviceID;
  return "@remote";
}

// Reduces entries that describe the same folder on the same host to the one with the most
// snapshots. A replacement takes over the slot of the entry it beats, so the output follows first
// appearance. With counts 3, 5 and 5 the second entry wins, as a tie does not replace.
std::vector<source::ScannedSource> foldScannedSources(const std::vector<source::ScannedSource>& in) {
  std::vector<source::ScannedSource> out;
  std::map<std::string, size_t> at;
  for (const auto& s : in) {
    // Without a path there is nothing to fold on, so the cloud id serves as the key and unrelated
    // pathless sources stay separate. Otherwise "/data" on host "nas" gives "/data|nas".
    const std::string key = s.Path.empty() ? "cloudID:" + s.CloudID : s.Path + "|" + s.Hostname;
    auto it = at.find(key);
    if (it == at.end()) {
      // The index is stored before the push, when the size of the output still equals the position
      // the new element will get.
      at[key] = out.size();
      out.push_back(s);
    } else if (s.SnapshotCount > out[it->second].SnapshotCount) {
      out[it->second] = s;
    }
  }
  return out;
}

// Falls back from the stored cloud id to device id and row id, then to the row id alone. A source
// with ID 7 on device "d1" and no cloud id gives "d1/7".
std::string importSourceCloudID(const source::Source& s) {
  if (!s.CloudID.empty()) return s.CloudID;
  if (!s.DeviceID.empty()) return s.DeviceID + "/" + std::to_string(s.ID);
  return std::to_string(s.ID);
}

repoImportService::repoImportService(RepoImportServiceDeps deps) : d_(std::move(deps)) {
  if (!d_.Clock) d_.Clock = base::SystemClock();
}

// The service has to be owned by a shared_ptr, because ImportRepoSources calls shared_from_this
// for its background work.
std::shared_ptr<repoImportService> NewRepoImportService(RepoImportServiceDeps deps) {
  return std::make_shared<repoImportService>(std::move(deps));
}

// The injected function takes precedence over the platform's host name, which lets a caller fix
// the name that registries are compared with.
std::string repoImportService::hostname() const { return d_.Hostname ? d_.Hostname() : platform::Hostname(); }

// Turns a backend id into an open store rooted at base_path. A missing backend repository, a
// failed lookup and an empty lookup result all report "cloud backend not found"; the failed lookup
// also carries its cause. Callers can rely on a non-null pointer when the result is ok.
base::Result<std::shared_ptr<repoImportService::CloudRepo>> repoImportService::openCloud(const base::Context& ctx,
                                                                                         int64_t backend_id,
                                                                                         const std::string& base_path) {
  if (!d_.CloudBackendRepo) return base::Error("cloud backend not found");
  auto rec = d_.CloudBackendRepo->GetByID(ctx, backend_id);
  if (!rec.ok()) return base::Error::Wrap("cloud backend not found", rec.error());
  if (!*rec) return base::Error("cloud backend not found");
  if (!d_.BackendFactory) {
    return base::Error::Wrap("create cloud backend factory", base::Error("no cloud backend factory"));
  }
  auto b = d_.BackendFactory->Create(cloud::CloudConfigFromBackend(**rec, ""), "");
  if (!b.ok()) return base::Error::Wrap("create cloud backend factory", b.error());
  return std::make_shared<CloudRepo>(*b, withSlash(base_path));
}

// Unlike openCloud, this returns an ok result holding a null pointer when the path has too few
// parts or its backend cannot be looked up. Callers must test the pointer as well as the result. A
// missing factory or a failed creation is still a real error.
base::Result<std::shared_ptr<repoImportService::CloudRepo>> repoImportService::openCloudPath(const base::Context& ctx,
                                                                                             const std::string& path) {
  // "cloud://<id>/<base>" split at "/" into at most four parts.
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 3) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  parts.push_back(path.substr(start));
  if (parts.size() < 3) return std::shared_ptr<CloudRepo>();
  // A backend id that does not parse as a whole decimal number counts as 0.
  int64_t id = 0;
  const char* first = parts[2].data();
  const char* last = first + parts[2].size();
  auto [end, ec] = std::from_chars(first, last, id);
  // from_chars stops at the first character that is not a digit, so "12x" would pass as 12 without
  // the check on end. An id too large for int64_t is caught through ec.
  if (ec != std::errc() || end != last) id = 0;
  if (!d_.CloudBackendRepo) return std::shared_ptr<CloudRepo>();
  auto rec = d_.CloudBackendRepo->GetByID(ctx, id);
  if (!rec.ok() || !*rec) return std::shared_ptr<CloudRepo>();
  if (!d_.BackendFactory) {
    return base::Error::Wrap("create cloud backend factory", base::Error("no cloud backend factory"));
  }
  auto b = d_.BackendFactory->Create(cloud::CloudConfigFromBackend(**rec, ""), "");
  if (!b.ok()) return b.error();
  return std::make_shared<CloudRepo>(*b, withSlash(parts.size() > 3 ? parts[3] : std::string()));
}

// Merges two sources of knowledge: the registry files, and the cloud ids that have manifests but
// no accepted registry. The second group gets a registry built in memory from its latest manifest.
// With scan set, fatal is filled when the manifest listing fails and no registry was loaded;
// otherwise failures are logged and whatever was found is returned.
std::vector<SourceRegistry> repoImportService::gatherLocalRegistries(const std::string& path, bool scan,
                                                                     base::Status* fatal) {
  const std::string meta = ombrel::simple::MetaDir(path);
  std::vector<SourceRegistry> out;
  auto listed = ombrel::simple::ListSourceRegistries(meta);
  if (listed.err) {
    if (scan) {
      base::Log().Error("repo scan: local registry load failure", {{"path", path}, {"error", *listed.err}});
    } else {
      base::Log().Warn("repo import: local registry list failed", {{"path", path}, {"error", *listed.err}});
    }
  }
  // The listing can carry both an error and registries, so the ones that did load are still used
  // after the error is logged.
  for (auto& r : listed.registries) {
    if (acceptCloudID(r.CloudID, kInvalidCloudIDMsg)) out.push_back(std::move(r));
  }
  // Marks the end of the entries that came from registry files. The loop below appends to the same
  // vector but compares new ids with this first part alone.
  const size_t loaded = out.size();
  auto ids = ombrel::simple::ListSourceCloudIDs(ombrel::simple::ManifestsDir(path));
  if (!ids.ok()) {
    if (scan) {
      base::Log().Warn("repo scan: ListSourceCloudIDs failed", {{"error", ids.error()}});
      if (loaded == 0) *fatal = base::Error::Wrap("list source cloud IDs", ids.error());
    } else {
      base::Log().Warn("repo import: list cloud IDs from manifests failed", {{"path", path}, {"error", ids.error()}});
    }
    return out;
  }
  for (const auto& id : *ids) {
    bool known = false;
    for (size_t i = 0; i < loaded; ++i) known = known || out[i].CloudID == id;
    if (known || !acceptCloudID(id, kInvalidCloudIDMsg)) continue;
    SourceRegistry made;
    made.CloudID = id;
    made.Name = id;
    // Name and path from the manifest are a bonus: if it cannot be loaded, or it names another
    // cloud id, the entry is still returned with the id as its name and no path.
    auto latest = ombrel::simple::LoadLatestManifest(meta, id);
    if (latest.ok() && *latest) {
      const auto& m = **latest;
      if (!m.CloudID.empty() && m.CloudID != id) {
        base::Log().Warn("repo import: manifest of another cloud id skipped",
                         {{"cloud_id", id}, {"manifest_cloud_id", m.CloudID}});
      } else {
        if (!m.SourceName.empty()) made.Name = m.SourceName;
        if (!m.SourcePath.empty()) made.Path = m.SourcePath;
        if (!m.DeviceID.empty()) made.DeviceID = m.DeviceID;
      }
    }
    out.push_back(std::move(made));
  }
  return out;
}

// Tells two kinds of listing failure apart. A SourceRegistryLoadError means that some registries
// could not be loaded, so it is logged under partial_msg and the rest are returned. Other errors
// go to fatal with an empty list, and the caller must check fatal before using the result.
std::vector<SourceRegistry> repoImportService::gatherCloudRegistries(const base::Context& ctx, CloudRepo& repo,
                                                                     const char* partial_msg, base::Status* fatal) {
  std::vector<SourceRegistry> out;
  auto listed = repo.store.ListSourceRegistries(ctx);
  if (!listed.ok()) {
    *fatal = listed.error();
    return out;
  }
  if (listed->err) {
    if (!base::As<ombrel::simple::SourceRegistryLoadError>(*listed->err)) {
      *fatal = base::Error::Wrap("list source registries", *listed->err);
      return out;
    }
    base::Log().Error(partial_msg, {{"error", *listed->err}});
  }
  for (auto& r : listed->registries) {
    if (acceptCloudID(r.CloudID, kInvalidCloudIDMsg)) out.push_back(std::move(r));
  }
  return out;
}

// A listing error comes back as an empty list, so callers cannot tell it from a source without
// manifests.
std::vector<std::string> repoImportService::manifestTimestamps(const base::Context& ctx, const std::string& repo_path,
                                                               const std::string& cloud_id) {
  (void)ctx;
  auto ts = ombrel::simple::ListManifestTimestamps(ombrel::simple::MetaDir(repo_path), cloud_id);
  return ts.ok() ? *ts : std::vector<std::string>();
}

namespace {

// A repository named by its path "cloud://<id>[/<base path>]" is the cloud
// repository of that backend and folder, whatever type the request gives
// (the repository list and the web interface name cloud repositories so).
// Fails for a cloud path that names no backend.
template <class Params>
base::Status importLocationFromCloudPath(Params& p) {
  if (!repository::IsCloudPath(p.Path)) return base::OkStatus();
  const auto parsed = repository::ParseCloudPath(p.Path);
  if (parsed.BackendID <= 0) return base::Errorf("invalid cloud path: %s", p.Path);
  if (p.BackendID > 0 && p.BackendID != parsed.BackendID) {
    return base::Errorf("backend_id %d does not match the path %s", p.BackendID, p.Path);
  }
  p.Type = "cloud";
  p.BackendID = parsed.BackendID;
  // A base path given explicitly wins over the folder in the path. Path is cleared afterwards,
  // since the location is now fully described by backend id and base path.
  if (p.BasePath.empty()) p.BasePath = parsed.Folder;
  p.Path.clear();
  return base::OkStatus();
}

}  // namespace

// Lists what a repository holds without importing it, though a request for a new backend does
// create that backend's record. Registries are gathered first, then matched with their manifests
// and with the sources already known here, and finally folded by path and host.
base::Result<source::ScanRepoResult> repoImportService::ScanRepoSources(const base::Context& ctx,
                                                                        const source::ScanRepoParams& given) {
  source::ScanRepoParams p = given;
  BASE_RETURN_IF_ERROR(importLocationFromCloudPath(p));
  if (p.Type != "cloud" && p.Type != "local") return base::Error("type must be 'local' or 'cloud'");
  const std::string host = hostname();
  std::vector<SourceRegistry> regs;
  std::shared_ptr<CloudRepo> cloudRepo;
  bool encrypted = false;
  // The repository's path in the form stored with sources, used below to see whether a known
  // source is already attached. It stays unset for a backend created by this call.
  std::optional<std::string> scanRepoPath;
  if (p.Type == "cloud") {
    int64_t backendID = p.BackendID;
    if (backendID <= 0) {
      if (!p.NewBackend) return base::Error("backend_id or new_backend is required for cloud repo");
      if (!d_.CloudService) {
        return base::Error::Wrap("create cloud backend", base::Error("cloud backend service not available"));
      }
      cloud::CloudBackendCreateRequest req;
      req.Type = p.NewBackend->Type;
      req.Name = p.NewBackend->Name;
      req.Endpoint = p.NewBackend->Endpoint;
      req.Region = p.NewBackend->Region;
      req.Bucket = p.NewBackend->Bucket;
      req.AccessKey = p.NewBackend->AccessKey;
      req.SecretKey = p.NewBackend->SecretKey;
      req.URL = p.NewBackend->URL;
      req.Username = p.NewBackend->Username;
      req.Password = p.NewBackend->Password;
      auto created = d_.CloudService->Create(ctx, req);
      if (!created.ok()) return base::Error::Wrap("create cloud backend", created.error());
      backendID = created->ID;
    } else {
      scanRepoPath = repository::FormatCloudPath(p.BackendID, p.BasePath);
    }
    cloudRepo = BASE_TRY(openCloud(ctx, backendID, p.BasePath));
    auto has = cloudRepo->backend->Exists(ctx, cloudRepo->store.prefix() + ombrel::simple::KeyFileKey());
    // The presence of the key file marks the repository as encrypted. A failed probe reads as not
    // encrypted and does not stop the scan.
    encrypted = has.ok() && *has;
    base::Status fatal;
    regs = gatherCloudRegistries(ctx, *cloudRepo, "repo scan: cloud registry load failure", &fatal);
    if (!fatal.ok()) return fatal.error();
  } else {
    if (p.Path.empty()) return base::Error("path is required for local repo");
    if (!pathExists(p.Path)) return base::Error("path not accessible");
    encrypted = pathExists(ombrel::simple::KeyFilePath(p.Path));
    base::Status fatal;
    regs = gatherLocalRegistries(p.Path, true, &fatal);
    if (!fatal.ok()) return fatal.error();
    scanRepoPath = repository::normalizeRepoPath(p.Path);
  }

  std::vector<source::ScannedSource> scanned;
  std::vector<std::string> seen;
  for (const auto& reg : regs) {
    // Several registries may carry the same cloud id; the first one is reported and later ones are
    // skipped.
    if (contains(seen, reg.CloudID)) continue;
    seen.push_back(reg.CloudID);
    std::vector<std::string> ts;
    if (cloudRepo) {
      auto listed = cloudRepo->store.ListManifestTimestamps(ctx, reg.CloudID);
      if (listed.ok()) ts = *listed;
    } else {
      ts = manifestTimestamps(ctx, p.Path, reg.CloudID);
    }
    // A source without listed manifests is left out, except in a local repository whose registry
    // claims a nonzero snapshot count. In that case the registry's count is reported and
    // LastSnapshot stays empty.
    if (ts.empty() && !(reg.SnapshotCount != 0 && !cloudRepo)) continue;
    source::ScannedSource s;
    s.CloudID = reg.CloudID;
    s.Name = reg.Name;
    s.Path = reg.Path;
    s.DeviceID = reg.DeviceID;
    s.Hostname = reg.Hostname;
    s.OS = reg.OS;
    s.CreatedAt = reg.CreatedAt;
    // Takes the last timestamp as the newest, which relies on the listing being in ascending
    // order.
    s.LastSnapshot = ts.empty() ? std::string() : ts.back();
    s.SnapshotCount = ts.empty() ? reg.SnapshotCount : static_cast<int64_t>(ts.size());
    s.ReadOnly = isOtherMachineRegistry(reg, host, d_.DeviceID);
    s.Encrypted = encrypted;
    std::optional<source::Source> existing;
    if (auto got = d_.SourceRepo->GetByCloudID(ctx, reg.CloudID); got.ok()) existing = *got;
    if (existing) {
      // Without a repository path there is nothing to compare, so a known source counts as mapped.
      // With one, the source must list exactly that path; a failed path lookup leaves it unmapped.
      bool mapped = !scanRepoPath;
      if (scanRepoPath) {
        auto paths = d_.SourceRepo->GetRepoPaths(ctx, existing->ID);
        mapped = paths.ok() && contains(*paths, *scanRepoPath);
      }
      if (mapped) s.MappedSourceID = existing->ID;
      // Values from the source's record here replace those of the registry where they are set, so
      // a source renamed locally appears under its local name.
      if (!existing->Name.empty()) s.Name = existing->Name;
      if (!existing->Path.empty()) s.Path = existing->Path;
      if (!existing->Hostname.empty()) s.Hostname = existing->Hostname;
      s.LocalStatus = "active";
    } else {
      s.LocalStatus = reg.Hostname == host ? "deleted" : "remote";
    }
    scanned.push_back(std::move(s));
  }
  source::ScanRepoResult out;
  // Folding comes last because its key uses path and host name, and the loop above may have
  // replaced both with the local record's values.
  out.Sources = foldScannedSources(scanned);
  out.CurrentDevice = {d_.DeviceID, host, kImportHostOS};
  return out;
}

// Makes sure a locked repository is open before an import goes on. Without a repository service,
// or when its status cannot be read, the check passes and the import continues. A locked
// repository needs a password, and failure to unlock it is returned to the caller.
base::Status repoImportService::ensureRepoUnlocked(const base::Context& ctx, const std::string& path,
                                                   const std::string& password) {
  if (!d_.RepositoryService) return base::OkStatus();
  auto st = d_.RepositoryService->GetStatus(ctx, path);
  if (!st.ok() || !st->Locked) return base::OkStatus();
  if (password.empty()) {
    return base::Errorf("repository %s is encrypted and locked; password is required to import", path);
  }
  if (auto c = d_.RepositoryService->ConnectToRepository(ctx, path, password, ""); !c.ok()) {
    return base::Error::Wrap(base::Format("unlock encrypted repository %s failed", path), c.error());
  }
  // A successful connect is not taken as proof: the status is read again, and a repository still
  // reported as locked fails the import.
  auto again = d_.RepositoryService->GetStatus(ctx, path);
  if (again.ok() && again->Locked) {
    return base::Errorf("repository %s is still locked after unlock attempt; password may be incorrect", path);
  }
  return base::OkStatus();
}

// Brings one registry into the source table by the first case that fits: a source with the same
// cloud id, this machine's source at the same path, or a new source. Failed updates and path
// writes are logged and the entry is still returned; nullopt means that creating the new source
// failed.
std::optional<repoImportService::ImportEntry> repoImportService::importOne(const base::Context& ctx,
                                                                           const SourceRegistry& reg,
                                                                           const std::string& import_path,
                                                                           const std::string& host) {
  const bool other = isOtherMachineRegistry(reg, host, d_.DeviceID);
  ImportEntry e;
  e.registry = reg;
  std::optional<source::Source> byCloud;
  if (auto got = d_.SourceRepo->GetByCloudID(ctx, reg.CloudID); got.ok()) {
    byCloud = *got;
  } else {
    base::Log().Warn("repo import: GetByCloudID failed", {{"cloud_id", reg.CloudID}, {"error", got.error()}});
  }
  if (byCloud) {
    // A. Known by cloud id: attach the repository and repair the record.
    source::Source s = *byCloud;
    auto paths = d_.SourceRepo->GetRepoPaths(ctx, s.ID);
    // When the current paths cannot be read, nothing is written. SetRepoPaths gets the full list,
    // so it must be built from the known paths plus the new one.
    if (!paths.ok()) {
      base::Log().Warn("repo import: GetRepoPaths failed", {{"source_id", s.ID}, {"error", paths.error()}});
    } else if (!contains(*paths, import_path)) {
      if (auto st = d_.SourceRepo->SetRepoPaths(ctx, s.ID, mergePaths(*paths, {import_path})); !st.ok()) {
        base::Log().Error("repo import: merge repo paths for existing source failed",
                          {{"source_id", s.ID}, {"error", st.error()}});
      }
    }
    bool changed = false;
    // A source of another machine must not run backups here, so it is made read-only, disabled and
    // manual. One that is already read-only keeps its schedule and enabled state.
    if (other && !s.ReadOnly) {
      s.ReadOnly = true;
      s.Enabled = false;
      s.Schedule = source::kScheduleManual;
      changed = true;
    }
    // Fills identity fields that are empty in the record from the registry. Values already present
    // are kept even when the registry differs, and the record is saved only if something changed.
    for (auto [dst, src] : {std::pair{&s.CloudID, &reg.CloudID}, std::pair{&s.DeviceID, &reg.DeviceID},
                            std::pair{&s.Hostname, &reg.Hostname}, std::pair{&s.OS, &reg.OS}}) {
      if (dst->empty() && !src->empty()) {
        *dst = *src;
        changed = true;
      }
    }
    if (changed) {
      if (auto st = d_.SourceRepo->Update(ctx, &s); !st.ok()) {
        base::Log().Error("repo import: repair existing source failed", {{"source_id", s.ID}, {"error", st.error()}});
      } else {
        base::Log().Info("repo import: repaired existing source",
                         {{"source_id", s.ID}, {"cloud_id", s.CloudID}, {"read_only", s.ReadOnly}});
      }
    }
    e.imported = {s.CloudID, s.ID, s.ReadOnly, false, s.Name};
    return e;
  }
  std::optional<source::Source> byPath;
  if (auto got = d_.SourceRepo->GetByPath(ctx, reg.Path); got.ok()) {
    byPath = *got;
  } else {
    base::Log().Warn("repo import: GetByPath failed", {{"path", reg.Path}, {"error", got.error()}});
  }
  // A foreign registry with the same path is a different folder that happens to share the name, so
  // it must not be attached to the local source. It falls through to the creation of a new one.
  if (byPath && !other) {
    // B. This machine's source of the same folder adopts the repository.
    const source::Source& s = *byPath;
    auto paths = d_.SourceRepo->GetRepoPaths(ctx, s.ID);
    if (!paths.ok()) {
      base::Log().Warn("repo import: GetRepoPaths for existing source failed",
                       {{"source_id", s.ID}, {"error", paths.error()}});
    } else if (auto st = d_.SourceRepo->SetRepoPaths(ctx, s.ID, mergePaths(*paths, {import_path})); !st.ok()) {
      base::Log().Error("repo import: set repo paths for existing source failed",
                        {{"source_id", s.ID}, {"error", st.error()}});
    }
    e.imported = {s.CloudID, s.ID, s.ReadOnly, false, s.Name};
    return e;
  }
  // C. A new source.
  source::Source s;
  s.CloudID = reg.CloudID.empty() ? base::NewUUID() : reg.CloudID;
  // Reaching this line with byPath set means that the registry is foreign and its path is taken
  // here. A registry for "/data" from host "nas" is then stored as "/data@nas".
  s.Path = byPath ? reg.Path + importPathSuffix(reg) : reg.Path;
  s.DeviceID = reg.DeviceID;
  s.Hostname = reg.Hostname;
  s.OS = reg.OS;
  s.Name = reg.Name;
  s.Enabled = !other;
  s.ReadOnly = other;
  s.Schedule = source::kScheduleManual;
  s.Retention = source::kRetentionKeepAll;
  s.WatchMode = source::kWatchDisabled;
  // The defaults above hold for settings the registry leaves empty. EnableAI has no empty form, so
  // it is copied whenever settings exist.
  if (reg.Settings) {
    const auto& st = *reg.Settings;
    if (!st.Schedule.empty()) s.Schedule = st.Schedule;
    if (!st.ScheduleConfig.empty()) s.ScheduleConfig = st.ScheduleConfig;
    if (!st.Retention.empty()) s.Retention = st.Retention;
    if (!st.RetentionCustom.empty()) s.RetentionCustom = st.RetentionCustom;
    if (!st.WatchMode.empty()) s.WatchMode = st.WatchMode;
    if (!st.Excludes.empty()) s.ExcludePatterns = st.Excludes;
    s.EnableAI = st.EnableAI;
  }
  if (auto st = d_.SourceRepo->Create(ctx, &s); !st.ok()) {
    base::Log().Error("repo import: create source failed", {{"cloud_id", s.CloudID}, {"error", st.error()}});
    return std::nullopt;
  }
  // Uses the ID that Create has put into s, so it cannot move ahead of it. If it fails, the source
  // already exists and is still reported as imported.
  if (auto st = d_.SourceRepo->SetRepoPaths(ctx, s.ID, {import_path}); !st.ok()) {
    base::Log().Error("repo import: set repo paths failed", {{"source_id", s.ID}, {"error", st.error()}});
  }
  e.imported = {s.CloudID, s.ID, s.ReadOnly, false, s.Name};
  return e;
}

// Imports the chosen cloud ids. Errors in the request, in opening or listing a cloud repository
// and in unlocking end the call before a source is written. After that, a source that cannot be
// created is logged and missing from the result, while the others go on.
base::Result<source::ImportRepoResult> repoImportService::ImportRepoSources(const base::Context& ctx,
                                                                            const source::ImportRepoParams& given) {
  source::ImportRepoParams p = given;
  BASE_RETURN_IF_ERROR(importLocationFromCloudPath(p));
  const std::string host = hostname();
  std::vector<SourceRegistry> regs;
  std::shared_ptr<CloudRepo> cloudRepo;
  std::string importPath;
  if (p.Type == "cloud") {
    if (p.BackendID == 0) return base::Error("backend_id is required for cloud repo");
    cloudRepo = BASE_TRY(openCloud(ctx, p.BackendID, p.BasePath));
    base::Status fatal;
    regs = gatherCloudRegistries(ctx, *cloudRepo, "repo import: cloud registry load failure", &fatal);
    if (!fatal.ok()) return fatal.error();
    importPath = repository::FormatCloudPath(p.BackendID, p.BasePath);
  } else if (p.Type == "local") {
    if (p.Path.empty()) return base::Error("path is required for local repo");
    // Required by the signature; gatherLocalRegistries does not set it when scan is false.
    base::Status unused;
    regs = gatherLocalRegistries(p.Path, false, &unused);
    importPath = repository::normalizeRepoPath(p.Path);
  } else {
    return base::Error("type must be 'local' or 'cloud'");
  }

  // Holds pointers into regs, so regs must not grow, shrink or be reassigned while these are in
  // use. A requested id without a registry is passed over.
  std::vector<const SourceRegistry*> selected;
  for (const auto& id : p.CloudIDs) {
    const SourceRegistry* pick = nullptr;
    for (const auto& r : regs) {
      if (r.CloudID == id) pick = &r;
    }
    if (pick) selected.push_back(pick);
  }
  // Unlocking comes before the import loop, so a wrong password leaves no half-imported sources
  // behind. With nothing selected, no password is asked for.
  if (!selected.empty() && !importPath.empty()) BASE_RETURN_IF_ERROR(ensureRepoUnlocked(ctx, importPath, p.Password));

  bool encrypted = false;
  if (cloudRepo) {
    if (d_.RepositoryService) {
      auto enc = d_.RepositoryService->IsEncrypted(ctx, importPath);
      encrypted = enc.ok() && *enc;
    }
  } else {
    encrypted = pathExists(ombrel::simple::KeyFilePath(p.Path));
  }
  std::vector<ImportEntry> entries;
  for (const auto* reg : selected) {
    auto e = importOne(ctx, *reg, importPath, host);
    if (!e) continue;
    // importOne does not look at the repository's encryption, so the flag is filled in here, with
    // the same value for all entries.
    e->imported.Encrypted = encrypted;
    entries.push_back(std::move(*e));
  }
  if (d_.OnConfigChange) d_.OnConfigChange();
  // Runs after the import loop, when the new sources and their repository paths have been stored.
  // A failure is logged and does not undo the import.
  if (d_.RepositoryService) {
    if (auto st = d_.RepositoryService->AutoRegisterFromSources(ctx); !st.ok()) {
      base::Log().Warn("repo import: auto-register failed", {{"error", st.error()}});
    }
  }
  // Keep this order: the statistics are updated from the snapshots, so the records have to be
  // rebuilt first.
  for (const auto& e : entries) {
    rebuildSnapshotsForSource(ctx, e.imported.SourceID, e.imported.CloudID, e.registry);
    UpdateSourceStatsFromSnapshots(ctx, e.imported.SourceID);
    importNotesFromRegistry(ctx, e.imported.SourceID, e.registry);
  }
  source::ImportRepoResult out;
  std::vector<std::pair<int64_t, std::string>> work;
  for (const auto& e : entries) {
    out.Imported.push_back(e.imported);
    work.emplace_back(e.imported.SourceID, e.imported.CloudID);
  }
  out.Count = static_cast<int>(out.Imported.size());
  // The captured pointer keeps the service alive until the background work ends, even if the
  // caller drops its own. The work list is copied into the task because entries is gone once this
  // function returns.
  auto self = shared_from_this();
  // Enrichment continues after the call returns, so it runs under a context that the end or
  // cancellation of the request does not cancel. Sources are handled one after another within this
  // one task.
  enrichments_.Go(base::WithoutCancel(ctx), [self, work](const base::Context& bg) {
    for (const auto& [id, cloudID] : work) self->EnrichSnapshotsFromManifests(bg, id, cloudID);
  });
  return out;
}

}  // namespace tarnel::services
