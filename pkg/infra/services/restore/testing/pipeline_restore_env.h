// A source folder backed up by the engine's pipeline into a local
// repository (plain or encrypted), and the restore service that reads it
// back, for tests of whole backup-and-restore rounds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ombrel-core/crypto/aes_encryptor.h"
#include "ombrel-core/crypto/metadata.h"
#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/pipeline.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/source/testing/fake_source_repo.h"
#include "pkg/infra/services/common/testing/key_store_test_util.h"
#include "pkg/infra/services/repository/blob_access.h"
#include "pkg/infra/services/restore/restore_service.h"

namespace tarnel::services::testing {

// One pipeline run of the folder src into repo as source 7 ("dev1/7") of
// device "dev1", sealed with key when it is not empty; the run's result
// (its manifest null when the run failed, which the test is told).
inline ombrel::simple::PipelineResult BackupWithPipeline(const std::string& repo, const std::filesystem::path& src,
                                                         const base::Bytes& key) {
  ombrel::simple::PipelineConfig c;
  c.RepoRoot = repo;
  c.SourceID = 7;
  c.CloudID = "dev1/7";
  c.SourceName = "src";
  c.SourcePath = src.string();
  c.DeviceID = "dev1";
  c.Key = key;
  c.WorkerCount = 2;
  auto p = ombrel::simple::NewSimplePipeline(ombrel::simple::NewLocalBlobStore(repo), c);
  auto r = p->Run(base::Context::Background());
  // The pipeline is closed before the run's result is looked at, so a failed run is closed as
  // well. Both checks are non-fatal, which lets the function reach its return.
  EXPECT_TRUE(p->Close().ok());
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : ombrel::simple::PipelineResult{};
}

// A test writes files into src with write(), runs backup(), then passes request() or a request of
// its own to restore(). When encrypted, the same key serves the pipeline, the key store and the
// manifest hook.
struct PipelineRestoreEnv {
  // Both ids must equal the ones BackupWithPipeline sets, since the source added in the
  // constructor is what a restore looks the backup up by.
  static constexpr int64_t kSourceID = 7;
  static constexpr const char* kCloudID = "dev1/7";

  explicit PipelineRestoreEnv(const std::string& name, bool encrypted) : tmp(name) {
    src = tmp.path() / "src";
    repo = (tmp.path() / "repo").string();
    dest = (tmp.path() / "dest").string();
    std::filesystem::create_directories(src);
    source::Source s;
    s.ID = kSourceID;
    s.CloudID = kCloudID;
    sources->Add(s, {repo});
    // Plain: key stays empty, so backup() seals nothing, and no manifest hook is set.
    if (!encrypted) {
      EXPECT_TRUE(ombrel::simple::InitRepo(repo, "dev1").ok());
      return;
    }
    EXPECT_TRUE(ombrel::simple::InitRepoWithPassword(repo, "dev1", "pw").ok());
    auto unlocked = ombrel::simple::UnlockRepoWithPassword(repo, "pw");
    EXPECT_TRUE(unlocked.ok());
    if (!unlocked.ok()) return;
    key.assign(unlocked->view().begin(), unlocked->view().end());
    keys->Set(repo, key);
    // The lambda holds its own copy of the key, so the hook does not refer back to this object.
    ombrel::simple::SetManifestDecryptHook(
        [k = key](base::ByteView data) { return ombrel::crypto::DecryptManifest(data, k); });
  }
  // The hook is set by a free function and would outlive this object; left in place, a later test
  // would decrypt manifests with this key.
  ~PipelineRestoreEnv() { ombrel::simple::SetManifestDecryptHook(nullptr); }
  PipelineRestoreEnv(const PipelineRestoreEnv&) = delete;
  PipelineRestoreEnv& operator=(const PipelineRestoreEnv&) = delete;

  void write(const std::string& rel, const std::string& content) {
    const std::filesystem::path p = src / rel;
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the bytes are written out
    // before a following backup().
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }

  // One pipeline run over src.
  ombrel::simple::PipelineResult backup() { return BackupWithPipeline(repo, src, key); }

  // A blob sits in a folder named by the first two digits of its hash: one starting with "ab12" is
  // found under repo/qz/ab/.
  std::string blobPath(const std::string& hash) const { return repo + "/qz/" + hash.substr(0, 2) + "/" + hash + ".qz"; }

  restore::RestoreRequest request() const {
    restore::RestoreRequest r;
    r.SourceID = kSourceID;
    r.DestPath = dest;
    r.PreservePerms = true;
    return r;
  }

  // Runs a restore task to its end.
  restore::RestoreTask restore(const restore::RestoreRequest& req) {
    RestoreServiceDeps d;
    d.SourceRepo = sources;
    d.Blobs = std::make_shared<restoreHelper>();
    d.Blobs->keyStore = keys;
    d.Blobs->encryptor = ombrel::crypto::NewAESEncryptor();
    auto svc = NewRestoreService(std::move(d));
    auto started = svc->StartTask(ctx, req);
    EXPECT_TRUE(started.ok());
    restore::RestoreTask t;
    if (!started.ok()) return t;
    // Each poll overwrites t, so the value returned is the one that first had an end time. svc
    // must live through the wait.
    EXPECT_TRUE(base::testing::WaitUntil([&] {
      t = *svc->GetProgress(ctx, started->ID);
      return t.FinishedAt.has_value();
    }));
    return t;
  }

  // Declared first: the constructor derives the other paths from it, and it is destroyed after the
  // members below.
  base::testing::TempDir tmp;
  std::filesystem::path src;
  std::string repo, dest;
  base::Bytes key;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<source::testing::FakeSourceRepo> sources = std::make_shared<source::testing::FakeSourceRepo>();
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
};

}  // namespace tarnel::services::testing
