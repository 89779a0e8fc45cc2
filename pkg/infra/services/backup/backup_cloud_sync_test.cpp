// The pass that brings one snapshot into one remote repository, over real
// SQL stores and the in-memory backend: what it writes remotely and locally,
// the refusal of an encrypted repository without a remote key, no manifest
// after a blob error, the failed-hash memory, the extra hashes of older
// snapshots, the same-key copy, two repositories of one backend, and the
// optional blob-folder step.
#include "pkg/infra/services/backup/backup_cloud_sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_file.h"
#include "ombrel-core/simple/registry.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/json.h"
#include "pkg/base/sha256.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/domain/cloud/testing/fake_backend.h"
#include "pkg/domain/repository/layout.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/cloudstore/testing/counting_backend.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/services/source/source_registry_meta.h"
#include "pkg/infra/services/sync/sync_service.h"
#include "pkg/infra/sqlite/cloud_backend_repo.h"
#include "pkg/infra/sqlite/keystore_repo.h"
#include "pkg/infra/sqlite/peer_repos.h"
#include "pkg/infra/sqlite/pending_sync_repo.h"
#include "pkg/infra/sqlite/repository_repo.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using ombrel::simple::BlobKey;

// The local repository, the source, the manifests and the pass's dependencies share this id, so
// the cloud ids and file names derived from it agree. Manifest keys end in it:
// "1760000000_dev1.json.zst".
constexpr const char* kDevice = "dev1";

// Depends on the index alone, so a test can rebuild the expected remote bytes and their hash from
// i. The index makes each blob distinct: Content(0) is 11 characters plus 64 times 'p', 75 bytes.
std::string Content(int i) { return "pass blob " + std::to_string(i) + std::string(64, 'p'); }
// Hash of the plain content. Snapshot files a sealed blob under this same hash, so BlobKey(H(i))
// finds blob i in an encrypted repository as well.
std::string H(int i) { return base::Sha256Hex(std::string_view(Content(i))); }

// A backend that also makes blob folders on request.
class EnsuringBackend : public cloud::testing::FakeBackend, public cloud::BlobDirEnsurer {
 public:
  using FakeBackend::FakeBackend;
  base::Status EnsureBlobDirs(const base::Context&) override {
    // Counted before the outcome is chosen, so a call that fails counts too.
    ++ensured;
    return fail ? base::Status(base::Error("no folders")) : base::OkStatus();
  }
  int ensured = 0;
  bool fail = false;
};

// Hands out the fake factory's backends behind a counting one, whose hook
// the test sets.
class HookedFactory : public cloud::BackendFactory {
 public:
  explicit HookedFactory(std::shared_ptr<cloud::testing::FakeBackendFactory> f) : inner(std::move(f)) {}
  // Each call wraps the inner factory's backend in a new counting one and copies the hooks into
  // it. A hook must therefore be set before the pass opens its backend; setting it later does not
  // reach a backend already handed out. An error of the inner factory is returned as it came. The
  // objects land in the inner backend, where Remote() looks at them.
  base::Result<std::shared_ptr<cloud::Backend>> Create(const cloud::BackendConfig& cfg, const std::string& c) override {
    auto b = inner->Create(cfg, c);
    if (!b.ok()) return b;
    auto counted = std::make_shared<cloudstore::testing::CountingBackend>(*b);
    counted->onCall = onCall;
    counted->beforePut = beforePut;
    return std::shared_ptr<cloud::Backend>(counted);
  }
  std::shared_ptr<cloud::testing::FakeBackendFactory> inner;
  std::function<void(const std::string&)> onCall;
  // An error returned here becomes the failure of that put, and the object is not stored; an OK
  // status lets the put go on.
  std::function<base::Status(const base::Context&, const std::string& key)> beforePut;
};

// Hands out one EnsuringBackend per base path.
class EnsuringFactory : public cloud::BackendFactory {
 public:
  // The backend is made on the first request for a base path and handed out again afterwards. A
  // test can thus set `fail` between two passes and have the second pass meet it, and `ensured`
  // adds up over the passes.
  base::Result<std::shared_ptr<cloud::Backend>> Create(const cloud::BackendConfig& cfg, const std::string&) override {
    auto& b = backends[cfg.BasePath];
    if (!b) b = std::make_shared<EnsuringBackend>(cfg.Name, cfg.Type);
    return std::shared_ptr<cloud::Backend>(b);
  }
  std::map<std::string, std::shared_ptr<EnsuringBackend>> backends;
};

// Holds one source with a local repository and one cloud backend record. The pass under test and
// Remote() share `factory`, so a test can arrange failures before a pass and read the stored
// objects after it. The uploader fixtures below extend this one.
class CloudSyncPassTest : public ::testing::Test {
 protected:
  // The order matters: Repo() needs the id of the backend record, the source needs the paths built
  // with it, and the pass copies the stores out of Deps(), so it is built last.
  void SetUp() override {
    auto mk = [] { return base::SecretBytes(base::Bytes(32, 5)); };
    sources = sqlite::NewSourceRepo(t.db);
    clouds = sqlite::NewCloudBackendRepo(t.db, mk);
    keys = sqlite::NewKeyStoreRepo(t.db, mk);
    peers = sqlite::NewPeerRepoSQLite(t.db, mk);
    logs = NewLogService(t.db);
    repository::CloudBackend b;
    b.Type = "s3";
    b.Name = "nas";
    b.Config.Type = "s3";
    b.Config.Name = "nas";
    ASSERT_TRUE(clouds->Create(ctx, &b).ok());
    // Create fills in the id. Until it is taken over, Repo() would build paths on backend 0, which
    // has no record here.
    backendID = b.ID;
    local = (t.dir.path() / "local").string();
    dataDir = (t.dir.path() / "data").string();
    ASSERT_TRUE(ombrel::simple::InitRepo(local, kDevice).ok());
    src.Name = "Docs";
    src.Path = "/docs";
    src.DeviceID = kDevice;
    src.RepoPaths = {local, Repo("up")};
    ASSERT_TRUE(sources->Create(ctx, &src).ok());
    // The paths are stored by source id, so this has to follow Create, which sets src.ID.
    ASSERT_TRUE(sources->SetRepoPaths(ctx, src.ID, src.RepoPaths).ok());
    pass = std::make_unique<CloudSyncPass>(Deps());
  }
  // A test may have closed the log already to get its queue written, as the failed-hash test does,
  // so Close has to bear a second call.
  void TearDown() override { logs->Close(); }

  // Builds a new struct at each call over the same stores, so a test can replace one field, such
  // as the backend factory, without touching the fixture's own pass. The pins, the notes and the
  // upload limiter stay null, which the pass allows. The fixed host name lets the uploaded
  // registry be compared with "host-a".
  CloudSyncPassDeps Deps() {
    CloudSyncPassDeps d;
    d.DataDir = dataDir;
    d.DeviceID = kDevice;
    d.PeerRepo = peers;
    d.CloudBackendRepo = clouds;
    d.BackendFactory = factory;
    d.SourceRepo = sources;
    d.KeyStore = keys;
    d.LogService = logs;
    d.Hostname = [] { return std::string("host-a"); };
    return d;
  }
  std::string Repo(const std::string& sub) { return "cloud://" + std::to_string(backendID) + "/" + sub; }
  // "nas" has to stay the name SetUp gives the backend record, or the test would look at another
  // backend than the one the pass writes to.
  std::shared_ptr<cloud::testing::FakeBackend> Remote(const std::string& sub) {
    return factory->BackendFor("nas", sub);
  }

  // Blobs [first, first+n) in the local repository (sealed with key when
  // given) and their manifest saved there at `unix` seconds.
  ombrel::simple::Manifest Snapshot(int first, int n, int64_t unix, const base::SecretBytes& key = {}) {
    // Manifests add up in the local repository during a test, and a later pass also brings up the
    // blobs of the older ones. Calls for separate snapshots need different `unix` values, since
    // the manifest's file name is made of that second and the device id.
    auto store = ombrel::simple::NewLocalBlobStore(local);
    auto enc = ombrel::crypto::NewEncryptor(key.view(), 0);
    ombrel::simple::Manifest m;
    m.SourceID = src.ID;
    m.CloudID = engineCloudID(src, kDevice);
    m.SourceName = src.Name;
    m.SourcePath = src.Path;
    m.DeviceID = kDevice;
    // Seconds become microseconds and then text: 1760000000 gives 08:53:20 UTC on 2025-10-09. The
    // uploader later turns this text back into the microseconds by which the snapshot target is
    // found.
    m.Timestamp = base::Time::FromUnixMicro(unix * 1000000).UTC().FormatRFC3339();
    auto& dir = m.Dirs[""].emplace();
    for (int i = first; i < first + n; ++i) {
      const std::string c = Content(i);
      base::Bytes stored(c.begin(), c.end());
      // Only the stored bytes are sealed. The hash and the size in the manifest remain those of
      // the plain content, whether or not there is a key.
      if (!key.empty()) stored = *enc->Encrypt(stored);
      EXPECT_TRUE(store->Put(ctx, H(i), stored).ok());
      ombrel::simple::FileEntry f;
      f.Name = "f" + std::to_string(i);
      f.ContentHash = H(i);
      f.Size = static_cast<int64_t>(Content(i).size());
      m.Stats.TotalSize += f.Size;
      dir.Files.push_back(f);
    }
    m.Stats.FileCount = n;
    // The save gets its own copy, so the returned manifest holds exactly what was built here,
    // whatever the save does to its argument.
    ombrel::simple::Manifest saved = m;
    EXPECT_TRUE(ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(local), saved, key.view()).ok());
    return m;
  }

  // Uses the fixture's pass with its plain dependencies. Tests that need a hooked factory build
  // their own pass from Deps() and call SyncToRemoteRepo directly. Leaving out the key means that
  // the local repository is not encrypted.
  CloudSyncPassResult Run(const ombrel::simple::Manifest& m, const std::string& repo,
                          const base::SecretBytes& localKey = {}) {
    return pass->SyncToRemoteRepo(ctx, src, m, local, repo, localKey, "sess-1");
  }

  std::vector<std::string> KeysUnder(const std::string& sub, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& k : Remote(sub)->Keys()) {
      // rfind with position 0 can match at the start and nowhere else, so this is a prefix test
      // that does not search the whole key.
      if (k.rfind(prefix, 0) == 0) out.push_back(k);
    }
    return out;
  }

  base::Context ctx = base::Context::Background();
  // Declared before the stores that use its database. Members are destroyed in reverse order, so
  // the fixture lets go of its stores before the database ends.
  testing::TestDB t;
  std::shared_ptr<source::SourceRepo> sources;
  std::shared_ptr<repository::CloudBackendRepo> clouds;
  std::shared_ptr<vault::KeyStore> keys;
  std::shared_ptr<peer::PeerRepo> peers;
  std::shared_ptr<config::LogService> logs;
  std::shared_ptr<cloud::testing::FakeBackendFactory> factory = std::make_shared<cloud::testing::FakeBackendFactory>();
  int64_t backendID = 0;
  std::string local, dataDir;
  source::Source src;
  std::unique_ptr<CloudSyncPass> pass;
};

TEST_F(CloudSyncPassTest, UploadWritesTheWholeRepository) {
  // The local registry counts 7 snapshots: the remote copy counts 8.
  ombrel::simple::SourceRegistry reg;
  // The registry is saved under the cloud id the manifest will carry, which is how the pass finds
  // it and goes on counting from 7.
  reg.CloudID = engineCloudID(src, kDevice);
  reg.SnapshotCount = 7;
  reg.CreatedAt = "2025-01-01T00:00:00Z";
  ASSERT_TRUE(ombrel::simple::SaveSourceRegistry(ombrel::simple::MetaDir(local), reg).ok());

  auto m = Snapshot(0, 3, 1760000000);
  auto out = Run(m, Repo("up"));
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  ASSERT_TRUE(out.result.has_value());
  EXPECT_EQ(out.result->Uploaded, 3);

  auto remote = Remote("up");
  auto config = base::JsonParse(*remote->Object(ombrel::simple::ConfigKey()));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ((*config)["version"], 1);
  EXPECT_EQ((*config)["format"], "ombrel");
  // The config must be compact JSON, with no space anywhere in it.
  EXPECT_EQ(remote->Object(ombrel::simple::ConfigKey())->find(' '), std::string::npos);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(remote->Object(BlobKey(H(i))), Content(i));
  const std::string cid = m.CloudID;
  const std::string manifestKey = ".tarnel-backup/manifests/" + cid + "/1760000000_" + kDevice + ".json.zst";
  EXPECT_TRUE(remote->Object(manifestKey).has_value());
  EXPECT_TRUE(remote->Object(".tarnel-backup/manifests/" + cid + "/1760000000_" + kDevice + ".alive.json.zst"));
  EXPECT_TRUE(remote->Object(".tarnel-backup/alive/" + cid + ".json.zst").has_value());

  // A separate store over the same backend reads the metadata back, so the checks below see what
  // was really uploaded and not state kept by the pass.
  cloudstore::CloudBlobStore store(remote, "");
  auto up = store.DownloadSourceRegistry(ctx, cid);
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->SnapshotCount, 8);
  EXPECT_EQ(up->OS, "linux");
  EXPECT_EQ(up->Hostname, "host-a");
  EXPECT_EQ(up->Name, "Docs");
  auto alive = store.GetSourceAlive(ctx, cid);
  // There are two layers to check: the call may fail, and a call that succeeds may find no index.
  // Hence the double dereference in the next check.
  ASSERT_TRUE(alive.ok() && alive->has_value());
  EXPECT_EQ(**alive, (std::set<std::string>{H(0), H(1), H(2)}));

  // The local copy of the manifest, and the repository's own blob index.
  const std::string copyDir = repository::CloudManifestCopyDir(dataDir, registryCloudID(src));
  EXPECT_TRUE(fs::exists(copyDir + "/manifests/" + cid + "/1760000000_" + kDevice + ".json.zst"));
  EXPECT_TRUE(fs::exists(cloud::RepoCacheDir(dataDir, Repo("up")) + "/index.json"));

  // An existing non-empty config.json is kept byte for byte.
  remote->SetObject(ombrel::simple::ConfigKey(), "{\"version\":1,\"format\":\"ombrel\",\"created_at\":\"old\"}");
  // The second snapshot has a blob of its own, so this pass has real work to do and still must
  // leave the config alone.
  ASSERT_TRUE(Run(Snapshot(3, 1, 1760000100), Repo("up")).err.ok());
  EXPECT_EQ(remote->Object(ombrel::simple::ConfigKey()),
            "{\"version\":1,\"format\":\"ombrel\",\"created_at\":\"old\"}");
}

TEST_F(CloudSyncPassTest, EncryptedLocalWithoutRemoteKeyUploadsNothing) {
  const base::SecretBytes key(base::Bytes(32, 9));
  auto m = Snapshot(0, 2, 1760000000, key);
  auto out = Run(m, Repo("up"), key);
  EXPECT_NE(out.err.message().find("cloud sync refused"), std::string::npos) << out.err.message();
  // The cause must survive the wrapping, so that callers can recognise the refusal by its identity
  // and not by its text.
  EXPECT_TRUE(base::Is(out.err, cloudstore::ErrCloudSyncPlaintextRefused));
  EXPECT_TRUE(Remote("up")->Keys().empty());
  // The put count is checked beside the keys, because an object written and then deleted would
  // leave no key behind.
  EXPECT_EQ(Remote("up")->Calls("put"), 0);
  EXPECT_FALSE(fs::exists(repository::CloudManifestCopyDir(dataDir, registryCloudID(src))));

  // With the key stored for the remote repository, the same upload goes
  // through as a byte-for-byte copy (same key).
  ASSERT_TRUE(keys->SaveKey(ctx, Repo("up"), key.view()).ok());
  out = Run(m, Repo("up"), key);
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  // The remote object is compared with the sealed bytes of the local store. Comparing with
  // Content(0) would be wrong here, since nothing was decrypted on the way.
  auto stored = ombrel::simple::NewLocalBlobStore(local)->Get(ctx, H(0));
  EXPECT_EQ(Remote("up")->Object(BlobKey(H(0))), std::string(stored->begin(), stored->end()));
}

// Both cases reach the blob step, so the result is present along with the error. What must be
// missing afterwards is the metadata: a manifest or alive index would name blobs that the
// repository may not have.
TEST_F(CloudSyncPassTest, BlobErrorUploadsNoManifest) {
  struct Case {
    std::string name;
    bool failPut;    // one blob fails its upload
    bool cancelled;  // the context ends after the backend opened (no failed blob)
  };
  const std::vector<Case> cases = {{"a failed blob", true, false}, {"a cancelled blob step", false, true}};
  int unix = 1760000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Snapshot(0, 3, ++unix);
    auto remote = Remote("up");
    // Both cases use the same remote, so the failure set for the first would otherwise still hit
    // the blob in the second.
    remote->ClearFailures();
    if (c.failPut) remote->Fail("put", BlobKey(H(1)), "AccessDenied");
    auto [cctx, cancel] = base::WithCancel(ctx);
    auto hooked = std::make_shared<HookedFactory>(factory);
    if (c.cancelled) {
      // `cancel` comes from a structured binding, which C++17 does not let a lambda capture by
      // name; the init-capture makes a copy instead.
      hooked->onCall = [cancel = cancel](const std::string& op) {
        if (op == "get") cancel();  // the read of config.json
      };
    }
    auto d = Deps();
    d.BackendFactory = hooked;
    auto out = CloudSyncPass(d).SyncToRemoteRepo(cctx, src, m, local, Repo("up"), {}, "sess-1");
    EXPECT_EQ(out.err.message().rfind("sync to cloud: ", 0), 0u) << out.err.message();
    ASSERT_TRUE(out.result.has_value());
    // The failed blob counts as 1. The cancelled step counts 0, yet it still ends in an error, so
    // a zero failure count alone does not show that the snapshot is complete.
    EXPECT_EQ(out.result->Failed, c.failPut ? 1 : 0);
    EXPECT_TRUE(KeysUnder("up", ".tarnel-backup/manifests/").empty());
    EXPECT_TRUE(KeysUnder("up", ".tarnel-backup/alive/").empty());
    EXPECT_FALSE(fs::exists(repository::CloudManifestCopyDir(dataDir, registryCloudID(src))));
  }
}

TEST_F(CloudSyncPassTest, ALeaseThatCannotBeWrittenUploadsNothing) {
  // A revoked authorisation fails the same way: an upload without its lease
  // is invisible to the collections of other computers.
  const std::vector<std::string> failures = {"connection reset", "invalid_grant: Token has been expired or revoked"};
  int unix = 1760000000;
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure);
    auto m = Snapshot(0, 3, ++unix);
    auto hooked = std::make_shared<HookedFactory>(factory);
    hooked->beforePut = [&](const base::Context&, const std::string& key) -> base::Status {
      // Only puts of leases fail. A blob or manifest put would have succeeded, so their absence
      // below shows that the pass stopped at the lease.
      if (key.rfind(".tarnel-backup/leases/", 0) == 0) return base::Error(failure);
      return base::OkStatus();
    };
    auto d = Deps();
    d.BackendFactory = hooked;
    auto out = CloudSyncPass(d).SyncToRemoteRepo(ctx, src, m, local, Repo("up"), {}, "sess-1");
    // The text has no "sync to cloud: " prefix, which marks errors of the blob step; the lease is
    // written before that step starts.
    EXPECT_EQ(out.err.message(), "write lease: " + failure);
    EXPECT_FALSE(out.result.has_value()) << "the blob step never ran";
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Remote("up")->Object(BlobKey(H(i))).has_value());
    EXPECT_TRUE(KeysUnder("up", ".tarnel-backup/manifests/").empty());
    EXPECT_TRUE(KeysUnder("up", ".tarnel-backup/leases/").empty());
  }
  // With the lease written the same upload goes through, and its lease is
  // gone at its end.
  auto out = Run(Snapshot(0, 3, ++unix), Repo("up"));
  // The leases listing below must be empty for a different reason than in the loop: here the lease
  // was written and then removed at the end of the pass.
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Remote("up")->Object(BlobKey(H(i))).has_value());
  EXPECT_TRUE(KeysUnder("up", ".tarnel-backup/leases/").empty());
}

TEST_F(CloudSyncPassTest, MissingBackendIsReportedAsSuch) {
  auto out = Run(Snapshot(0, 1, 1760000000), "cloud://99/x");
  // No record has the id 99, so the pass ends before it has a backend. The error prefix tells this
  // apart from failures of the upload itself, and not even a cache folder may be left behind.
  EXPECT_EQ(out.err.message().rfind("create cloud backend: ", 0), 0u) << out.err.message();
  EXPECT_FALSE(out.result.has_value());
  EXPECT_FALSE(fs::exists(cloud::RepoCacheDir(dataDir, "cloud://99/x")));
}

TEST_F(CloudSyncPassTest, ExtractLogValue) {
  struct Case {
    std::string message, key, want;
  };
  // The commas in "failed_hashes=a1,b2" are not followed by a space, so the whole list is
  // returned. "error=x, y" is cut to "x" at the first comma and space. Hash lists must therefore
  // be joined by a bare comma to be read back whole.
  const std::vector<Case> cases = {
      {"a=1, b=2", "b", "2"},
      {"a=1, b=2", "c", ""},
      {"source=Docs, cloud=NAS (webdav), failed_hashes=a1,b2, error=x", "failed_hashes", "a1,b2"},
      {"source=Docs, cloud=NAS (webdav), failed_hashes=a1,b2, error=x", "cloud", "NAS (webdav)"},
      {"error=x, y", "error", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractLogValue(c.message, c.key), c.want) << c.message << " / " << c.key;
}

TEST_F(CloudSyncPassTest, FailedHashMemoryIsPerRepositoryAndEvicted) {
  EXPECT_EQ(pass->cloudDisplayName(Repo("up")), "nas (s3)");
  // Without a record for the backend, the name falls back to what follows the last slash, here
  // "x".
  EXPECT_EQ(pass->cloudDisplayName("cloud://99/deep/x"), "x");
  auto write = [&](const std::string& key, const std::string& cloudName, const std::string& hashes) {
    config::LogWriteEntry e;
    e.SourceID = src.ID;
    e.Level = "error";
    e.Stage = "cloud_sync";
    e.MessageKey = key;
    // Has to keep the layout of the uploader's own failed entries, since the query takes the cloud
    // name and the hashes out of this text.
    e.Message = "source=Docs, cloud=" + cloudName + ", failed_hashes=" + hashes + ", error=x";
    ASSERT_TRUE(logs->WriteEntry(ctx, e).ok());
  };
  // Of the four entries, the second names another cloud and the third has another message key, so
  // neither may count. The last gives "failed_hashes= <H(1)>, , error=x": the value ends at the
  // first comma and space, the leading blank has to be trimmed, and what is left repeats a hash of
  // the first entry.
  write("cloud_sync.failed", "nas (s3)", H(0) + "," + H(1));
  write("cloud_sync.failed", "other (webdav)", H(2));
  write("cloud_sync.aborted", "nas (s3)", H(3));
  write("cloud_sync.failed", "nas (s3)", " " + H(1) + ", ");
  logs->Close();  // writes what is queued
  auto failed = pass->queryPreviouslyFailedHashes(ctx, src.ID, Repo("up"));
  EXPECT_EQ(std::set<std::string>(failed.begin(), failed.end()), (std::set<std::string>{H(0), H(1)}));
  // The set above would hide a repeated hash; the size shows that H(1), named by two entries, is
  // returned once.
  EXPECT_EQ(failed.size(), 2u);
  EXPECT_EQ(pass->computeRecoveredHashes(ctx, src.ID, Repo("up"), {H(1), H(5)}), std::vector<std::string>{H(1)});
  EXPECT_TRUE(pass->computeRecoveredHashes(ctx, src.ID, Repo("up"), {}).empty());

  // Both hashes are indexed as present but gone remotely: the eviction makes
  // the blob step check them again, and they go up.
  auto m = Snapshot(0, 3, 1760000000);
  ASSERT_TRUE(Run(m, Repo("up")).err.ok());
  auto remote = Remote("up");
  // Deleted behind the back of the local blob index, which still lists both hashes as present.
  // Without the eviction the next pass would trust the index and skip them.
  ASSERT_TRUE(remote->Delete(ctx, BlobKey(H(0))).ok());
  ASSERT_TRUE(remote->Delete(ctx, BlobKey(H(1))).ok());
  auto again = Run(Snapshot(0, 3, 1760000100), Repo("up"));
  ASSERT_TRUE(again.err.ok()) << again.err.message();
  // Compared as sets, so the order in which the uploads finish does not matter. H(2) is missing
  // because it was not in the failed memory and is still present remotely.
  EXPECT_EQ(std::set<std::string>(again.result->UploadedHashes.begin(), again.result->UploadedHashes.end()),
            (std::set<std::string>{H(0), H(1)}));
}

TEST_F(CloudSyncPassTest, OlderSnapshotsAddTheirBlobs) {
  Snapshot(10, 2, 1750000000);  // never uploaded
  auto m = Snapshot(0, 2, 1760000000);
  auto out = Run(m, Repo("up"));
  ASSERT_TRUE(out.err.ok()) << out.err.message();
  // The two blobs of the given manifest plus the two of the older local snapshot.
  EXPECT_EQ(out.result->Uploaded, 4);
  EXPECT_TRUE(Remote("up")->Object(BlobKey(H(10))).has_value());
  EXPECT_TRUE(Remote("up")->Object(BlobKey(H(11))).has_value());
  // The remote alive index holds every local snapshot's blobs.
  auto alive = cloudstore::CloudBlobStore(Remote("up"), "").GetSourceAlive(ctx, m.CloudID);
  ASSERT_TRUE(alive.ok() && alive->has_value());
  EXPECT_EQ((*alive)->size(), 4u);
}

TEST_F(CloudSyncPassTest, TwoReposOneBackendKeptApart) {
  auto m = Snapshot(0, 2, 1760000000);
  ASSERT_TRUE(Run(m, Repo("a")).err.ok());
  auto b = Run(m, Repo("b"));
  ASSERT_TRUE(b.err.ok()) << b.err.message();
  // Both paths lead to the same backend record and differ in the base path alone. If they shared a
  // cache folder, the index filled by "a" would make "b" look complete.
  EXPECT_EQ(b.result->Uploaded, 2);  // not skipped on the strength of a's index
  EXPECT_TRUE(Remote("b")->Object(BlobKey(H(0))).has_value());
  EXPECT_NE(cloud::RepoCacheDir(dataDir, Repo("a")), cloud::RepoCacheDir(dataDir, Repo("b")));
  EXPECT_TRUE(fs::exists(cloud::RepoCacheDir(dataDir, Repo("b")) + "/index.json"));
}

TEST_F(CloudSyncPassTest, BackendsThatMakeBlobFoldersAreAskedFirst) {
  auto ensuring = std::make_shared<EnsuringFactory>();
  auto d = Deps();
  d.BackendFactory = ensuring;
  CloudSyncPass p(d);
  auto m = Snapshot(0, 1, 1760000000);
  ASSERT_TRUE(p.SyncToRemoteRepo(ctx, src, m, local, Repo("up"), {}, "s").err.ok());
  ASSERT_TRUE(ensuring->backends.count("up"));
  // One call for the whole pass, not one for each blob.
  EXPECT_EQ(ensuring->backends["up"]->ensured, 1);
  // A failure is only logged; the upload goes on.
  ensuring->backends["up"]->fail = true;
  base::testing::CaptureLog log;
  auto out = p.SyncToRemoteRepo(ctx, src, Snapshot(1, 1, 1760000100), local, Repo("up"), {}, "s");
  EXPECT_TRUE(out.err.ok()) << out.err.message();
  // The warning must appear once, which also shows that the failing call was really made in this
  // second pass.
  EXPECT_EQ(log.Count("OMBREL cloud sync ensure blob dirs failed, will create on demand"), 1u);
  EXPECT_EQ(CloudSyncPass::maxWorkersFor("onedrive"), 5);
  EXPECT_EQ(CloudSyncPass::maxWorkersFor("peer"), 4);
  EXPECT_EQ(CloudSyncPass::maxWorkersFor("dropbox"), 3);
  EXPECT_EQ(CloudSyncPass::maxWorkersFor("googledrive"), 2);
  EXPECT_EQ(CloudSyncPass::maxWorkersFor("s3"), 0);
}

// The process's operation locks, noting each waiting acquisition as it
// begins.
class WatchedLocks : public retention::RepoOpLocker {
 public:
  // Acquisitions that do not wait are passed on unrecorded, so a test can take a lock itself
  // without changing what WaitForWaits counts.
  base::Result<retention::ReleaseFunc> AcquireRepoOpLock(const std::string& key, const std::string& op) override {
    return inner->AcquireRepoOpLock(key, op);
  }
  base::Result<retention::ReleaseFunc> AcquireRepoOpLockWait(const base::Context& ctx, const std::string& key,
                                                             const std::string& op) override {
    {
      // Noted before the inner call, which may block for long. The inner scope ends first so that
      // `mu` is not held during the wait; otherwise WaitForWaits and later acquisitions would be
      // stuck behind it.
      std::lock_guard l(mu);
      waits.push_back(key + " " + op);
      cv.notify_all();
    }
    return inner->AcquireRepoOpLockWait(ctx, key, op);
  }
  std::string Holder(const std::string& key) override { return inner->Holder(key); }
  bool IsGCRunning() override { return inner->IsGCRunning(); }
  retention::LocalGCStatus GetLocalGCStatus(const std::string& key) override { return inner->GetLocalGCStatus(key); }
  void updateGCPhase(const std::string& key, const std::string& phase) override { inner->updateGCPhase(key, phase); }
  void updateGCProgress(const std::string& key, const retention::LocalGCStatus& status) override {
    inner->updateGCProgress(key, status);
  }
  // Counts the acquisitions begun since the object was made, whether granted or not. A true result
  // says that a task has reached the lock, not that it holds it. Returns false after 30 s of real
  // time.
  bool WaitForWaits(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return waits.size() >= n; });
  }
  std::shared_ptr<retention::RepoOpLocker> inner = retention::NewRepoOpLocks();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> waits;
};

// The uploader over the same stores, with the snapshot targets the run
// records ("syncing") before the upload reports.
class CloudUploaderTest : public CloudSyncPassTest {
 protected:
  // The base fixture comes first, because UploaderDeps() takes its stores and the tests need its
  // source and backend. Both topics are subscribed to before an uploader exists, so no event can
  // be missed.
  void SetUp() override {
    CloudSyncPassTest::SetUp();
    snaps = sqlite::NewSnapshotRepo(t.db);
    pending = sqlite::NewPendingSyncRepo(t.db);
    repos = sqlite::NewRepositoryRepo(t.db);
    bus = event::NewBus();
    completed = *bus->Subscribe(event::kCloudSyncCompleted);
    failedQ = *bus->Subscribe(event::kCloudSyncFailed);
    uploader = std::make_unique<CloudUploader>(UploaderDeps());
  }
  // Each call shares the same stores, locks, bus and fake clock, so a second uploader built from
  // it acts on the same state. Staggers, pauses and limits pass only when the test advances the
  // clock. There is no sync service here, so nothing counts as paused.
  CloudUploaderDeps UploaderDeps() {
    CloudUploaderDeps u;
    u.Pass = Deps();
    u.SnapshotRepo = snaps;
    u.PendingSyncRepo = pending;
    u.RepositoryRepo = repos;
    u.RepoOpLocks = locks;
    u.Events = bus;
    u.Clock = clock;
    return u;
  }
  void Syncing(const std::string& repo, int64_t snapTime) {
    snapshot::SnapshotTarget tg;
    tg.SourceID = src.ID;
    tg.RepoPath = repo;
    // In microseconds. It must equal the manifest's time as the uploader computes it, or the
    // outcome would not land on this row.
    tg.SnapshotTime = snapTime;
    tg.Status = "syncing";
    ASSERT_TRUE(snaps->UpsertTarget(ctx, tg).ok());
  }
  // Looks up by repository alone, without the snapshot time. With several targets for one
  // repository the last row read wins, so such tests count rows instead. Empty when there is no
  // target.
  std::string Status(const std::string& repo) {
    std::string out;
    (void)t.db->QueryRow(ctx, "SELECT status FROM snapshot_targets WHERE repo_path = ?", {repo},
                         [&](const sqlite::Row& r) -> base::Status {
                           out = r.Text(0);
                           return base::Status();
                         });
    return out;
  }
  // Waits (up to 30 s) until the target has that status.
  bool WaitStatus(const std::string& repo, const std::string& want) {
    // Polls in real time, 3000 times 10 ms, because the fake clock does not move while other
    // threads work.
    for (int i = 0; i < 3000; ++i) {
      if (Status(repo) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The entries of a message key, once the log's writer stored at least
  // `atLeast` of them (it writes in batches, so two entries may land in two
  // writes; up to 30 s).
  int64_t Entries(const std::string& key, int64_t atLeast = 1) {
    // On a timeout the last count is returned, even if it is below `atLeast`, so the caller's
    // comparison fails with the real number.
    int64_t n = 0;
    for (int i = 0; i < 3000; ++i) {
      n = t.Count("SELECT COUNT(*) FROM activity_logs WHERE message_key = ?", {key});
      if (n >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
  }

  std::shared_ptr<snapshot::SnapshotRepo> snaps;
  std::shared_ptr<sync::PendingSyncRepo> pending;
  std::shared_ptr<repository::RepositoryRepo> repos;
  std::shared_ptr<WatchedLocks> locks = std::make_shared<WatchedLocks>();
  std::shared_ptr<event::EventBus> bus;
  event::QueuePtr completed, failedQ;
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  // Declared last and therefore destroyed first, before the clock, the locks and the stores of
  // this fixture.
  std::unique_ptr<CloudUploader> uploader;
};

TEST_F(CloudUploaderTest, OutcomeTable) {
  struct Case {
    std::string name;
    std::string repo;
    std::function<void()> arrange;
    std::string status;  // of the target afterwards
    std::string entry;   // message key written
    int pendings;
    std::string topic;  // event published, "" for none
    bool pendingRetry;
  };
  const std::vector<Case> cases = {
      {"complete", "up1", [] {}, "complete", "cloud_sync.completed", 0, event::kCloudSyncCompleted, false},
      {"backend not found", "", [] {}, "failed", "cloud_sync.backend_not_found", 0, "", false},
      {"failed blob", "up2", [this] { Remote("up2")->Fail("put", BlobKey(H(1)), "AccessDenied"); }, "failed",
       "cloud_sync.failed", 1, event::kCloudSyncFailed, true},
      {"revoked authorisation", "up3", [this] { Remote("up3")->Fail("put", "", "oauth: invalid_grant"); }, "failed",
       "cloud_sync.auth_failed", 0, event::kCloudSyncFailed, false},
      {"refused: encrypted without a remote key", "up4", [] {}, "failed", "cloud_sync.failed", 1,
       event::kCloudSyncFailed, true},
  };
  int64_t unix = 1760000000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty name picks a backend id without a record, which is the case of the missing backend.
    const std::string repo = c.repo.empty() ? "cloud://99/x" : Repo(c.repo);
    const bool encrypted = c.repo == "up4";
    const base::SecretBytes key = encrypted ? base::SecretBytes(base::Bytes(32, 3)) : base::SecretBytes();
    auto m = Snapshot(0, 2, ++unix, key);
    Syncing(repo, unix * 1000000);
    c.arrange();
    // Pending syncs of earlier cases stay in the table, so each case is judged by the difference.
    const int64_t before = t.Count("SELECT COUNT(*) FROM pending_syncs");
    uploader->UploadAll(src, m, local, "sess", key, {repo});
    EXPECT_EQ(Status(repo), c.status);
    EXPECT_EQ(Entries(c.entry), 1);
    EXPECT_EQ(t.Count("SELECT COUNT(*) FROM pending_syncs") - before, c.pendings);
    // Picks the queue that must hold the event and the one that must stay empty. With no topic
    // expected neither reference is used, and both queues are checked directly.
    auto& q = c.topic == event::kCloudSyncCompleted ? completed : failedQ;
    auto& other = c.topic == event::kCloudSyncCompleted ? failedQ : completed;
    if (c.topic.empty()) {
      EXPECT_FALSE(completed->TryReceive().has_value());
      EXPECT_FALSE(failedQ->TryReceive().has_value());
    } else {
      auto e = q->TryReceive();
      ASSERT_TRUE(e.has_value());
      if (c.topic == event::kCloudSyncFailed) {
        EXPECT_EQ(std::any_cast<event::CloudSyncFailedEvent>(*e).PendingRetry, c.pendingRetry);
      } else {
        EXPECT_EQ(std::any_cast<event::CloudSyncCompletedEvent>(*e).SnapshotTime, unix * 1000000);
      }
      // TryReceive has taken the expected event out above, so each case that passes leaves both
      // queues empty for the next one.
      EXPECT_FALSE(other->TryReceive().has_value());
    }
    if (encrypted) EXPECT_TRUE(Remote("up4")->Keys().empty());
  }
  // The failed entry's layout is read back by the failed-hash memory.
  EXPECT_EQ(pass->queryPreviouslyFailedHashes(ctx, src.ID, Repo("up2")), std::vector<std::string>{H(1)});
}

TEST_F(CloudUploaderTest, StaggeredStartsAndCloseDuringTheStagger) {
  auto m = Snapshot(0, 1, 1760000000);
  const std::vector<std::string> repos3 = {Repo("s0"), Repo("s1"), Repo("s2")};
  // The LL suffix makes the product 64 bits wide: 1760000000 fits an int, but a million times that
  // does not.
  for (const auto& r : repos3) Syncing(r, 1760000000LL * 1000000);
  std::thread fan([&] { uploader->UploadAll(src, m, local, "sess", {}, repos3); });
  // Waiting for both sleepers before the clock moves makes sure that their delays count from 0 s;
  // one that began later would end later than the test expects.
  ASSERT_TRUE(clock->WaitForSleepers(2));           // the second and third wait
  ASSERT_TRUE(WaitStatus(Repo("s0"), "complete"));  // the first started at once
  EXPECT_EQ(Remote("s1")->Calls("put"), 0);
  clock->Advance(std::chrono::seconds(5));  // the second starts
  ASSERT_TRUE(WaitStatus(Repo("s1"), "complete"));
  EXPECT_EQ(Remote("s2")->Calls("put"), 0);
  // The third upload is due at 10 s, so the close catches it 3 s before its start.
  clock->Advance(std::chrono::seconds(2));  // 7 s: the service closes
  uploader->Close();
  fan.join();
  EXPECT_EQ(Status(Repo("s0")), "complete");
  EXPECT_EQ(Status(Repo("s1")), "complete");
  // Cut off before its start, the upload is marked failed and gets a pending sync with the reason,
  // so that a later retry can pick it up.
  EXPECT_EQ(Status(Repo("s2")), "failed");
  EXPECT_EQ(t.Count("SELECT COUNT(*) FROM pending_syncs WHERE repo_path = ? AND error_msg = ?",
                    {Repo("s2"), std::string("cancelled during stagger delay (service shutting down)")}),
            1);
  EXPECT_FALSE(Remote("s2")->Object(BlobKey(H(0))).has_value());
}

TEST_F(CloudUploaderTest, TheBackendLockKeepsUploadsAndCollectionsApart) {
  auto m = Snapshot(0, 1, 1760000000);
  Syncing(Repo("a"), 1760000000LL * 1000000);
  // Takes the lock in the role of a collection, under the same "cloud:<id>" key that the upload
  // will ask for.
  auto held = locks->AcquireRepoOpLock("cloud:" + std::to_string(backendID), "gc");
  ASSERT_TRUE(held.ok());
  std::thread up([&] { uploader->UploadAll(src, m, local, "sess", {}, {Repo("a")}); });
  // The upload waits for the backend's lock and has written nothing.
  ASSERT_TRUE(locks->WaitForWaits(1));
  EXPECT_EQ(locks->waits[0], "cloud:" + std::to_string(backendID) + " cloud_sync");
  EXPECT_EQ(Remote("a")->Calls("put"), 0);
  // No read either: the lock comes before any use of the backend, including the look at
  // config.json.
  EXPECT_EQ(Remote("a")->Calls("get"), 0);
  (*held)();
  up.join();
  EXPECT_EQ(Status(Repo("a")), "complete");
  EXPECT_TRUE(Remote("a")->Object(BlobKey(H(0))).has_value());

  // Without the operation locks, nothing is written at all.
  auto u = UploaderDeps();
  // The fixture's uploader has locks, so a second one is built without them. The upload must then
  // fail outright and not run unprotected.
  u.RepoOpLocks = nullptr;
  CloudUploader unlocked(u);
  Syncing(Repo("b"), 1760000000LL * 1000000);
  unlocked.UploadAll(src, m, local, "sess", {}, {Repo("b")});
  EXPECT_EQ(Status(Repo("b")), "failed");
  EXPECT_TRUE(Remote("b")->Keys().empty());
}

TEST_F(CloudUploaderTest, RetryFindsTheManifestAndCompletesTheTarget) {
  auto m = Snapshot(0, 2, 1760000000);
  Syncing(Repo("r"), 1760000000LL * 1000000);
  // No upload ever ran: the manifest comes from the local repository.
  ASSERT_TRUE(sources->SetRepoPaths(ctx, src.ID, {Repo("r"), local}).ok());
  // The retry gets a timestamp and no manifest. The source lists the cloud path first and the
  // local repository second, so the search must pass over the cloud path to find the local
  // manifest.
  auto st = uploader->RetryCloudSync(ctx, src.ID, Repo("r"), m.Timestamp);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Status(Repo("r")), "complete");
  EXPECT_TRUE(Remote("r")->Object(BlobKey(H(1))).has_value());
  // The copy saved by that pass serves the next retry.
  EXPECT_TRUE(uploader->RetryCloudSync(ctx, src.ID, Repo("r"), m.Timestamp).ok());

  st = uploader->RetryCloudSync(ctx, src.ID, Repo("r"), "2020-01-01T00:00:00Z");
  EXPECT_EQ(st.message().rfind("manifest not found for snapshot 2020-01-01T00:00:00Z: ", 0), 0u) << st.message();
  // An unknown source fails with its own message, before any search for the manifest, although
  // this timestamp does exist.
  st = uploader->RetryCloudSync(ctx, 987654, Repo("r"), m.Timestamp);
  EXPECT_EQ(st.message().rfind("source 987654 not found: ", 0), 0u) << st.message();
}

TEST_F(CloudUploaderTest, APausedRepositoryGetsNoUploadUntilItsRetryAfterTheResume) {
  auto m = Snapshot(0, 2, 1760000000);
  const std::string repo = Repo("p");
  Syncing(repo, 1760000000LL * 1000000);
  // The later retry looks for the manifest in the source's local repository, so the local path has
  // to be in the list as well.
  ASSERT_TRUE(sources->SetRepoPaths(ctx, src.ID, {repo, local}).ok());
  auto syncs = NewSyncService(nullptr, pending, t.db);
  ASSERT_TRUE(syncs->Pause(ctx, src.ID, repo).ok());
  auto u = UploaderDeps();
  u.SyncService = syncs;
  // The fixture's uploader has no sync service and would ignore the pause, so this test works with
  // its own.
  CloudUploader held(u);
  held.UploadAll(src, m, local, "sess", {}, {repo});
  // Nothing went up; the snapshot waits in the retry list for that repository.
  EXPECT_TRUE(Remote("p")->Keys().empty());
  EXPECT_EQ(Remote("p")->Calls("put"), 0);
  // "pending" and not "failed": the upload was put off, and nothing went wrong. The pending sync
  // stores the manifest's timestamp as its snapshot id, the same value the retry takes.
  EXPECT_EQ(Status(repo), "pending");
  EXPECT_EQ(t.Count("SELECT COUNT(*) FROM pending_syncs WHERE repo_path = ? AND snapshot_id = ? AND status = ?",
                    {repo, m.Timestamp, std::string("pending")}),
            1);
  // Another repository of the source is not held by that switch.
  const std::string other = Repo("q");
  Syncing(other, 1760000000LL * 1000000);
  held.UploadAll(src, m, local, "sess", {}, {other});
  EXPECT_EQ(Status(other), "complete");
  // Resumed, the retry of that snapshot uploads it.
  ASSERT_TRUE(syncs->Resume(ctx, src.ID, repo).ok());
  auto st = held.RetryCloudSync(ctx, src.ID, repo, m.Timestamp);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Status(repo), "complete");
  EXPECT_TRUE(Remote("p")->Object(BlobKey(H(1))).has_value());
}

}  // namespace
}  // namespace tarnel::services

namespace tarnel::services {
namespace {

// A gate on the backends' first call: the upload that makes it holds the
// repository's mutex until the test opens the gate.
struct Gate {
  void Enter() {
    std::unique_lock l(mu);
    // Just the first call is held. A second one raises the count to 2 and returns even while the
    // gate is shut, so the count also tells a test whether another upload got through to the
    // backend.
    if (entered++ > 0) return;  // only the first call waits
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool WaitEntered() {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return entered > 0; });
  }
  void Open() {
    std::lock_guard l(mu);
    // The gate stays open from here on. A first call that comes later finds the predicate already
    // true and does not wait.
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
};

class CloudUploaderTurnsTest : public CloudUploaderTest {
 protected:
  void SetUp() override {
    CloudUploaderTest::SetUp();
    hooked = std::make_shared<HookedFactory>(factory);
    // The lambda holds its own share of the gate, so backends that keep a copy of the hook can
    // still call it whatever happens to the fixture's member.
    hooked->onCall = [g = gate](const std::string&) { g->Enter(); };
    auto u = UploaderDeps();
    u.Pass.BackendFactory = hooked;
    // Replaces the uploader the base fixture built. The hook is already set on the factory, as
    // backends copy it when they are created.
    uploader = std::make_unique<CloudUploader>(u);
  }
  void TearDown() override {
    // The gate comes first: a call held in Enter waits for the gate alone, and Close does not open
    // it.
    gate->Open();
    uploader->Close();
  }
  // Advances the clock by `d` once exactly `n` tasks sleep on it.
  void AdvanceWhen(size_t n, base::Duration d) {
    // The wait has to come first. A task that begins to sleep after the clock was advanced would
    // count its whole delay from the new time and miss this step.
    ASSERT_TRUE(clock->WaitForSleepers(n));
    clock->Advance(d);
  }
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<HookedFactory> hooked;
};

TEST_F(CloudUploaderTurnsTest, TwoUploadsToOneRepositoryTakeTurns) {
  auto m1 = Snapshot(0, 1, 1760000000), m2 = Snapshot(1, 1, 1760000100);
  Syncing(Repo("t"), 1760000000LL * 1000000);
  Syncing(Repo("t"), 1760000100LL * 1000000);
  std::thread first([&] { uploader->UploadAll(src, m1, local, "s1", {}, {Repo("t")}); });
  ASSERT_TRUE(gate->WaitEntered());
  std::thread second([&] { uploader->UploadAll(src, m2, local, "s2", {}, {Repo("t")}); });
  // Both attempts run on their 2 h limit; the second waits for the mutex
  // and has not opened the backend.
  ASSERT_TRUE(clock->WaitForSleepers(2));
  EXPECT_EQ(Remote("t")->Calls("put"), 0);
  // The one call is the first upload's. A second attempt past the mutex would have raised the
  // count.
  EXPECT_EQ(gate->entered, 1);
  gate->Open();
  first.join();
  second.join();
  // Both targets have the same repository path, so they are counted here; Status() could not tell
  // them apart.
  EXPECT_EQ(t.Count("SELECT COUNT(*) FROM snapshot_targets WHERE repo_path = ? AND status = 'complete'", {Repo("t")}),
            2);
  EXPECT_TRUE(Remote("t")->Object(BlobKey(H(0))).has_value());
  EXPECT_TRUE(Remote("t")->Object(BlobKey(H(1))).has_value());
  EXPECT_EQ(Entries("cloud_sync.completed", 2), 2);
}

TEST_F(CloudUploaderTurnsTest, AnAttemptCutOffWaitingForTheMutexIsRetriedAfter2And4And6Seconds) {
  auto m = Snapshot(0, 2, 1760000000);
  Syncing(Repo("r"), 1760000000LL * 1000000);
  ASSERT_TRUE(sources->SetRepoPaths(ctx, src.ID, {local, Repo("r")}).ok());
  // A retry holds the mutex inside its pass; it keeps no timer running.
  std::thread holder([&] { EXPECT_TRUE(uploader->RetryCloudSync(ctx, src.ID, Repo("r"), m.Timestamp).ok()); });
  ASSERT_TRUE(gate->WaitEntered());
  // The holder's own time limit for its locks must have left the clock, since the steps below
  // expect exactly one sleeper, that of the upload.
  ASSERT_TRUE(clock->WaitForSleepers(0));
  std::thread up([&] { uploader->UploadAll(src, m, local, "sess", {}, {Repo("r")}); });
  // Three retries make four attempts. Each is cut off after 2 h of waiting, and the pauses between
  // them are 2, 4 and 6 s, so the upload gives up after 8 h and 12 s on the fake clock.
  for (int pause : {2, 4, 6}) {
    SCOPED_TRACE(pause);
    AdvanceWhen(1, CloudUploader::kAttemptLimit);  // the attempt's limit
    ASSERT_TRUE(clock->WaitForSleepers(1));        // the pause
    // Stops one second short of the pause and checks that the upload still sleeps, then lets the
    // last second pass. For the 4 s pause these are steps of 3 s and 1 s.
    clock->Advance(std::chrono::seconds(pause - 1));
    EXPECT_EQ(clock->Sleepers(), 1u) << "the pause is longer";
    clock->Advance(std::chrono::seconds(1));
  }
  AdvanceWhen(1, CloudUploader::kAttemptLimit);  // the fourth attempt: no more
  up.join();
  EXPECT_EQ(Status(Repo("r")), "failed");
  EXPECT_EQ(Entries("cloud_sync.failed"), 1);
  // Matched with LIKE because the stored message has further text around this part.
  EXPECT_EQ(t.Count("SELECT COUNT(*) FROM pending_syncs WHERE repo_path = ? AND error_msg LIKE ?",
                    {Repo("r"), std::string("%cancelled while waiting for lock%")}),
            1);
  EXPECT_EQ(gate->entered, 1) << "no attempt reached the backend";
  gate->Open();
  holder.join();
  // The holder had the mutex all along. Once let through, its pass completes the same target that
  // the other upload had marked as failed.
  EXPECT_EQ(Status(Repo("r")), "complete");
}

TEST_F(CloudUploaderTurnsTest, TheRetryWaitsFiveMinutesForItsLocks) {
  auto m = Snapshot(0, 1, 1760000000);
  Syncing(Repo("w"), 1760000000LL * 1000000);
  ASSERT_TRUE(sources->SetRepoPaths(ctx, src.ID, {local, Repo("w")}).ok());
  struct Case {
    std::string name;
    bool holdMutex;  // else a collection holds the backend's lock
    std::string prefix;
  };
  // The mutex case comes last: its abandoned wait leaves a task that takes
  // the mutex when the holder lets go and only then gives it back, which a
  // later case on the fake clock could time out behind.
  const std::vector<Case> cases = {
      {"the backend's operation lock", false, "acquire cloud operation lock: "},
      {"the repository's mutex", true, "cloud sync lock timeout for " + Repo("w")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread holder;
    retention::ReleaseFunc gc;
    // The number of sleepers to expect on the fake clock. It has to be exact, as a wrong count
    // would let the clock move before the retry has started its limit.
    size_t timers = 1;  // the retry's own
    if (c.holdMutex) {
      holder = std::thread([&] { uploader->UploadAll(src, m, local, "sess", {}, {Repo("w")}); });
      // The earlier case ends while still waiting for the backend's lock and makes no backend
      // call, so the gate's single held call is left for this upload.
      ASSERT_TRUE(gate->WaitEntered());
      timers = 2;  // and the holder's attempt limit
    } else {
      auto held = locks->AcquireRepoOpLock("cloud:" + std::to_string(backendID), "gc");
      ASSERT_TRUE(held.ok());
      gc = *held;
    }
    // The recorded waits add up over the test, so the retry's own wait is recognised by one more
    // than this number. The lambda gives the mutex back at once; the retry needs it to record its
    // wait.
    const size_t waitsBefore = [&] {
      std::lock_guard l(locks->mu);
      return locks->waits.size();
    }();
    base::Status st;
    std::thread retry([&] { st = uploader->RetryCloudSync(ctx, src.ID, Repo("w"), m.Timestamp); });
    ASSERT_TRUE(clock->WaitForSleepers(timers));
    // With the mutex free, the retry must have taken it and be waiting for
    // the backend's lock before its time runs out.
    if (!c.holdMutex) ASSERT_TRUE(locks->WaitForWaits(waitsBefore + 1));
    // At 4 min 59 s the retry must still be waiting, and the next second ends it. The 2 h limit of
    // an upload that holds the mutex is far from reached.
    clock->Advance(CloudUploader::kRetryLockLimit - std::chrono::seconds(1));
    EXPECT_EQ(clock->Sleepers(), timers);
    clock->Advance(std::chrono::seconds(1));
    retry.join();
    // The prefix tells which of the two locks the retry was waiting for when its time ran out.
    EXPECT_EQ(st.message().rfind(c.prefix, 0), 0u) << st.message();
    if (c.holdMutex) {
      // The holder must finish before the final retry, which could otherwise be left waiting for a
      // mutex on a clock that nobody advances any more.
      gate->Open();
      holder.join();
    } else {
      gc();
    }
  }
  // With both free the retry goes through.
  EXPECT_TRUE(uploader->RetryCloudSync(ctx, src.ID, Repo("w"), m.Timestamp).ok());
  EXPECT_EQ(Status(Repo("w")), "complete");
}

}  // namespace
}  // namespace tarnel::services
