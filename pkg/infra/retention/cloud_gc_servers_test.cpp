// The full cloud collection on the fixture's real WebDAV server: a
// repository shared by two devices, whose blobs carry the server's own
// modification times (set back on the server's folder for the old ones).
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloud/s3.h"
#include "pkg/infra/cloud/sftp.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/retention/testing/child.h"
#include "pkg/infra/retention/testing/cloud_fixture.h"
#include "pkg/infra/retention/testing/fixture.h"
#include "pkg/platform/process.h"
#include "tests/fixtures/cloud_servers.h"

namespace tarnel::retention {
namespace {

using base::testing::bg;
using testing::kOtherDevice;
using testing::kOwnDevice;

// A repository on the fixture's WebDAV server, in a base folder of its
// own: the backend record, the backend opened on the folder and its blob
// store, and the collection child run on it.
class CloudOnWebDAV : public testing::RetentionFixture {
 protected:
  // Starts the server and opens the repository in a new folder named
  // after `prefix`. The record is stored in the database when `storeRecord`,
  // else it has the id 7 that the child's command line gives.
  void Open(const std::string& prefix, bool storeRecord) {
    auto started = fixtures::StartWebDAV();
    ASSERT_TRUE(started.ok()) << started.error().message();
    server = std::move(*started);
    base = prefix + "-" + base::NewUUID().substr(0, 8);
    ASSERT_TRUE(server->MakeFolder(base).ok());
    webdav = std::make_shared<testing::WebDAVFactory>(server->url(), server->user(), server->password());
    rec.Type = "webdav";
    rec.Name = "dav";
    rec.Config.Type = "webdav";
    rec.Config.BasePath = base;
    if (storeRecord) {
      ASSERT_TRUE(backends->Create(bg, &rec).ok());
    } else {
      rec.ID = 7;
    }
    auto b = webdav->Create(cloud::CloudConfigFromBackend(rec, base), "");
    ASSERT_TRUE(b.ok());
    opened = *b;
    store = std::make_unique<cloudstore::CloudBlobStore>(opened, "");
  }

  void PutRegistry(const std::string& cloudID) {
    ombrel::simple::SourceRegistry reg;
    reg.CloudID = cloudID;
    reg.Name = cloudID;
    reg.DeviceID = cloudID.substr(0, cloudID.find('/'));
    ASSERT_TRUE(store->UploadSourceRegistry(bg, reg).ok());
  }

  // A manifest of one file per hash, uploaded with its alive index.
  void PutManifest(const std::string& cloudID, const std::string& device, int64_t secs,
                   const std::vector<std::string>& hashes) {
    const std::string meta = (tdb.dir.path() / ("l" + std::to_string(++localN_)) / ".tarnel-backup").string();
    auto st = testing::UploadManifest(bg, *store, meta, cloudID, device, secs, hashes);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  // Sets the server's file of a blob 30 hours back.
  void MakeOld(const std::string& hash) {
    const std::string file = server->root() + "/" + base + "/" + store->blobKey(hash);
    const int64_t t = base::Now().Unix() - 30 * 3600;
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(file.c_str(), tv), 0) << file;
  }

  // The command line of the collection child on the repository.
  std::vector<std::string> ChildArgs(const std::string& mode) {
    return {CLOUD_GC_CHILD, server->url(), server->user(), server->password(), base, dataDir, mode, "7"};
  }

  // Runs the collection child (with an empty environment); killed with
  // SIGKILL after `killAfter` when given. True when it ran to a successful
  // end; *out gets what it printed.
  bool RunChild(const std::string& mode, std::optional<std::chrono::milliseconds> killAfter,
                std::string* out = nullptr) {
    testing::Child child(CLOUD_GC_CHILD, ChildArgs(mode), {});
    if (!child.ok()) {
      ADD_FAILURE() << child.error();
      return false;
    }
    if (killAfter) {
      std::this_thread::sleep_for(*killAfter);
      child.Kill();
    }
    child.Drain();
    if (out) *out = child.output();
    const platform::ExitStatus st = child.Wait();
    return !killAfter && st.exited && st.code == 0;
  }

  std::unique_ptr<fixtures::WebDAVServer> server;
  std::string base;
  std::shared_ptr<testing::WebDAVFactory> webdav;
  repository::CloudBackend rec;
  std::shared_ptr<cloud::Backend> opened;
  std::unique_ptr<cloudstore::CloudBlobStore> store;

 private:
  int localN_ = 0;
};

class CloudGCDoneWhen : public CloudOnWebDAV {};

TEST_F(CloudGCDoneWhen, FullCollectionAcrossTwoDevices) {
  ASSERT_NO_FATAL_FAILURE(Open("gc", true));

  const std::string ownSource = std::string(kOwnDevice) + "/1";
  const std::string otherSource = std::string(kOtherDevice) + "/1";
  auto blob = [&](const std::string& content) {
    const std::string h = base::Sha256Hex(content);
    EXPECT_TRUE(store->Put(bg, h, base::AsBytes(content)).ok());
    return h;
  };
  PutRegistry(ownSource);
  PutRegistry(std::string(kOtherDevice) + "/2");
  // The other device's first source has no registry (its second has), and
  // its per-source alive file knows only its first manifest.
  const std::string own = blob("own"), first = blob("first"), second = blob("second");
  const std::string oldOrphan = blob("old orphan"), youngOrphan = blob("young orphan");
  PutManifest(ownSource, kOwnDevice, 1'700'000'000, {own});
  PutManifest(otherSource, kOtherDevice, 1'700'000'000, {first});
  PutManifest(otherSource, kOtherDevice, 1'700'000'100, {second});
  store->UploadSourceAlive(bg, otherSource, {first}, {"1700000000_" + std::string(kOtherDevice) + ".json.zst"});

  // Every blob but the young orphan was written 30 hours ago.
  const base::Time now = base::Now();
  for (const auto& h : {own, first, second, oldOrphan}) MakeOld(h);
  clock->Set(now);
  auto deps = Deps();
  deps.backendFactory = webdav;
  auto svc = std::make_shared<RetentionService>(bg, deps);
  SafetyParams p = DefaultSafetyParams();
  p.MarginBetweenGC = base::Duration(0);
  auto res = svc->RunCloudGCWithParams(bg, rec.ID, p);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->DeletedBlobHashes, std::vector<std::string>{oldOrphan});
  for (const auto& h : {own, first, second, youngOrphan}) {
    auto e = store->Exists(bg, h);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(*e) << h;
  }
  auto gone = store->Exists(bg, oldOrphan);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  auto generation = opened->Get(bg, cloudstore::GCGenerationKey());
  ASSERT_TRUE(generation.ok()) << "a collection that deleted writes the generation";

  // A second deletion writes another generation.
  const std::string another = blob("another orphan");
  MakeOld(another);
  p.FullScan = true;
  res = svc->RunCloudGCWithParams(bg, rec.ID, p);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->DeletedBlobHashes, std::vector<std::string>{another});
  auto next = opened->Get(bg, cloudstore::GCGenerationKey());
  ASSERT_TRUE(next.ok());
  EXPECT_NE(*next, *generation);
  (void)opened->Close();
}

// What may stand at a manifest's name in a source's folder of a server
// whose folders lie on this machine's disk (`baseOnDisk`, the repository's
// folder there): a real folder, empty or holding the manifest, makes the
// collection refuse, naming the source, and delete nothing, with a full
// scan or without; a temporary and a side file beside the manifest are no
// doubt, and that run takes the orphan. The table's own repository: a
// source of 8 live blobs and an orphan, all 30 hours old on the server
// (the service's clock is set to now); `scratch` a local folder for the
// manifest's making.
void ExpectFolderAtManifestNameRefused(base::FakeClock& clock, const std::filesystem::path& scratch,
                                       const std::shared_ptr<RetentionService>& svc, int64_t cloudID,
                                       cloud::Backend& opened, cloudstore::CloudBlobStore& store,
                                       const std::filesystem::path& baseOnDisk) {
  const std::string source = std::string(kOwnDevice) + "/1";
  ombrel::simple::SourceRegistry reg;
  reg.CloudID = source;
  reg.Name = source;
  reg.DeviceID = kOwnDevice;
  ASSERT_TRUE(store.UploadSourceRegistry(bg, reg).ok());
  std::vector<std::string> live;
  auto put = [&](const std::string& content) {
    const std::string h = base::Sha256Hex(content);
    ASSERT_TRUE(store.Put(bg, h, base::AsBytes(content)).ok());
    const std::string file = (baseOnDisk / store.blobKey(h)).string();
    const int64_t t = base::Now().Unix() - 30 * 3600;
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimes(file.c_str(), tv), 0) << file;
    live.push_back(h);
  };
  for (int i = 0; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(put("live " + std::to_string(i)));
  ASSERT_NO_FATAL_FAILURE(put("orphan"));
  const std::string orphan = live.back();
  live.pop_back();
  const std::string meta = (scratch / "entries" / ".tarnel-backup").string();
  auto uploaded = testing::UploadManifest(bg, store, meta, source, kOwnDevice, 1'700'000'000, live);
  ASSERT_TRUE(uploaded.ok()) << uploaded.message();
  clock.Set(base::Now());
  const std::string key = ".tarnel-backup/manifests/" + source + "/1700000000_" + std::string(kOwnDevice) + ".json.zst";
  const std::filesystem::path onDisk = baseOnDisk / key;
  auto bytes = opened.Get(bg, key);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();

  SafetyParams p = DefaultSafetyParams();
  p.MarginBetweenGC = base::Duration(0);
  p.Force = true;
  auto present = [&](const std::string& h) {
    auto e = store.Exists(bg, h);
    return e.ok() && *e;
  };
  struct Case {
    std::string name;
    std::function<void()> arrange;  // the manifest is in place before
    bool refused;
  };
  const Case cases[] = {
      {"an empty folder at the manifest's name",
       [&] {
         ASSERT_TRUE(opened.Delete(bg, key).ok());
         ASSERT_TRUE(std::filesystem::create_directory(onDisk));
       },
       true},
      {"a folder at the manifest's name holding it",
       [&] {
         ASSERT_TRUE(opened.Delete(bg, key).ok());
         ASSERT_TRUE(opened.Put(bg, key + "/" + onDisk.filename().string(), *bytes).ok());
       },
       true},
      {"a temporary and a side file beside the manifest",
       [&] {
         ASSERT_TRUE(opened.Put(bg, key + ".0a1b2c3d-0000-4000-8000-00000000abcd.tmp", *bytes).ok());
         ASSERT_TRUE(opened.Put(bg, key + ".sha256", base::AsBytes(std::string("x"))).ok());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    for (bool fullScan : {false, true}) {
      p.FullScan = fullScan;
      auto res = svc->RunCloudGCWithParams(bg, cloudID, p);
      if (c.refused) {
        ASSERT_FALSE(res.ok()) << "full_scan=" << fullScan;
        EXPECT_NE(res.error().message().find(source), std::string::npos) << res.error().message();
        EXPECT_TRUE(present(orphan)) << "a refused run deletes nothing";
      } else {
        ASSERT_TRUE(res.ok()) << res.error().message();
      }
      for (const auto& h : live) EXPECT_TRUE(present(h)) << h;
    }
    std::filesystem::remove_all(onDisk);
    ASSERT_TRUE(opened.Put(bg, key, *bytes).ok());
  }
  EXPECT_FALSE(present(orphan)) << "the run without doubt collected the orphan";
}

// WebDAV listings show no folders: the collection asks for a source
// folder's own entries.
class CloudManifestEntriesOnWebDAV : public CloudOnWebDAV {};

TEST_F(CloudManifestEntriesOnWebDAV, FolderAtManifestNameRefused) {
  ASSERT_NO_FATAL_FAILURE(Open("entries", true));
  auto deps = Deps();
  deps.backendFactory = webdav;
  ExpectFolderAtManifestNameRefused(*clock, tdb.dir.path(), std::make_shared<RetentionService>(bg, deps), rec.ID,
                                    *opened, *store, std::filesystem::path(server->root()) / base);
  (void)opened->Close();
}

// Opens every backend on the fixture's sshd with its key login, at the
// configured base path below the server's folder.
class SFTPOnFixtureFactory : public cloud::BackendFactory {
 public:
  SFTPOnFixtureFactory(const fixtures::SSHDServer& s, std::string knownHosts)
      : server_(s), knownHosts_(std::move(knownHosts)) {}
  base::Result<std::shared_ptr<cloud::Backend>> Create(const cloud::BackendConfig& cfg, const std::string&) override {
    cloud::SFTPDeps d;
    d.knownHostsFile = knownHosts_;
    auto b = cloud::NewSFTPBackend(server_.host(), server_.port(), server_.keyUser(), "", server_.privateKey(),
                                   server_.root() + "/" + cfg.BasePath, cfg.Name, d);
    if (!b.ok()) return b.error();
    return std::shared_ptr<cloud::Backend>(*b);
  }

 private:
  const fixtures::SSHDServer& server_;
  std::string knownHosts_;
};

// SFTP listings show a source folder's folders as entries of their own.
class CloudManifestEntriesOnSFTP : public testing::RetentionFixture {};

TEST_F(CloudManifestEntriesOnSFTP, FolderAtManifestNameRefused) {
  auto started = fixtures::StartSSHD();
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& sshd = **started;
  const std::string knownHosts = (tdb.dir.path() / "known_hosts").string();
  testing::WriteText(knownHosts, "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.hostKeyPublic() + "\n");
  auto factory = std::make_shared<SFTPOnFixtureFactory>(sshd, knownHosts);
  const std::string base = "entries-" + base::NewUUID().substr(0, 8);
  std::filesystem::create_directories(std::filesystem::path(sshd.root()) / base);
  repository::CloudBackend rec;
  rec.Type = "sftp";
  rec.Name = "sftp";
  rec.Config = sshd.BackendConfig();
  rec.Config.BasePath = base;
  ASSERT_TRUE(backends->Create(bg, &rec).ok());
  auto opened = factory->Create(cloud::CloudConfigFromBackend(rec, base), "");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  cloudstore::CloudBlobStore store(*opened, "");
  auto deps = Deps();
  deps.backendFactory = factory;
  ExpectFolderAtManifestNameRefused(*clock, tdb.dir.path(), std::make_shared<RetentionService>(bg, deps), rec.ID,
                                    **opened, store, std::filesystem::path(sshd.root()) / base);
  (void)(*opened)->Close();
}

class CloudGCSafety : public CloudOnWebDAV {};

// Full and fast collections in a child process on the WebDAV server,
// killed with SIGKILL at each phase boundary and at seeded random moments:
// after each kill every referenced blob is there, the directive still
// loads (and the lease of a run killed past its lease step is still on the
// backend), and the next run (whose own device's dead lease no longer
// counts) finishes the work.
TEST_F(CloudGCSafety, KillDuringCloudCollection) {
  ASSERT_NO_FATAL_FAILURE(Open("crash", false));
  const std::string source = std::string(kOwnDevice) + "/1";
  PutRegistry(source);
  std::vector<std::string> alive, orphans;
  for (int i = 0; i < 20; ++i) {
    const std::string c = "alive " + std::to_string(i);
    alive.push_back(base::Sha256Hex(c));
    ASSERT_TRUE(store->Put(bg, alive.back(), base::AsBytes(c)).ok());
  }
  for (int i = 0; i < 60; ++i) {
    const std::string c = "orphan " + std::to_string(i);
    orphans.push_back(base::Sha256Hex(c));
    ASSERT_TRUE(store->Put(bg, orphans.back(), base::AsBytes(c)).ok());
  }
  PutManifest(source, kOwnDevice, 1'700'000'000, alive);
  for (const auto& h : alive) MakeOld(h);
  for (const auto& h : orphans) MakeOld(h);
  auto svc = Service();
  // Half the orphans and some alive blobs are named by a directive.
  std::vector<std::string> named(orphans.begin(), orphans.begin() + 30);
  named.insert(named.end(), alive.begin(), alive.begin() + 5);
  svc->appendGCDirective("7", gcDirectiveEntry{1'700'000'000'000'000, kOwnDevice, named, {}});

  auto referencedMissing = [&] {
    int64_t missing = 0;
    for (const auto& h : alive) {
      auto data = store->Get(bg, h);
      if (!data.ok() || base::Sha256Hex(*data) != h) ++missing;
    }
    return missing;
  };
  auto leaseCount = [&] {
    auto names = maintenance::NewBackendLeaseFiles(opened)->List();
    EXPECT_TRUE(names.ok());
    return names.ok() ? names->size() : 0;
  };
  int kills = 0;
  int64_t missingTotal = 0;
  // Paused at each boundary, then killed. A paused run never completes, so
  // the directive that brings the fast collection to its deletion stays.
  const std::vector<std::pair<std::string, std::vector<std::string>>> phases = {
      {"fast", {"leased", "computing_alive", "deleting", "post_verify", "finishing"}},
      {"full", {"leased", "computing_alive", "listing_blobs", "verifying", "deleting", "post_verify", "finishing"}},
  };
  for (const auto& [mode, names] : phases) {
    for (const auto& phase : names) {
      SCOPED_TRACE(mode + " at " + phase);
      const size_t leasesBefore = leaseCount();
      testing::Child child(CLOUD_GC_CHILD, ChildArgs(mode),
                           platform::WithEnv(platform::Environment(), {"GC_PAUSE_AT=" + phase}));
      ASSERT_TRUE(child.ok()) << child.error();
      ASSERT_TRUE(child.WaitForLine({"paused ", "done", "failed"})) << child.output();
      ASSERT_EQ(child.line(), "paused " + phase) << child.output();
      child.Kill();
      (void)child.Wait();
      ++kills;
      const int64_t missing = referencedMissing();
      missingTotal += missing;
      EXPECT_EQ(missing, 0);
      auto directive = svc->loadLocalGCDirectives("7");
      ASSERT_TRUE(directive.ok());
      EXPECT_TRUE(directive->has_value()) << "the directive survives";
      EXPECT_EQ(leaseCount(), leasesBefore + 1) << "the killed run's lease stays";
    }
  }
  std::mt19937 rng(4711);
  for (int i = 0; i < 8; ++i) {
    const std::string mode = i % 2 ? "full" : "fast";
    RunChild(mode, std::chrono::milliseconds(rng() % 400));
    ++kills;
    const int64_t missing = referencedMissing();
    missingTotal += missing;
    EXPECT_EQ(missing, 0) << "after kill " << i << " (" << mode << ")";
    EXPECT_TRUE(svc->loadLocalGCDirectives("7").ok()) << "the directive survives";
  }
  EXPECT_TRUE(RunChild("fast", std::nullopt)) << "the next fast run finishes";
  EXPECT_TRUE(RunChild("full", std::nullopt)) << "the next full run finishes";
  for (const auto& h : orphans) {
    auto e = store->Exists(bg, h);
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(*e) << "an orphan stayed: " << h;
  }
  EXPECT_EQ(referencedMissing(), 0);
  std::cout << "cloud-gc-crash: kills=" << kills << " referenced_missing=" << missingTotal << std::endl;
  (void)opened->Close();
}

// A second device's upload (cloud_cli's sync of a local repository), with a
// live lease of that device written for it, killed half-way: its blobs lie
// on the backend without a manifest. While its lease is live neither
// collection runs; once the lease has expired the 24-hour floor still keeps
// every blob; only once they are older than that do the unreferenced ones
// go.
TEST_F(CloudGCSafety, KillDuringConcurrentUpload) {
  ASSERT_NO_FATAL_FAILURE(Open("upload", false));
  const std::string source = std::string(kOwnDevice) + "/1";
  PutRegistry(source);
  const std::string kept = base::Sha256Hex(std::string("kept"));
  ASSERT_TRUE(store->Put(bg, kept, base::AsBytes(std::string("kept"))).ok());
  PutManifest(source, kOwnDevice, 1'700'000'000, {kept});
  MakeOld(kept);

  // The other device's local repository: one snapshot of many blobs.
  const std::string local = (tdb.dir.path() / "other-device").string();
  ASSERT_TRUE(ombrel::simple::InitRepo(local, kOtherDevice).ok());
  const std::string otherSource = std::string(kOtherDevice) + "/1";
  const int64_t snapshotAt = 1'700'000'500;
  std::vector<std::string> uploaded;
  {
    auto localStore = ombrel::simple::NewLocalBlobStore(local);
    base::FakeClock at(base::Time::FromUnix(snapshotAt, 0));
    auto m = ombrel::simple::NewManifest(1, otherSource, "docs", "/d", kOtherDevice, at);
    std::mt19937 fill(99);
    for (int i = 0; i < 400; ++i) {
      std::string c(16 * 1024, '\0');
      for (auto& ch : c) ch = static_cast<char>(fill());
      uploaded.push_back(base::Sha256Hex(c));
      ASSERT_TRUE(localStore->Put(bg, uploaded.back(), base::AsBytes(c)).ok());
      ombrel::simple::FileEntry f;
      f.Name = "f" + std::to_string(i);
      f.ContentHash = uploaded.back();
      f.Size = static_cast<int64_t>(c.size());
      m->AddFile(f);
    }
    ASSERT_TRUE(ombrel::simple::SaveManifestWithKey(ombrel::simple::MetaDir(local), *m, {}, at).ok());
  }
  // Its lease, written for it as its server would, then the upload.
  auto leases = maintenance::NewBackendLeaseFiles(opened);
  auto lease = maintenance::HeldLease::Take(leases, {kOtherDevice, "host-b", 4242, ""}, "cloud_sync",
                                            std::make_shared<base::FakeClock>(base::Now()));
  ASSERT_TRUE(lease.ok());
  const std::string config = (tdb.dir.path() / "webdav.json").string();
  testing::WriteText(config, base::JsonEncode(repository::ToJson(server->BackendConfig())));
  const std::string otherData = (tdb.dir.path() / "other-data").string();
  auto onServer = [&] {
    std::vector<std::string> out;
    for (const auto& h : uploaded) {
      if (std::filesystem::exists(server->root() + "/" + base + "/" + store->blobKey(h))) out.push_back(h);
    }
    return out;
  };
  std::string uploadSaid;
  {
    testing::Child upload(CLOUD_CLI,
                          {CLOUD_CLI, config, "sync", local, "--as", "cloud://7/" + base, "--data", otherData},
                          platform::WithEnv(platform::Environment(), {"TARNEL_ALLOW_INTERNAL_ENDPOINTS=1"}));
    ASSERT_TRUE(upload.ok()) << upload.error();
    // Killed once a tenth of its blobs are there.
    EXPECT_TRUE(base::testing::WaitUntil([&] { return onServer().size() >= uploaded.size() / 10 || upload.Ended(); },
                                         std::chrono::minutes(2), std::chrono::milliseconds(20)));
    upload.Kill();
    (void)upload.Wait();
    upload.Drain();
    uploadSaid = upload.output();
  }
  const auto present = onServer();
  ASSERT_FALSE(present.empty()) << uploadSaid;
  const std::string manifestKey = ombrel::simple::MetaKeyPrefix() + "manifests/" + otherSource + "/" +
                                  std::to_string(snapshotAt) + "_" + kOtherDevice + ".json.zst";
  auto manifestThere = opened->Exists(bg, manifestKey);
  ASSERT_TRUE(manifestThere.ok());
  ASSERT_FALSE(*manifestThere) << "the upload was killed before its manifest (" << present.size() << " of "
                               << uploaded.size() << " blobs were there)";
  std::cout << "killed upload: blobs=" << present.size() << "/" << uploaded.size() << std::endl;
  auto stillThere = [&] {
    size_t n = 0;
    for (const auto& h : present) {
      auto e = store->Exists(bg, h);
      n += e.ok() && *e;
    }
    return n;
  };
  auto keptThere = [&] {
    auto e = store->Exists(bg, kept);
    return e.ok() && *e;
  };
  // The own device removed a snapshot that named the same blobs: the fast
  // collection has them as candidates too.
  auto svc = Service();
  svc->appendGCDirective("7", gcDirectiveEntry{1'700'000'000'000'000, kOwnDevice, present, {}});

  for (const std::string mode : {"fast", "full"}) {
    SCOPED_TRACE(mode);
    std::string said;
    EXPECT_FALSE(RunChild(mode, std::nullopt, &said));
    EXPECT_NE(said.find("cloud_sync lease of " + std::string(kOtherDevice)), std::string::npos) << said;
    EXPECT_EQ(stillThere(), present.size()) << "nothing goes while the upload's lease is live";
  }
  // The lease expires (written by a clock two hours behind): the runs go
  // on, and the 24-hour floor keeps every young blob.
  ASSERT_TRUE((*lease)->Release().ok());
  auto stale = maintenance::HeldLease::Take(leases, {kOtherDevice, "host-b", 4242, ""}, "cloud_sync",
                                            std::make_shared<base::FakeClock>(base::Now().Add(-std::chrono::hours(2))));
  ASSERT_TRUE(stale.ok());
  for (const std::string mode : {"fast", "full"}) {
    SCOPED_TRACE(mode);
    std::string said;
    EXPECT_TRUE(RunChild(mode, std::nullopt, &said)) << said;
    EXPECT_EQ(stillThere(), present.size()) << "the young blobs stay under the 24-hour floor";
  }
  // Past the floor, the blobs that no manifest names go; the kept one stays.
  for (const auto& h : present) MakeOld(h);
  std::string said;
  EXPECT_TRUE(RunChild("full", std::nullopt, &said)) << said;
  EXPECT_EQ(stillThere(), 0u);
  EXPECT_TRUE(keptThere()) << "a referenced blob is never deleted";
  (void)opened->Close();
}

// --- DeletionUnderDoubt, on the fixture's S3 server ---

// Opens every backend on the fixture's S3 server, at the configured base
// path.
class S3OnFixtureFactory : public cloud::BackendFactory {
 public:
  explicit S3OnFixtureFactory(const fixtures::S3Server& s) : server_(s) {}
  base::Result<std::shared_ptr<cloud::Backend>> Create(const cloud::BackendConfig& cfg, const std::string&) override {
    auto b =
        cloud::NewS3Backend(cloud::S3Config{server_.endpoint(), server_.region(), server_.bucket(), server_.accessKey(),
                                            server_.secretKey(), cfg.BasePath, cfg.Name, "", 0});
    if (!b.ok()) return b.error();
    return std::shared_ptr<cloud::Backend>(*b);
  }

 private:
  const fixtures::S3Server& server_;
};

// Two sources of two devices in one S3 repository, 32 blobs each, and
// orphans; the service's clock runs 30 hours ahead of the server's, so
// every blob counts as old enough to go.
class DeletionUnderDoubt : public testing::RetentionFixture {
 protected:
  void SetUp() override {
    RetentionFixture::SetUp();
    auto started = fixtures::StartS3Server();
    ASSERT_TRUE(started.ok()) << started.error().message();
    server = std::move(*started);
    factory = std::make_shared<S3OnFixtureFactory>(*server);
    base = "dud-" + base::NewUUID().substr(0, 8);
    rec.Type = "s3";
    rec.Name = "s3";
    rec.Config = server->BackendConfig();
    rec.Config.BasePath = base;
    ASSERT_TRUE(backends->Create(bg, &rec).ok());
    auto b = factory->Create(cloud::CloudConfigFromBackend(rec, base), "");
    ASSERT_TRUE(b.ok()) << b.error().message();
    opened = *b;
    store = std::make_unique<cloudstore::CloudBlobStore>(opened, "");
    for (const auto& id : {sourceA, sourceB}) {
      ombrel::simple::SourceRegistry reg;
      reg.CloudID = id;
      reg.Name = id;
      reg.DeviceID = id.substr(0, id.find('/'));
      ASSERT_TRUE(store->UploadSourceRegistry(bg, reg).ok());
    }
    for (int i = 0; i < 32; ++i) {
      liveA.push_back(Blob("a " + std::to_string(i)));
      liveB.push_back(Blob("b " + std::to_string(i)));
    }
    for (int i = 0; i < 4; ++i) orphans.push_back(Blob("orphan " + std::to_string(i)));
    PutManifest(sourceA, kOwnDevice, {liveA.begin(), liveA.end()});
    PutManifest(sourceB, kOtherDevice, {liveB.begin(), liveB.end()});
    clock->Set(base::Now().Add(std::chrono::hours(30)));
  }
  void TearDown() override {
    if (opened) (void)opened->Close();
  }
  std::string Blob(const std::string& content) {
    const std::string h = base::Sha256Hex(content);
    EXPECT_TRUE(store->Put(bg, h, base::AsBytes(content)).ok());
    return h;
  }
  void PutManifest(const std::string& cloudID, const std::string& device, const std::vector<std::string>& hashes) {
    const std::string meta = (tdb.dir.path() / ("l" + std::to_string(++localN)) / ".tarnel-backup").string();
    auto st = testing::UploadManifest(bg, *store, meta, cloudID, device, kSecs, hashes);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  std::string ManifestName(const std::string& device) { return std::to_string(kSecs) + "_" + device + ".json.zst"; }
  std::shared_ptr<RetentionService> Svc() {
    auto deps = Deps();
    deps.backendFactory = factory;
    return std::make_shared<RetentionService>(bg, deps);
  }
  SafetyParams Params(bool fullScan) {
    SafetyParams p = DefaultSafetyParams();
    p.MarginBetweenGC = base::Duration(0);
    p.Force = true;
    p.FullScan = fullScan;
    return p;
  }
  // The blobs of the list that the server still holds.
  size_t Present(const std::vector<std::string>& hashes) {
    size_t n = 0;
    for (const auto& h : hashes) {
      auto e = store->Exists(bg, h);
      EXPECT_TRUE(e.ok());
      n += e.ok() && *e ? 1 : 0;
    }
    return n;
  }

  static constexpr int64_t kSecs = 1'700'000'000;
  const std::string sourceA = std::string(kOwnDevice) + "/1";
  const std::string sourceB = std::string(kOtherDevice) + "/1";
  std::unique_ptr<fixtures::S3Server> server;
  std::shared_ptr<S3OnFixtureFactory> factory;
  std::string base;
  repository::CloudBackend rec;
  std::shared_ptr<cloud::Backend> opened;
  std::unique_ptr<cloudstore::CloudBlobStore> store;
  std::vector<std::string> liveA, liveB, orphans;
  int localN = 0;
};

// A per-source alive file that names its source's manifests but lacks
// their hashes never stands in for them, with a full scan or without.
TEST_F(DeletionUnderDoubt, ForgedPerSourceAliveRefused) {
  store->UploadSourceAlive(bg, sourceB, {base::Sha256Hex("unrelated")}, {ManifestName(kOtherDevice)});
  for (bool fullScan : {false, true}) {
    SCOPED_TRACE(fullScan ? "full_scan" : "default");
    auto res = Svc()->RunCloudGCWithParams(bg, rec.ID, Params(fullScan));
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().message().find("per-source alive file does not cover the manifests of source(s) " + sourceB),
              std::string::npos)
        << res.error().message();
    EXPECT_EQ(Present(liveA), liveA.size());
    EXPECT_EQ(Present(liveB), liveB.size()) << "no blob of the forged source is deleted";
    EXPECT_EQ(Present(orphans), orphans.size()) << "the run deleted nothing at all";
  }
  // The honest file lets the collection through, and it frees the orphans
  // alone.
  cloudstore::HashSet honest(liveB.begin(), liveB.end());
  store->UploadSourceAlive(bg, sourceB, honest, {ManifestName(kOtherDevice)});
  auto res = Svc()->RunCloudGCWithParams(bg, rec.ID, Params(false));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(Present(liveA), liveA.size());
  EXPECT_EQ(Present(liveB), liveB.size());
  EXPECT_EQ(Present(orphans), 0u);
}

// A full collection whose post-check finds an alive blob gone uploads no
// alive summary and no alive cache: a later run must not trust them.
TEST_F(DeletionUnderDoubt, FailedPostCheckPublishesNothing) {
  auto svc = Svc();
  // Another hand removes the alive blobs of one source while the run
  // deletes (half the alive set: the check's sample cannot miss them all).
  svc->setPhaseHookForTest([&](const std::string&, const std::string& phase) {
    if (phase != "post_verify") return;
    for (const auto& h : liveA) (void)opened->Delete(bg, store->blobKey(h));
  });
  auto res = svc->RunCloudGCWithParams(bg, rec.ID, Params(true));
  ASSERT_FALSE(res.ok()) << "the post-check fails the run";
  EXPECT_EQ(Present(orphans), 0u) << "the orphans were deleted before the check";
  auto summary = store->DownloadAliveSummary(bg);
  EXPECT_TRUE(!summary.ok() || summary->empty()) << "no alive summary is published";
  auto cache = store->DownloadAliveCache(bg);
  EXPECT_TRUE(!cache.ok() || cache->Hashes.empty()) << "no alive cache is published";
}

// What lies in a source's manifest folder on the store is a manifest, a
// known side file or a temporary, or the collection refuses, naming it: a
// "folder" at a manifest's name (objects below it) never hides a manifest.
TEST_F(DeletionUnderDoubt, CloudManifestFolderEntriesRefused) {
  const std::string folder = ".tarnel-backup/manifests/" + sourceB + "/";
  const std::string manifest = folder + ManifestName(kOtherDevice);
  auto bytes = opened->Get(bg, manifest);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  struct Case {
    std::string name;
    std::vector<std::string> put;  // keys given the manifest's bytes
    bool moveManifest;             // the manifest itself taken away
    std::string want;              // a part of the refusal; none: the run succeeds
  };
  const Case cases[] = {
      {"a folder at the manifest's name", {manifest + "/x"}, true, "lies in a folder inside the source's folder"},
      {"unknown suffix with a manifest's name",
       {manifest + ".bak"},
       true,
       "has a manifest's name but an unknown suffix"},
      {"temporary and side file beside it",
       {manifest + ".0a1b2c3d-0000-4000-8000-00000000abcd.tmp", manifest + ".sha256"},
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& k : c.put) ASSERT_TRUE(opened->Put(bg, k, *bytes).ok());
    if (c.moveManifest) ASSERT_TRUE(opened->Delete(bg, manifest).ok());
    auto res = Svc()->RunCloudGCWithParams(bg, rec.ID, Params(true));
    if (c.want.empty()) {
      ASSERT_TRUE(res.ok()) << res.error().message();
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_NE(res.error().message().find(c.want), std::string::npos) << res.error().message();
    }
    EXPECT_EQ(Present(liveB), liveB.size()) << "no blob of the hidden manifest is deleted";
    for (const auto& k : c.put) ASSERT_TRUE(opened->Delete(bg, k).ok());
    ASSERT_TRUE(opened->Put(bg, manifest, *bytes).ok());
  }
}

// A registry on the store written by another host under this
// installation's device id makes the cloud collection refuse, naming it,
// until the run is confirmed.
TEST_F(DeletionUnderDoubt, ClonedDeviceRefusedOnCloud) {
  ombrel::simple::SourceRegistry reg;
  reg.CloudID = sourceA;
  reg.Name = sourceA;
  reg.DeviceID = kOwnDevice;
  reg.Hostname = "clone-host";
  ASSERT_TRUE(store->UploadSourceRegistry(bg, reg).ok());
  auto refused = Svc()->RunCloudGCWithParams(bg, rec.ID, Params(true));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("is also used by host clone-host"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(Present(orphans), orphans.size());
  SafetyParams confirmed = Params(true);
  confirmed.ConfirmClonedDevice = true;
  auto res = Svc()->RunCloudGCWithParams(bg, rec.ID, confirmed);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(Present(orphans), 0u);
  EXPECT_EQ(Present(liveA), liveA.size());
  EXPECT_EQ(Present(liveB), liveB.size());
}

// A source whose manifests cannot be read keeps a forced collection from
// running on the others' alive set alone.
TEST_F(DeletionUnderDoubt, ForcedRunNeverUsesAPartialAliveSet) {
  const std::string stem = ".tarnel-backup/manifests/" + sourceB + "/" + std::to_string(kSecs) + "_" + kOtherDevice;
  ASSERT_TRUE(opened->Put(bg, stem + ".json.zst", base::AsBytes(std::string("garbled"))).ok());
  ASSERT_TRUE(opened->Delete(bg, stem + ".alive.json.zst").ok());
  auto res = Svc()->RunCloudGCWithParams(bg, rec.ID, Params(true));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("source(s) failed to load alive sets"), std::string::npos)
      << res.error().message();
  EXPECT_EQ(Present(liveB), liveB.size()) << "the unreadable source's blobs stay";
  EXPECT_EQ(Present(orphans), orphans.size());
}

}  // namespace
}  // namespace tarnel::retention
