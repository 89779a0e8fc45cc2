// The manifest reader over real SQL stores in a temporary database, with
// repositories written by the engine's pipeline and manifest writer, and an
// in-memory cloud backend factory, for the manifest reader tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/pipeline.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/testing/testing.h"
#include "pkg/base/time.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/manifest/manifest_reader.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/keystore_repo.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services::testing {

namespace fs = std::filesystem;

inline void WriteBytes(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

struct ManifestEnv {
  ManifestEnv() {
    auto mk = [] { return base::SecretBytes(base::Bytes(32, 1)); };
    sources = sqlite::NewSourceRepo(t.db);
    snaps = sqlite::NewSnapshotRepo(t.db);
    targets = sqlite::NewSnapshotTargetRepo(t.db);
    keys = sqlite::NewKeyStoreRepo(t.db, mk);
    clouds = sqlite::NewCloudBackendRepo(t.db, mk);
    peers = sqlite::NewPeerRepoSQLite(t.db, mk);
    factory = std::make_shared<cloud::testing::FakeBackendFactory>();
    dataDir = (t.dir.path() / "data").string();
    fs::create_directories(dataDir);
    svc = NewManifestFallbackService(sources, snaps, targets, ombrel::crypto::NewAESEncryptor(), keys,
                                     ombrel::compress::NewCompressor("zstd", 3), dataDir);
    svc->SetCloudManifestReader(clouds, factory);
    svc->SetPeerRepo(peers);
    // Encrypted manifests of local repositories open with any stored key,
    // as start-up's hook does.
    ombrel::simple::SetManifestDecryptHook(manifestDecryptHook(keys));
  }
  ~ManifestEnv() { ombrel::simple::SetManifestDecryptHook(nullptr); }

  // A source of device "dev1" with these repository paths (each source
  // gets a folder of its own: sources never share one).
  int64_t AddSource(const std::vector<std::string>& repos) {
    source::Source s;
    s.DeviceID = "dev1";
    s.Name = "docs";
    s.Path = "/src/" + std::to_string(++sourceCount);
    s.Enabled = true;
    EXPECT_TRUE(sources->Create(ctx, &s).ok());
    EXPECT_TRUE(sources->SetRepoPaths(ctx, s.ID, repos).ok());
    return s.ID;
  }
  static std::string CloudID(int64_t source_id) { return "dev1/" + std::to_string(source_id); }

  // A new repository folder; an encrypted one has its key in the key store.
  std::string Repo(const std::string& name, bool encrypted = false) {
    std::string root = (t.dir.path() / name).string();
    if (encrypted) {
      EXPECT_TRUE(ombrel::simple::InitRepoWithPassword(root, "dev1", "pw").ok());
      auto key = ombrel::simple::UnlockRepoWithPassword(root, "pw");
      EXPECT_TRUE(key.ok());
      EXPECT_TRUE(keys->SaveKey(ctx, root, key->view()).ok());
    } else {
      EXPECT_TRUE(ombrel::simple::InitRepo(root, "dev1").ok());
    }
    return root;
  }

  // One engine backup run of a folder into a repository; records the
  // snapshot and its target, and gives the snapshot time.
  int64_t Backup(int64_t source_id, const std::string& src, const std::string& repo) {
    ombrel::simple::PipelineConfig c;
    c.RepoRoot = repo;
    c.SourceID = source_id;
    c.SourceName = "docs";
    c.SourcePath = src;
    c.DeviceID = "dev1";
    c.WorkerCount = 2;
    if (keys->HasKey(ctx, repo)) {
      auto k = keys->LoadKey(ctx, repo);
      c.Key.assign(k->view().begin(), k->view().end());
    }
    auto p = ombrel::simple::NewSimplePipeline(ombrel::simple::NewLocalBlobStore(repo), c);
    auto r = p->Run(ctx);
    EXPECT_TRUE(p->Close().ok());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return 0;
    int64_t t = TimeOf(r->Snapshot->Header());
    Record(source_id, t, repo);
    return t;
  }

  // A cloud backend record of the fake factory's type; gives the
  // repository path "cloud://<id>/<folder>".
  std::string CloudRepo(const std::string& name, const std::string& folder) {
    repository::CloudBackend b;
    b.Type = "s3";
    b.Name = name;
    b.Config.Type = "s3";
    b.Config.Name = name;
    EXPECT_TRUE(clouds->Create(ctx, &b).ok());
    return "cloud://" + std::to_string(b.ID) + "/" + folder;
  }

  static int64_t TimeOf(const ombrel::simple::Manifest& m) { return base::ParseRFC3339(m.Timestamp)->UnixMicro(); }
  // A copy of the manifest stamped as the snapshot of `time` (microseconds):
  // contents are served only from a snapshot's own manifest.
  static ManifestPtr AtTime(const ManifestPtr& m, int64_t time) {
    auto c = std::make_shared<ombrel::simple::Manifest>(*m);
    c->Timestamp = base::Time::FromUnixMicro(time).UTC().FormatRFC3339Nano();
    return c;
  }

  void Record(int64_t source_id, int64_t time, const std::string& repo) {
    snapshot::Snapshot s;
    s.SourceID = source_id;
    s.Timestamp = time;
    s.Status = "complete";
    EXPECT_TRUE(snaps->Create(ctx, &s).ok());
    snapshot::SnapshotTarget tg;
    tg.SourceID = source_id;
    tg.RepoPath = repo;
    tg.SnapshotTime = time;
    tg.Status = "complete";
    EXPECT_TRUE(snaps->CreateTarget(ctx, tg).ok());
  }

  // A manifest written by the engine's manifest writer into a metadata
  // folder, for the given second, with these files (path -> content).
  static std::string SaveManifest(const std::string& meta_dir, int64_t source_id, int64_t seconds,
                                  const std::vector<std::pair<std::string, std::string>>& files,
                                  base::ByteView key = {}) {
    std::vector<HashedFile> hashed;
    for (const auto& [path, content] : files) {
      hashed.push_back({path, content.empty() ? "" : base::Sha256Hex(content), static_cast<int64_t>(content.size())});
    }
    return SaveManifestOfHashes(meta_dir, source_id, seconds, hashed, key);
  }
  // A file as a manifest records it: its path, content hash text and size.
  struct HashedFile {
    std::string path, hash;
    int64_t size = 0;
  };
  // The same with each file's hash text given as it is to be recorded.
  static std::string SaveManifestOfHashes(const std::string& meta_dir, int64_t source_id, int64_t seconds,
                                          const std::vector<HashedFile>& files, base::ByteView key = {}) {
    auto m = ombrel::simple::NewManifest(source_id, CloudID(source_id), "docs", "/src", "dev1");
    m->Timestamp = base::Time::FromUnix(seconds).FormatRFC3339();
    for (const auto& f : files) {
      ombrel::simple::FileEntry e;
      e.Name = f.path;
      e.Size = f.size;
      e.ContentHash = f.hash;
      e.Mtime = "2024-01-02T03:04:05Z";
      e.Status = "new";
      m->AddFile(e);
    }
    auto path = ombrel::simple::SaveManifestWithKey(meta_dir, *m, key);
    EXPECT_TRUE(path.ok()) << (path.ok() ? "" : path.error().message());
    return path.ok() ? *path : "";
  }

  base::Context ctx = base::Context::Background();
  TestDB t;
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<snapshot::SnapshotRepo> snaps;
  std::shared_ptr<snapshot::SnapshotTargetRepo> targets;
  std::shared_ptr<vault::KeyStore> keys;
  std::shared_ptr<repository::CloudBackendRepo> clouds;
  std::shared_ptr<peer::PeerRepo> peers;
  std::shared_ptr<cloud::testing::FakeBackendFactory> factory;
  std::string dataDir;
  std::shared_ptr<manifestFallbackService> svc;
  int sourceCount = 0;
};

}  // namespace tarnel::services::testing
