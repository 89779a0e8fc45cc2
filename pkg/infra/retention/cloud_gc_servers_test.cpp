// The full cloud collection on the fixture's real WebDAV server: a
// repository shared by two devices, whose blobs carry the server's own
// modification times (set back on the server's folder for the old ones).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloud/webdav.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/retention/testing/child.h"
#include "pkg/infra/retention/testing/fixture.h"
#include "pkg/platform/process.h"
#include "tests/fixtures/cloud_servers.h"

namespace tarnel::retention {
namespace {

using base::testing::bg;
using testing::kOtherDevice;
using testing::kOwnDevice;

// Opens every backend on the one WebDAV server, at the configured base
// path.
class WebDAVFactory : public cloud::BackendFactory {
 public:
  explicit WebDAVFactory(fixtures::WebDAVServer& s) : s_(s) {}
  base::Result<std::shared_ptr<cloud::Backend>> Create(const cloud::BackendConfig& cfg, const std::string&) override {
    auto b = cloud::NewWebDAVBackend(s_.url(), s_.user(), s_.password(), cfg.BasePath, cfg.Name, false, {});
    if (!b.ok()) return b.error();
    return std::shared_ptr<cloud::Backend>(*b);
  }

 private:
  fixtures::WebDAVServer& s_;
};

class CloudGCDoneWhen : public testing::RetentionFixture {};

TEST_F(CloudGCDoneWhen, FullCollectionAcrossTwoDevices) {
  auto server = fixtures::StartWebDAV();
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string base = "gc-" + base::NewUUID().substr(0, 8);
  ASSERT_TRUE((*server)->MakeFolder(base).ok());
  auto webdav = std::make_shared<WebDAVFactory>(**server);
  repository::CloudBackend rec;
  rec.Type = "webdav";
  rec.Name = "dav";
  rec.Config.Type = "webdav";
  rec.Config.BasePath = base;
  ASSERT_TRUE(backends->Create(bg, &rec).ok());
  auto opened = webdav->Create(cloud::CloudConfigFromBackend(rec, base), "");
  ASSERT_TRUE(opened.ok());
  cloudstore::CloudBlobStore store(*opened, "");

  const std::string ownSource = std::string(kOwnDevice) + "/1";
  const std::string otherSource = std::string(kOtherDevice) + "/1";
  auto blob = [&](const std::string& content) {
    const std::string h = base::Sha256Hex(content);
    EXPECT_TRUE(store.Put(bg, h, base::AsBytes(content)).ok());
    return h;
  };
  int localN = 0;
  auto manifest = [&](const std::string& cloudID, const std::string& device, int64_t secs,
                      const std::vector<std::string>& hashes) {
    base::FakeClock at(base::Time::FromUnix(secs, 0));
    auto m = ombrel::simple::NewManifest(1, cloudID, "docs", "/d", device, at);
    for (size_t i = 0; i < hashes.size(); ++i) {
      ombrel::simple::FileEntry f;
      f.Name = "f" + std::to_string(i);
      f.ContentHash = hashes[i];
      f.Size = 4;
      m->AddFile(f);
    }
    const std::string meta = (tdb.dir.path() / ("l" + std::to_string(++localN)) / ".tarnel-backup").string();
    auto saved = ombrel::simple::SaveManifestWithKey(meta, *m, {}, at);
    ASSERT_TRUE(saved.ok());
    ASSERT_TRUE(store.UploadManifestFile(bg, cloudID, secs, device, *saved).ok());
  };
  for (const auto& [id, device] :
       {std::pair{ownSource, kOwnDevice}, std::pair{std::string(kOtherDevice) + "/2", kOtherDevice}}) {
    ombrel::simple::SourceRegistry reg;
    reg.CloudID = id;
    reg.Name = id;
    reg.DeviceID = device;
    ASSERT_TRUE(store.UploadSourceRegistry(bg, reg).ok());
  }
  // The other device's first source has no registry (its second has), and
  // its per-source alive file knows only its first manifest.
  const std::string own = blob("own"), first = blob("first"), second = blob("second");
  const std::string oldOrphan = blob("old orphan"), youngOrphan = blob("young orphan");
  manifest(ownSource, kOwnDevice, 1'700'000'000, {own});
  manifest(otherSource, kOtherDevice, 1'700'000'000, {first});
  manifest(otherSource, kOtherDevice, 1'700'000'100, {second});
  store.UploadSourceAlive(bg, otherSource, {first}, {"1700000000_" + std::string(kOtherDevice) + ".json.zst"});

  // Every blob but the young orphan was written 30 hours ago.
  const base::Time now = base::Now();
  for (const auto& h : {own, first, second, oldOrphan}) {
    const std::string file = (*server)->root() + "/" + base + "/" + store.blobKey(h);
    struct timeval tv[2] = {{now.Unix() - 30 * 3600, 0}, {now.Unix() - 30 * 3600, 0}};
    ASSERT_EQ(::utimes(file.c_str(), tv), 0) << file;
  }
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
    auto e = store.Exists(bg, h);
    ASSERT_TRUE(e.ok());
    EXPECT_TRUE(*e) << h;
  }
  auto gone = store.Exists(bg, oldOrphan);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  auto generation = (*opened)->Get(bg, cloudstore::GCGenerationKey());
  ASSERT_TRUE(generation.ok()) << "a collection that deleted writes the generation";

  // A second deletion writes another generation.
  const std::string another = blob("another orphan");
  const std::string file = (*server)->root() + "/" + base + "/" + store.blobKey(another);
  struct timeval tv[2] = {{now.Unix() - 30 * 3600, 0}, {now.Unix() - 30 * 3600, 0}};
  ASSERT_EQ(::utimes(file.c_str(), tv), 0);
  p.FullScan = true;
  res = svc->RunCloudGCWithParams(bg, rec.ID, p);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->DeletedBlobHashes, std::vector<std::string>{another});
  auto next = (*opened)->Get(bg, cloudstore::GCGenerationKey());
  ASSERT_TRUE(next.ok());
  EXPECT_NE(*next, *generation);
  (void)(*opened)->Close();
}

class CloudGCSafety : public testing::RetentionFixture {};

// The command line of the collection child on the server's repository at
// `base`.
std::vector<std::string> ChildArgs(fixtures::WebDAVServer& server, const std::string& base, const std::string& dataDir,
                                   const std::string& mode) {
  return {CLOUD_GC_CHILD, server.url(), server.user(), server.password(), base, dataDir, mode, "7"};
}

// Runs the collection child; killed with SIGKILL after `killAfter` when
// given. True when it ran to a successful end; *out gets what it printed.
bool RunChild(fixtures::WebDAVServer& server, const std::string& base, const std::string& dataDir,
              const std::string& mode, std::optional<std::chrono::milliseconds> killAfter, std::string* out = nullptr) {
  platform::SpawnOptions o;
  o.path = CLOUD_GC_CHILD;
  o.argv = ChildArgs(server, base, dataDir, mode);
  o.pipe_stdout = true;
  auto child = platform::Spawn(o);
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return false;
  const int fd = (*child)->TakeStdout();
  if (killAfter) {
    std::this_thread::sleep_for(*killAfter);
    (void)(*child)->Signal(SIGKILL);
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (out) *out = text;
  auto st = (*child)->Wait();
  return st.ok() && !killAfter && st->exited && st->code == 0;
}

// Sets the server's file of a blob 30 hours back.
void MakeOld(fixtures::WebDAVServer& server, const std::string& base, cloudstore::CloudBlobStore& store,
             const std::string& hash) {
  const std::string file = server.root() + "/" + base + "/" + store.blobKey(hash);
  const int64_t t = base::Now().Unix() - 30 * 3600;
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(file.c_str(), tv), 0) << file;
}

// Full and fast collections in a child process on the WebDAV server,
// killed with SIGKILL at each phase boundary and at seeded random moments:
// after each kill every referenced blob is there, the directive still
// loads (and the lease of a run killed past its lease step is still on the
// backend), and the next run (whose own device's dead lease no longer
// counts) finishes the work.
TEST_F(CloudGCSafety, KillDuringCloudCollection) {
  auto server = fixtures::StartWebDAV();
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string base = "crash-" + base::NewUUID().substr(0, 8);
  ASSERT_TRUE((*server)->MakeFolder(base).ok());
  WebDAVFactory webdav(**server);
  repository::CloudBackend rec;
  rec.ID = 7;
  rec.Name = "dav";
  rec.Type = "webdav";
  auto opened = webdav.Create(cloud::CloudConfigFromBackend(rec, base), "");
  ASSERT_TRUE(opened.ok());
  cloudstore::CloudBlobStore store(*opened, "");
  const std::string source = std::string(kOwnDevice) + "/1";
  ombrel::simple::SourceRegistry reg;
  reg.CloudID = source;
  reg.Name = "own";
  reg.DeviceID = kOwnDevice;
  ASSERT_TRUE(store.UploadSourceRegistry(bg, reg).ok());
  std::vector<std::string> alive, orphans;
  for (int i = 0; i < 20; ++i) {
    const std::string c = "alive " + std::to_string(i);
    alive.push_back(base::Sha256Hex(c));
    ASSERT_TRUE(store.Put(bg, alive.back(), base::AsBytes(c)).ok());
  }
  for (int i = 0; i < 60; ++i) {
    const std::string c = "orphan " + std::to_string(i);
    orphans.push_back(base::Sha256Hex(c));
    ASSERT_TRUE(store.Put(bg, orphans.back(), base::AsBytes(c)).ok());
  }
  {
    base::FakeClock at(base::Time::FromUnix(1'700'000'000, 0));
    auto m = ombrel::simple::NewManifest(1, source, "docs", "/d", kOwnDevice, at);
    for (size_t i = 0; i < alive.size(); ++i) {
      ombrel::simple::FileEntry f;
      f.Name = "f" + std::to_string(i);
      f.ContentHash = alive[i];
      f.Size = 7;
      m->AddFile(f);
    }
    auto saved = ombrel::simple::SaveManifestWithKey((tdb.dir.path() / "l" / ".tarnel-backup").string(), *m, {}, at);
    ASSERT_TRUE(saved.ok());
    ASSERT_TRUE(store.UploadManifestFile(bg, source, 1'700'000'000, kOwnDevice, *saved).ok());
  }
  for (const auto& h : alive) MakeOld(**server, base, store, h);
  for (const auto& h : orphans) MakeOld(**server, base, store, h);
  auto svc = Service();
  // Half the orphans and some alive blobs are named by a directive.
  std::vector<std::string> named(orphans.begin(), orphans.begin() + 30);
  named.insert(named.end(), alive.begin(), alive.begin() + 5);
  svc->appendGCDirective("7", gcDirectiveEntry{1'700'000'000'000'000, kOwnDevice, named, {}});

  auto referencedMissing = [&] {
    int64_t missing = 0;
    for (const auto& h : alive) {
      auto data = store.Get(bg, h);
      if (!data.ok() || base::Sha256Hex(*data) != h) ++missing;
    }
    return missing;
  };
  auto runChild = [&](const std::string& mode, std::optional<std::chrono::milliseconds> killAfter) {
    return RunChild(**server, base, dataDir, mode, killAfter);
  };
  auto leaseCount = [&] {
    auto names = maintenance::NewBackendLeaseFiles(*opened)->List();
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
      testing::Child child(CLOUD_GC_CHILD, ChildArgs(**server, base, dataDir, mode),
                           platform::WithEnv(platform::Environment(), {"GC_PAUSE_AT=" + phase}));
      ASSERT_TRUE(child.ok());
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
    runChild(mode, std::chrono::milliseconds(rng() % 400));
    ++kills;
    const int64_t missing = referencedMissing();
    missingTotal += missing;
    EXPECT_EQ(missing, 0) << "after kill " << i << " (" << mode << ")";
    EXPECT_TRUE(svc->loadLocalGCDirectives("7").ok()) << "the directive survives";
  }
  EXPECT_TRUE(runChild("fast", std::nullopt)) << "the next fast run finishes";
  EXPECT_TRUE(runChild("full", std::nullopt)) << "the next full run finishes";
  for (const auto& h : orphans) {
    auto e = store.Exists(bg, h);
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(*e) << "an orphan stayed: " << h;
  }
  EXPECT_EQ(referencedMissing(), 0);
  std::cout << "cloud-gc-crash: kills=" << kills << " referenced_missing=" << missingTotal << std::endl;
  (void)(*opened)->Close();
}

// A second device's upload (cloud_cli's sync of a local repository), with a
// live lease of that device written for it, killed half-way: its blobs lie
// on the backend without a manifest. While its lease is live neither
// collection runs; once the lease has expired the 24-hour floor still keeps
// every blob; only once they are older than that do the unreferenced ones
// go.
TEST_F(CloudGCSafety, KillDuringConcurrentUpload) {
  auto server = fixtures::StartWebDAV();
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::string base = "upload-" + base::NewUUID().substr(0, 8);
  ASSERT_TRUE((*server)->MakeFolder(base).ok());
  WebDAVFactory webdav(**server);
  repository::CloudBackend rec;
  rec.ID = 7;
  rec.Name = "dav";
  auto opened = webdav.Create(cloud::CloudConfigFromBackend(rec, base), "");
  ASSERT_TRUE(opened.ok());
  cloudstore::CloudBlobStore store(*opened, "");
  const std::string source = std::string(kOwnDevice) + "/1";
  ombrel::simple::SourceRegistry reg;
  reg.CloudID = source;
  reg.Name = "own";
  reg.DeviceID = kOwnDevice;
  ASSERT_TRUE(store.UploadSourceRegistry(bg, reg).ok());
  const std::string kept = base::Sha256Hex(std::string("kept"));
  {
    base::FakeClock at(base::Time::FromUnix(1'700'000'000, 0));
    auto m = ombrel::simple::NewManifest(1, source, "docs", "/d", kOwnDevice, at);
    ombrel::simple::FileEntry f;
    f.Name = "kept";
    f.ContentHash = kept;
    f.Size = 4;
    m->AddFile(f);
    ASSERT_TRUE(store.Put(bg, kept, base::AsBytes(std::string("kept"))).ok());
    auto saved = ombrel::simple::SaveManifestWithKey((tdb.dir.path() / "l" / ".tarnel-backup").string(), *m, {}, at);
    ASSERT_TRUE(saved.ok());
    ASSERT_TRUE(store.UploadManifestFile(bg, source, 1'700'000'000, kOwnDevice, *saved).ok());
  }
  MakeOld(**server, base, store, kept);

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
  auto leases = maintenance::NewBackendLeaseFiles(*opened);
  auto lease = maintenance::HeldLease::Take(leases, {kOtherDevice, "host-b", 4242}, "cloud_sync",
                                            std::make_shared<base::FakeClock>(base::Now()));
  ASSERT_TRUE(lease.ok());
  const std::string config = (tdb.dir.path() / "webdav.json").string();
  testing::WriteText(config, base::JsonEncode(repository::ToJson((*server)->BackendConfig())));
  const std::string otherData = (tdb.dir.path() / "other-data").string();
  auto onServer = [&] {
    std::vector<std::string> out;
    for (const auto& h : uploaded) {
      if (std::filesystem::exists((*server)->root() + "/" + base + "/" + store.blobKey(h))) out.push_back(h);
    }
    return out;
  };
  std::string uploadSaid;
  {
    testing::Child upload(CLOUD_CLI,
                          {CLOUD_CLI, config, "sync", local, "--as", "cloud://7/" + base, "--data", otherData},
                          platform::WithEnv(platform::Environment(), {"TARNEL_ALLOW_INTERNAL_ENDPOINTS=1"}));
    ASSERT_TRUE(upload.ok());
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
  auto manifestThere = (*opened)->Exists(bg, manifestKey);
  ASSERT_TRUE(manifestThere.ok());
  ASSERT_FALSE(*manifestThere) << "the upload was killed before its manifest (" << present.size() << " of "
                               << uploaded.size() << " blobs were there)";
  std::cout << "killed upload: blobs=" << present.size() << "/" << uploaded.size() << std::endl;
  auto stillThere = [&] {
    size_t n = 0;
    for (const auto& h : present) {
      auto e = store.Exists(bg, h);
      n += e.ok() && *e;
    }
    return n;
  };
  auto keptThere = [&] {
    auto e = store.Exists(bg, kept);
    return e.ok() && *e;
  };
  // The own device removed a snapshot that named the same blobs: the fast
  // collection has them as candidates too.
  auto svc = Service();
  svc->appendGCDirective("7", gcDirectiveEntry{1'700'000'000'000'000, kOwnDevice, present, {}});

  for (const std::string mode : {"fast", "full"}) {
    SCOPED_TRACE(mode);
    std::string said;
    EXPECT_FALSE(RunChild(**server, base, dataDir, mode, std::nullopt, &said));
    EXPECT_NE(said.find("cloud_sync lease of " + std::string(kOtherDevice)), std::string::npos) << said;
    EXPECT_EQ(stillThere(), present.size()) << "nothing goes while the upload's lease is live";
  }
  // The lease expires (written by a clock two hours behind): the runs go
  // on, and the 24-hour floor keeps every young blob.
  ASSERT_TRUE((*lease)->Release().ok());
  auto stale = maintenance::HeldLease::Take(leases, {kOtherDevice, "host-b", 4242}, "cloud_sync",
                                            std::make_shared<base::FakeClock>(base::Now().Add(-std::chrono::hours(2))));
  ASSERT_TRUE(stale.ok());
  for (const std::string mode : {"fast", "full"}) {
    SCOPED_TRACE(mode);
    std::string said;
    EXPECT_TRUE(RunChild(**server, base, dataDir, mode, std::nullopt, &said)) << said;
    EXPECT_EQ(stillThere(), present.size()) << "the young blobs stay under the 24-hour floor";
  }
  // Past the floor, the blobs that no manifest names go; the kept one stays.
  for (const auto& h : present) MakeOld(**server, base, store, h);
  std::string said;
  EXPECT_TRUE(RunChild(**server, base, dataDir, "full", std::nullopt, &said)) << said;
  EXPECT_EQ(stillThere(), 0u);
  EXPECT_TRUE(keptThere()) << "a referenced blob is never deleted";
  (void)(*opened)->Close();
}

}  // namespace
}  // namespace tarnel::retention
