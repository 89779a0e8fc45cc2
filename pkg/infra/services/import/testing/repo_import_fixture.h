// One installation for the import tests: real SQL stores in its own
// temporary database (own machine key), the repository service over them,
// the import service with a fixed host name, and writers of repositories as
// another installation leaves them (engine manifests and source registries).
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/registry.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/testing/testing.h"
#include "pkg/base/time.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/import/repo_import_service.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/infra/services/repository/repository_service.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/keystore_repo.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/repository_repo.h"
#include "pkg/infra/sqlite/snapshot_note_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services::testing {

// Deps() gives the import service this host name and device ID as its own. Manifest() defaults to
// the device "dev-other", so its manifests count as foreign unless a test passes kImportDevice.
inline constexpr const char* kImportHost = "this-host";
inline constexpr const char* kImportDevice = "device-here";

// The stores share the database in t, and both services share the stores, so a test can prepare
// rows through a store, run the import through svc and check the result through the same store.
// The manifest decrypt hook is set by a free function, not per object: a later ImportEnv replaces
// the hook of an earlier one, and destroying either clears it.
struct ImportEnv {
  // The byte is repeated 32 times to form the machine key, so two environments given different
  // bytes hold different keys.
  explicit ImportEnv(uint8_t machine_key = 7) {
    // Captures the byte by value, because the stores receive the callable itself and may call it
    // after the constructor has returned.
    auto mk = [machine_key] { return base::SecretBytes(base::Bytes(32, machine_key)); };
    sources = sqlite::NewSourceRepo(t.db);
    snaps = sqlite::NewSnapshotRepo(t.db);
    notes = sqlite::NewSnapshotNoteRepo(t.db);
    clouds = sqlite::NewCloudBackendRepo(t.db, mk);
    keys = sqlite::NewKeyStoreRepo(t.db, mk);
    repos = sqlite::NewRepositoryRepo(t.db);
    // The same factory goes to the repository service and, through Deps(), to the import service,
    // so both work with the same fake backends.
    factory = std::make_shared<cloud::testing::FakeBackendFactory>();
    RepositoryServiceDeps rd;
    rd.Repo = repos;
    rd.CloudRepo = clouds;
    rd.KeyStore = keys;
    rd.SourceRepo = sources;
    rd.PeerRepo = sqlite::NewPeerRepoSQLite(t.db, mk);
    rd.DB = t.db;
    rd.Factory = factory;
    rd.DataDir = (t.dir.path() / "data").string();
    repoSvc = NewRepositoryService(std::move(rd));
    // Must come after repoSvc and the stores are set, as Deps() copies the pointers as they are at
    // this moment.
    svc = NewRepoImportService(Deps());
    // Encrypted manifests open with the keys this installation holds, as at
    // start-up.
    ombrel::simple::SetManifestDecryptHook(manifestDecryptHook(keys));
  }
  ~ImportEnv() {
    // Waits before anything is taken away: work still running could need the decrypt hook, or call
    // OnConfigChange, which writes to this object.
    svc->WaitEnrichments();
    // The hook was built from this object's key store and would otherwise stay installed for the
    // next test.
    ombrel::simple::SetManifestDecryptHook(nullptr);
  }

  // Each call returns a new set over the same stores, so a test can change a field and build a
  // second service on the same data. OnConfigChange captures this, so such a service must not
  // outlive the ImportEnv.
  RepoImportServiceDeps Deps() {
    RepoImportServiceDeps d;
    d.SourceRepo = sources;
    d.SnapshotRepo = snaps;
    d.CloudBackendRepo = clouds;
    d.SnapshotNoteRepo = notes;
    d.RepositoryService = repoSvc;
    d.BackendFactory = factory;
    d.DeviceID = kImportDevice;
    d.Hostname = [] { return std::string(kImportHost); };
    d.OnConfigChange = [this] { ++configChanges; };
    return d;
  }

  // A new, empty repository folder written by another installation.
  std::string Repo(const std::string& name, const std::string& password = "") {
    std::string root = (t.dir.path() / name).string();
    auto st = password.empty() ? ombrel::simple::InitRepo(root, "default")
                               : ombrel::simple::InitRepoWithPassword(root, "default", password);
    // A fatal assertion needs a function that returns void, so a failure is recorded here and the
    // path is still returned.
    EXPECT_TRUE(st.ok());
    return root;
  }

  // A manifest of the cloud id at a whole second, with `files` files of 10
  // bytes each.
  static std::string Manifest(const std::string& repo, const std::string& cloud_id, int64_t seconds, int files = 1,
                              const std::string& device = "dev-other", const std::string& name = "docs",
                              const std::string& path = "/home/u/docs") {
    auto m = ombrel::simple::NewManifest(1, cloud_id, name, path, device);
    // For example, 1700000000 seconds becomes 2023-11-14T22:13:20Z.
    m->Timestamp = base::Time::FromUnix(seconds).UTC().FormatRFC3339();
    // With files = 3 the manifest lists f0.txt, f1.txt and f2.txt, 30 bytes in all. They share one
    // made-up hash and no content is stored for it.
    for (int i = 0; i < files; ++i) {
      ombrel::simple::FileEntry e;
      e.Name = "f" + std::to_string(i) + ".txt";
      e.Size = 10;
      e.ContentHash = std::string(64, 'a');
      e.Mtime = "2024-01-02T03:04:05Z";
      e.Status = "new";
      m->AddFile(e);
    }
    auto p = ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(repo), *m, {});
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    // After a failed save the result holds an error and no path, so the caller gets an empty
    // string.
    return p.ok() ? *p : "";
  }

  // Only builds the value; SaveRegistry writes it. Names show their origin in a result: "reg-"
  // from a registry, "docs" from a default manifest, "here-" from AddSource.
  static ombrel::simple::SourceRegistry Registry(const std::string& cloud_id, const std::string& path,
                                                 const std::string& host, const std::string& device) {
    ombrel::simple::SourceRegistry r;
    r.CloudID = cloud_id;
    r.Name = "reg-" + cloud_id;
    r.Path = path;
    r.Hostname = host;
    r.DeviceID = device;
    r.OS = "linux";
    r.CreatedAt = "2024-01-01T00:00:00Z";
    return r;
  }
  static void SaveRegistry(const std::string& repo, ombrel::simple::SourceRegistry r) {
    auto st = ombrel::simple::SaveSourceRegistry(ombrel::simple::MetaDir(repo), r);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
  }

  int64_t AddSource(const std::string& path, const std::string& cloud_id, std::vector<std::string> repo_paths = {}) {
    source::Source s;
    s.Path = path;
    s.Name = "here-" + path;
    s.CloudID = cloud_id;
    s.Enabled = true;
    s.Schedule = "daily";
    EXPECT_TRUE(sources->Create(ctx, &s).ok());
    // Without repo_paths the source is left with no call to SetRepoPaths at all, rather than one
    // with an empty list.
    if (!repo_paths.empty()) {
      EXPECT_TRUE(sources->SetRepoPaths(ctx, s.ID, repo_paths).ok());
    }
    return s.ID;
  }
  // This and the next two helpers dereference the store's result directly, so they need an id that
  // exists, such as one returned by AddSource.
  source::Source Get(int64_t id) { return **sources->GetByID(ctx, id); }
  std::vector<std::string> Paths(int64_t id) { return *sources->GetRepoPaths(ctx, id); }
  std::vector<snapshot::Snapshot> Snaps(int64_t id) { return snaps->List(ctx, id, {100000, 0})->Items; }
  int64_t Targets(int64_t id) { return t.Count("SELECT COUNT(*) FROM snapshot_targets WHERE source_id = ?", {id}); }

  int64_t AddBackend(const std::string& name) {
    repository::CloudBackend b;
    b.Type = "s3";
    b.Name = name;
    b.Config.Type = "s3";
    b.Config.Name = name;
    EXPECT_TRUE(clouds->Create(ctx, &b).ok());
    return b.ID;
  }
  // Copies every file of a local repository's metadata folder into a fake
  // backend under the prefix.
  static void CopyMeta(const std::string& repo, cloud::testing::FakeBackend& b, const std::string& prefix) {
    namespace fs = std::filesystem;
    for (const auto& e : fs::recursive_directory_iterator(ombrel::simple::MetaDir(repo))) {
      if (!e.is_regular_file()) continue;
      // The path is relative to the repository root, not to the metadata folder, so the key keeps
      // the metadata folder's name. generic_string gives forward slashes on every platform.
      std::string rel = fs::relative(e.path(), repo).generic_string();
      // Registries lie flat in a cloud repository's registry folder.
      const std::string sources = ombrel::simple::SourceRegistryDirKey();
      if (rel.rfind(sources, 0) == 0) {
        // Only the part after the folder key is flattened: a remainder "a/b.json" becomes
        // "a_b.json".
        std::string name = rel.substr(sources.size());
        std::replace(name.begin(), name.end(), '/', '_');
        rel = sources + name;
      }
      // The prefix is joined without a separator, so a prefix meant as a folder must end in a
      // slash.
      b.SetObject(prefix + rel, base::testing::ReadFileText(e.path()));
    }
  }

  base::Context ctx = base::Context::Background();
  // Declared ahead of the stores and services, so it is destroyed after them and the database
  // outlives its users.
  TestDB t;
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<snapshot::SnapshotRepo> snaps;
  std::shared_ptr<snapshot::SnapshotNoteRepo> notes;
  std::shared_ptr<repository::CloudBackendRepo> clouds;
  std::shared_ptr<vault::KeyStore> keys;
  std::shared_ptr<repository::RepositoryRepo> repos;
  std::shared_ptr<cloud::testing::FakeBackendFactory> factory;
  std::shared_ptr<repositoryService> repoSvc;
  std::shared_ptr<repoImportService> svc;
  int configChanges = 0;
};

}  // namespace tarnel::services::testing
