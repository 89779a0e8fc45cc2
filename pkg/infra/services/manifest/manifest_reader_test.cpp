// The load chain, the remote readers and the manifest checks of the
// manifest reader.
#include "pkg/infra/services/manifest/manifest_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/simple/layout.h"
#include "pkg/base/testing/testing.h"
#include "pkg/domain/cloud/cache_dir.h"
#include "pkg/infra/services/manifest/testing/manifest_read_fixture.h"

namespace tarnel::services {
namespace {

using testing::ManifestEnv;
using testing::WriteBytes;

// Snapshot times are in microseconds, while manifest file names begin with Unix seconds. The
// helpers below take seconds, and load() multiplies by this: second 2000 is asked for as
// 2000000000.
constexpr int64_t kOneSecond = 1000000;

// A source with one local repository ("sibling") and one cloud repository,
// and writers for every place the chain searches.
struct ChainEnv : ManifestEnv {
  // The backend record comes first because its ID is part of the cloud path. The source then lists
  // the cloud repository ahead of the sibling. The fake backend fetched last is the one for name
  // "bk" and base path "base", so objects put there are what the service finds behind `cloud`.
  ChainEnv() {
    repository::CloudBackend b;
    b.Type = "s3";
    b.Name = "bk";
    b.Config.Type = "s3";
    b.Config.Name = "bk";
    // A constructor cannot hold a fatal ASSERT, so a failed insert is only recorded here and the
    // setup runs on.
    EXPECT_TRUE(clouds->Create(ctx, &b).ok());
    backendID = b.ID;
    cloud = "cloud://" + std::to_string(b.ID) + "/base";
    sibling = Repo("sibling");
    id = AddSource({cloud, sibling});
    backend = factory->BackendFor("bk", "base");
  }
  // The result ends in a slash because broken() appends the file name to it directly;
  // remoteFolder() keeps the same form for object keys.
  std::string folderOf(const std::string& meta) { return meta + "/manifests/" + CloudID(id) + "/"; }
  // The source's cloud ID appears twice in the full path: once here, and again when folderOf()
  // adds "/manifests/<cloud id>/" beneath it.
  std::string cloudCopyMeta() { return dataDir + "/cloud-manifests/" + CloudID(id); }
  std::string remoteFolder() { return ".tarnel-backup/manifests/" + CloudID(id) + "/"; }

  // The marker becomes the name of the manifest's single file. Giving each place its own marker
  // lets load() tell which one answered.
  void cloudCopy(int64_t sec, const std::string& marker) { SaveManifest(cloudCopyMeta(), id, sec, {{marker, "x"}}); }
  void siblingCopy(int64_t sec, const std::string& marker) {
    SaveManifest(ombrel::simple::MetaDir(sibling), id, sec, {{marker, "x"}});
  }
  // The manifest is first written to a local folder of its own, then its bytes are copied to the
  // fake backend under the name the remote search expects. With a key the bytes are encrypted;
  // without one they are readable as they are.
  void remote(int64_t sec, const std::string& marker, base::ByteView key = {}) {
    auto meta = (t.dir.path() / ("remote-" + std::to_string(++remoteCount))).string();
    std::string file = SaveManifest(meta, id, sec, {{marker, "x"}}, key);
    backend->SetObject(remoteFolder() + std::to_string(sec) + "_dev1.json.zst", base::testing::ReadFileText(file));
  }
  // The file name is a valid one for that second, so the search does find the file and fails only
  // when decoding it. This sets a damaged manifest apart from a missing one.
  void broken(const std::string& folder, int64_t sec) {
    WriteBytes(folder + std::to_string(sec) + "_dev1.json.zst", "not a manifest");
  }

  // The marker file of the manifest the chain answers, "none", or the error.
  std::string load(int64_t sec, const std::string& repo) {
    auto got = svc->loadManifestForSnapshot(ctx, id, sec * kOneSecond, repo);
    // The prefix keeps a failed load apart from "none", which stands for a load that succeeded but
    // found no manifest.
    if (!got.ok()) return "error: " + got.error().message();
    if (!got->manifest) return "none";
    // Returns at the first file, which is enough because the writers above put exactly one file in
    // a manifest. "empty" is reached only for a manifest without files.
    for (const auto& f : got->manifest->Expand()->AllFiles()) return f.Name;
    return "empty";
  }

  int64_t backendID = 0;
  std::string cloud, sibling;
  int64_t id = 0;
  std::shared_ptr<cloud::testing::FakeBackend> backend;
  int remoteCount = 0;
};

// Every row asks the cloud repository for second 2000. Together they fix two rules: an exact
// manifest from any place wins over an older one, and an older one is used only when no place
// gives the exact one. A remote failure becomes the answer only when nothing older can stand in.
TEST(ManifestLoadChain, RemotePathPlaces) {
  struct Row {
    const char* name;
    std::function<void(ChainEnv&)> setup;
    std::string want;  // marker, "none", or a prefix of "error: ..."
  } rows[] = {
      {"exact in the local cloud copy", [](ChainEnv& e) { e.cloudCopy(2000, "copy"); }, "copy"},
      {"exact in a sibling", [](ChainEnv& e) { e.siblingCopy(2000, "sibling"); }, "sibling"},
      {"exact only remote", [](ChainEnv& e) { e.remote(2000, "remote"); }, "remote"},
      {"older cloud copy loses to the exact remote",
       [](ChainEnv& e) {
         // Second 1000 could stand in for 2000, so this row fails if the chain stops at the first
         // usable local manifest before asking the remote for the exact one.
         e.cloudCopy(1000, "copy-old");
         e.remote(2000, "remote");
       },
       "remote"},
      {"older sibling loses to the exact remote",
       [](ChainEnv& e) {
         e.siblingCopy(1000, "sibling-old");
         e.remote(2000, "remote");
       },
       "remote"},
      {"exact cloud copy beats the remote",
       [](ChainEnv& e) {
         e.cloudCopy(2000, "copy");
         e.remote(2000, "remote");
       },
       "copy"},
      {"broken cloud copy, exact sibling",
       [](ChainEnv& e) {
         // A file that does not decode must not end the chain with an error: the search moves on
         // to the sibling.
         e.broken(e.folderOf(e.cloudCopyMeta()), 2000);
         e.siblingCopy(2000, "sibling");
       },
       "sibling"},
      {"older only: cloud copy before sibling",
       [](ChainEnv& e) {
         // Among older manifests the place decides, not the distance: the copy from 1000 is chosen
         // although the sibling's 1500 is nearer to 2000.
         e.cloudCopy(1000, "copy-old");
         e.siblingCopy(1500, "sibling-old");
       },
       "copy-old"},
      {"older only in a sibling", [](ChainEnv& e) { e.siblingCopy(1000, "sibling-old"); }, "sibling-old"},
      {"a later manifest never stands in", [](ChainEnv& e) { e.siblingCopy(3000, "later"); }, "none"},
      {"broken remote", [](ChainEnv& e) { e.backend->SetObject(e.remoteFolder() + "2000_dev1.json.zst", "{{"); },
       "error: unmarshal manifest: "},
      {"unreachable remote, older sibling",
       [](ChainEnv& e) {
         // The failed remote listing is not reported here, because an older manifest was found to
         // stand in.
         e.siblingCopy(1000, "sibling-old");
         e.backend->Fail("list", "", "connection refused");
       },
       "sibling-old"},
      {"unreachable remote, nothing else", [](ChainEnv& e) { e.backend->Fail("list", "", "connection refused"); },
       "error: read manifest from cloud: list manifests in .tarnel-backup/manifests/"},
      {"nothing anywhere", [](ChainEnv&) {}, "none"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new environment for each row, so no cached manifest, file or remote object carries over
    // from the row before.
    ChainEnv e;
    r.setup(e);
    std::string got = e.load(2000, e.cloud);
    // Only the first want.size() characters are compared, because error texts go on with details.
    // A row should therefore not set up two markers where one begins with the other, such as
    // "copy" and "copy-old".
    EXPECT_EQ(got.substr(0, r.want.size()), r.want) << got;
  }
}

// With a local path the chain reads that repository's folder alone and takes the newest readable
// manifest not later than the second asked for.
TEST(ManifestLoadChain, LocalPathKeepsItsOwnFolder) {
  struct Row {
    const char* name;
    std::function<void(ChainEnv&)> setup;
    int64_t ask;
    std::string want;
  } rows[] = {
      {"exact", [](ChainEnv& e) { e.siblingCopy(2000, "exact"); }, 2000, "exact"},
      {"100/200/300 asked 250",
       [](ChainEnv& e) {
         // Asked for 250, the search rules out 300 as later and prefers 200 to 100 as the nearest
         // earlier one.
         e.siblingCopy(100, "m100");
         e.siblingCopy(200, "m200");
         e.siblingCopy(300, "m300");
       },
       250, "m200"},
      {"100/200/300 asked 50",
       [](ChainEnv& e) {
         // Both manifests are later than 50, so neither may stand in and the answer is "none", not
         // an error.
         e.siblingCopy(100, "m100");
         e.siblingCopy(200, "m200");
       },
       50, "none"},
      {"broken exact file, older one stands in",
       [](ChainEnv& e) {
         e.siblingCopy(1000, "older");
         e.broken(e.folderOf(ombrel::simple::MetaDir(e.sibling)), 2000);
       },
       2000, "older"},
      {"folder missing: no other place is asked",
       [](ChainEnv& e) {
         std::filesystem::remove_all(e.folderOf(ombrel::simple::MetaDir(e.sibling)));
         // The local cloud copy and the remote both hold the exact second, so "none" shows that
         // neither was used for a local path.
         e.cloudCopy(2000, "copy");
         e.remote(2000, "remote");
       },
       2000, "none"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ChainEnv e;
    r.setup(e);
    EXPECT_EQ(e.load(r.ask, e.sibling), r.want);
  }
}

TEST(ManifestLoadChain, CachedUnderThePathUsedAndDetailsForAnEmptyPath) {
  ChainEnv e;
  e.siblingCopy(2000, "exact");
  // The manifest file exists, but no target is recorded yet, so an empty path cannot be resolved
  // to a repository. The message gives the time in microseconds: 2000 * 1000000 = 2000000000.
  EXPECT_EQ(e.load(2000, ""), "error: no details for source=" + std::to_string(e.id) + " snap=2000000000");
  e.Record(e.id, 2000 * kOneSecond, e.sibling);
  auto got = e.svc->loadManifestForSnapshot(e.ctx, e.id, 2000 * kOneSecond, "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The caller gets back the repository that was really read, not the empty path it passed.
  EXPECT_EQ(got->repoPath, e.sibling);
  // Later reads under the path used come from memory.
  std::filesystem::remove_all(ombrel::simple::MetaDir(e.sibling));
  EXPECT_EQ(e.load(2000, e.sibling), "exact");
  EXPECT_TRUE(e.svc->CheckManifestExists(e.ctx, e.id, 2000 * kOneSecond, e.sibling));
  e.svc->ClearCaches();
  // The same request now finds nothing, which proves that the answer before ClearCaches came from
  // memory and not from some other place.
  EXPECT_EQ(e.load(2000, e.sibling), "none");
  EXPECT_FALSE(e.svc->CheckManifestExists(e.ctx, e.id, 2000 * kOneSecond, e.sibling));
  // Nothing is recorded for second 5000, so resolving the empty path fails; the check turns that
  // failure into false.
  EXPECT_FALSE(e.svc->CheckManifestExists(e.ctx, e.id, 5000 * kOneSecond, ""));
}

// Callers that name no repository (the web interface's own calls) share the
// cache entry of the repository the path resolves to.
TEST(ManifestLoadChain, EmptyPathHitsTheCacheOfTheResolvedRepository) {
  ChainEnv e;
  e.siblingCopy(2000, "exact");
  e.Record(e.id, 2000 * kOneSecond, e.sibling);
  std::vector<std::string> loads;
  // The hook runs only for loads that missed the cache, so the length of this list counts the
  // misses.
  e.svc->onManifestLoad = [&](int64_t, int64_t, const std::string& repo) { loads.push_back(repo); };
  EXPECT_EQ(e.load(2000, ""), "exact");
  ASSERT_EQ(loads, std::vector<std::string>{e.sibling});
  // The manifest file is gone: only memory can answer now.
  std::filesystem::remove_all(ombrel::simple::MetaDir(e.sibling));
  EXPECT_EQ(e.load(2000, ""), "exact");
  EXPECT_EQ(e.load(2000, e.sibling), "exact");
  EXPECT_TRUE(e.svc->CheckManifestExists(e.ctx, e.id, 2000 * kOneSecond, ""));
  // Still the one entry from the first load: the two later loads and the existence check were all
  // answered from the cache.
  EXPECT_EQ(loads.size(), 1u);
}

// A caller that names no repository asks the database for the snapshot's
// first repository only while its manifest is not in memory: with the
// snapshot's records gone the cached answer still comes, and once the
// caches are cleared the database is asked again (and has nothing).
TEST(ManifestLoadChain, EmptyPathAsksTheDatabaseOnlyOnAMiss) {
  ChainEnv e;
  e.siblingCopy(2000, "exact");
  e.Record(e.id, 2000 * kOneSecond, e.sibling);
  EXPECT_EQ(e.load(2000, ""), "exact");
  // From here on a database lookup for this snapshot finds no target, so any request that still
  // resolves an empty path must be using the remembered repository.
  ASSERT_TRUE(e.t.db->Exec(e.ctx, "DELETE FROM snapshot_targets WHERE source_id = ?", {e.id}).ok());
  EXPECT_EQ(e.load(2000, ""), "exact");
  EXPECT_TRUE(e.svc->CheckManifestExists(e.ctx, e.id, 2000 * kOneSecond, ""));
  e.svc->ClearCaches();
  // The sibling's manifest is still on disk. Had the remembered repository been used after the
  // clearing, the answer would have been "exact" instead of this error.
  EXPECT_EQ(e.load(2000, ""), "error: no details for source=" + std::to_string(e.id) + " snap=2000000000");
  // A snapshot recorded again in another repository is read from there.
  const std::string other = e.Repo("other");
  ChainEnv::SaveManifest(ombrel::simple::MetaDir(other), e.id, 2000, {{"elsewhere", "x"}});
  snapshot::SnapshotTarget tg;
  tg.SourceID = e.id;
  tg.RepoPath = other;
  tg.SnapshotTime = 2000 * kOneSecond;
  tg.Status = "complete";
  ASSERT_TRUE(e.snaps->CreateTarget(e.ctx, tg).ok());
  // A leftover link from the snapshot to the sibling would answer "exact" here, since that file
  // still exists.
  EXPECT_EQ(e.load(2000, ""), "elsewhere");
}

// Eight callers miss the same manifest at once, with and without the
// repository named: one runs the chain while the others wait for it.
TEST(ManifestLoadChain, ConcurrentMissesLoadOnce) {
  ChainEnv e;
  e.siblingCopy(2000, "exact");
  e.Record(e.id, 2000 * kOneSecond, e.sibling);
  std::atomic<int> loads{0};
  std::promise<void> gate;
  // A shared future lets any number of hook calls wait on the one gate, and once opened it stays
  // open for later loads.
  std::shared_future<void> open = gate.get_future().share();
  e.svc->onManifestLoad = [&](int64_t, int64_t, const std::string&) {
    // Counted before the wait, so the test thread can see a load that is being held at the gate.
    ++loads;
    open.wait();
  };
  constexpr int kCallers = 8;
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // Odd callers name the repository and even ones leave it empty; both must resolve to the same
    // key to share one load. Each thread writes only its own slot of `got`, which is read after
    // the join.
    callers.emplace_back([&, i] { got[i] = e.load(2000, i % 2 ? e.sibling : ""); });
  }
  // Every caller is either loading or waiting for a load before the first
  // load may finish.
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] { return loads.load() + static_cast<int>(e.svc->manifestLoadWaiters()) == kCallers; }));
  // The wait above is an EXPECT, so the gate opens and the threads are joined even if it times
  // out. Leaving the test with joinable threads would terminate the process.
  gate.set_value();
  for (auto& c : callers) c.join();
  EXPECT_EQ(loads.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, "exact");
  EXPECT_EQ(e.svc->manifestLoadWaiters(), 0u);
  // A later miss of another manifest loads again.
  e.siblingCopy(3000, "later");
  e.Record(e.id, 3000 * kOneSecond, e.sibling);
  EXPECT_EQ(e.load(3000, ""), "later");
  EXPECT_EQ(loads.load(), 2);
}

// A caller whose own request ends while others wait on its load hands them
// no cancellation: the first waiter loads again under its own request.
TEST(ManifestLoadChain, WaitersOutliveACancelledLoader) {
  ChainEnv e;
  e.siblingCopy(2000, "exact");
  e.Record(e.id, 2000 * kOneSecond, e.sibling);
  std::atomic<int> loads{0};
  auto cancellable = base::WithCancel(e.ctx);
  const base::Context loaderCtx = cancellable.first;
  const base::CancelFunc cancelLoader = cancellable.second;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  e.svc->onManifestLoad = [&](int64_t, int64_t, const std::string&) {
    // Only the first load is held. The increment gives each call its own number, so the waiter's
    // second load passes without blocking.
    if (++loads == 1) open.wait();
  };
  // A placeholder that is not a cancellation: if the loader never stored its result, the
  // ErrCanceled check below would fail.
  base::Result<std::string> first = base::Error("not run");
  std::thread loader([&] {
    auto got = e.svc->loadManifestForSnapshot(loaderCtx, e.id, 2000 * kOneSecond, "");
    first = got.ok() ? base::Result<std::string>(std::string("loaded")) : base::Result<std::string>(got.error());
  });
  // The loader must be inside its load before the second thread starts; otherwise the two could
  // swap roles.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return loads.load() == 1; }));
  std::string waiter;
  std::thread waiting([&] { waiter = e.load(2000, e.sibling); });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return e.svc->manifestLoadWaiters() == 1; }));
  // Cancelled before the gate opens, so the loader leaves the hook with its request already ended.
  // In the other order it could finish its load and hand the waiter a good answer, and the count
  // would stay at 1.
  cancelLoader();
  gate.set_value();
  loader.join();
  waiting.join();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(base::Is(first.error(), base::ErrCanceled)) << first.error().message();
  EXPECT_EQ(waiter, "exact");
  // One load for the cancelled caller and one that the waiter ran itself.
  EXPECT_EQ(loads.load(), 2);
}

// A waiter whose own request ends stops waiting at once, with its own
// cancellation, while the load it waited for goes on for its caller.
TEST(ManifestLoadChain, AWaiterLeavesWhenItsOwnRequestEnds) {
  ChainEnv e;
  e.siblingCopy(2000, "exact");
  e.Record(e.id, 2000 * kOneSecond, e.sibling);
  std::atomic<int> loads{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  e.svc->onManifestLoad = [&](int64_t, int64_t, const std::string&) {
    ++loads;
    open.wait();
  };
  std::string first;
  std::thread loader([&] { first = e.load(2000, ""); });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return loads.load() == 1; }));
  auto [waiterCtx, cancelWaiter] = base::WithCancel(e.ctx);
  // Stays empty until the thread has stored an outcome, so a missing answer differs from a
  // success.
  std::optional<base::Status> waited;
  std::thread waiting([&, c = waiterCtx] {
    auto got = e.svc->loadManifestForSnapshot(c, e.id, 2000 * kOneSecond, e.sibling);
    waited = got.ok() ? base::OkStatus() : base::Status(got.error());
  });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return e.svc->manifestLoadWaiters() == 1; }));
  cancelWaiter();
  // The waiter returns while the load is still held at the gate.
  waiting.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(waited->ok());
  EXPECT_TRUE(base::Is(waited->error(), base::ErrCanceled)) << waited->error().message();
  EXPECT_EQ(e.svc->manifestLoadWaiters(), 0u);
  // Opened only after the waiter has been joined, so the waiter cannot have returned because the
  // load finished.
  gate.set_value();
  loader.join();
  EXPECT_EQ(first, "exact");
  // The waiter that left started no load of its own.
  EXPECT_EQ(loads.load(), 1);
}

TEST(ManifestLoadChain, EncryptedRemoteManifestNeedsTheRepositoryKey) {
  ChainEnv e;
  base::Bytes key(32, 5);
  e.remote(2000, "sealed", key);
  // The service has a key store here, but it holds no key for this repository; that case gives the
  // same message.
  EXPECT_EQ(e.load(2000, e.cloud), "error: manifest is QVM1 encrypted but no key store available");
  ASSERT_TRUE(e.keys->SaveKey(e.ctx, e.cloud, key).ok());
  // The key is found under the cloud path it was saved for. No ClearCaches is needed in between,
  // as the failed load was not kept as an answer.
  EXPECT_EQ(e.load(2000, e.cloud), "sealed");
}

// Each row is stopped by a different check: the form of the path, the backend record, the peer
// record, its revocation, its address. The last peer passes all of these and fails only because no
// peer backend can be opened here. Expected texts are compared as prefixes.
TEST(ManifestRemoteReaders, OpenManifestBackendChecksPathPeerAndRecord) {
  ChainEnv e;
  peer::Peer revoked;
  revoked.DeviceID = "dev-g";
  revoked.Name = "gone";
  revoked.Host = "10.0.0.1:8443";
  revoked.RevokedAt = 1;
  peer::Peer plain;
  plain.DeviceID = "dev-p";
  plain.Name = "plain";
  plain.Host = "http://10.0.0.2:8443";
  peer::Peer good;
  good.DeviceID = "dev-o";
  good.Name = "good";
  good.Host = "10.0.0.3:8443";
  // The peers must be created before the table is built, since its paths and expected errors use
  // their IDs.
  for (auto* p : {&revoked, &plain, &good}) ASSERT_TRUE(e.peers->Create(e.ctx, p).ok());
  auto peerPath = [](int64_t id) { return "peer://" + std::to_string(id) + "/4"; };
  struct Row {
    std::string path;
    std::string err;
  } rows[] = {
      {"cloud://abc", "invalid cloud path: cloud://abc"},
      {"cloud://0/x", "invalid cloud path: cloud://0/x"},
      {"/local/folder", "invalid cloud path: /local/folder"},
      {"cloud://99",
       "cloud backend 99 not found (backend may have been deleted while repository cloud://99 still "
       "references it)"},
      {peerPath(999), "peer 999 not found: "},
      {peerPath(revoked.ID), "peer \"gone\" has been revoked"},
      {peerPath(plain.ID), "peer \"plain\": only https:// addresses are allowed"},
      {peerPath(good.ID), "peer backend not available"},
  };
  for (const auto& r : rows) {
    auto b = e.svc->openManifestBackend(e.ctx, r.path);
    ASSERT_FALSE(b.ok()) << r.path;
    EXPECT_EQ(b.error().message().substr(0, r.err.size()), r.err) << r.path;
  }
  // A path of a backend id alone opens that backend with no base path and
  // its cache folder.
  auto bare = e.svc->openManifestBackend(e.ctx, "cloud://" + std::to_string(e.backendID));
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  auto opened = e.factory->opened();
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back().cfg.BasePath, "");
  EXPECT_EQ(opened.back().cacheDir, e.dataDir + "/cache/qz/cloud_" + std::to_string(e.backendID));

  // A service with neither SetPeerRepo nor SetCloudManifestReader called, to show that each
  // missing dependency gives an error of its own instead of a crash.
  auto unset = NewManifestFallbackService(e.sources, e.snaps, e.targets, nullptr, e.keys, nullptr, e.dataDir);
  EXPECT_EQ(unset->openManifestBackend(e.ctx, peerPath(good.ID)).error().message(),
            "peer repo not configured (cannot read manifest from " + peerPath(good.ID) + ")");
  // The factory is left at its null default: the backend record can now be found, and opening
  // fails at the next step.
  unset->SetCloudManifestReader(e.clouds);
  EXPECT_EQ(unset->openManifestBackend(e.ctx, e.cloud).error().message(),
            "create cloud backend: no cloud backend factory");
}

TEST(ManifestRemoteReaders, BlobCacheHitOpensNoBackend) {
  ChainEnv e;
  const std::string hash = base::Sha256Hex(std::string("blob"));
  // The blob cache is the repository's; a copy in the backend's own folder
  // (which another repository's blob might occupy) is never read.
  WriteBytes(ombrel::simple::BlobPath(cloud::RepoCacheDir(e.dataDir, e.cloud), hash), "cached");
  const std::string stray = base::Sha256Hex(std::string("stray"));
  WriteBytes(ombrel::simple::BlobPath(cloud::BackendCacheDir(e.dataDir, e.cloud), stray), "stray");
  // The same key holds different bytes in the cache and on the backend, so the text returned tells
  // which of them was read.
  e.backend->SetObject(ombrel::simple::BlobKey(hash), "remote");
  auto cached = e.svc->getCloudBlob(e.ctx, e.cloud, hash);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(base::AsString(*cached), "cached");
  EXPECT_TRUE(e.factory->opened().empty());

  const std::string other = base::Sha256Hex(std::string("other"));
  e.backend->SetObject(ombrel::simple::BlobKey(other), "remote");
  auto fetched = e.svc->getCloudBlob(e.ctx, e.cloud, other);
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(base::AsString(*fetched), "remote");
  // The cached read opened nothing, so this one entry belongs to the blob that was missing from
  // the cache.
  EXPECT_EQ(e.factory->opened().size(), 1u);
  e.backend->SetObject(ombrel::simple::BlobKey(stray), "remote stray");
  auto notCached = e.svc->getCloudBlob(e.ctx, e.cloud, stray);
  ASSERT_TRUE(notCached.ok());
  EXPECT_EQ(base::AsString(*notCached), "remote stray");
  // "../../x" has 7 characters, the number in the message, where a SHA-256 in hex has 64. Such a
  // name gives an error instead of a lookup.
  EXPECT_EQ(e.svc->getCloudBlob(e.ctx, e.cloud, "../../x").error().message(), "invalid blob hash length 7");
}

TEST(ManifestRemoteReaders, RemoteManifestPassesOverAliveIndexesAndSideFiles) {
  ChainEnv e;
  const std::string folder = e.remoteFolder();
  // This name also begins with "2000_" and ends in ".json.zst", so checking prefix and ending
  // alone would accept it. In name order it even comes before the real manifest.
  e.backend->SetObject(folder + "2000_dev1.alive.json.zst", "alive");
  e.backend->SetObject(folder + "2000_dev1.json.zst.sha256", "sum");
  // Shares the digits 2000 but not the prefix "2000_"; the underscore is what keeps longer numbers
  // out.
  e.backend->SetObject(folder + "20001_dev1.json.zst", "wrong second");
  e.backend->SetObject(folder + "2000_dev1.json.zst", "manifest");
  auto got = e.svc->getCloudManifest(e.ctx, e.cloud, folder, "2000_");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(base::AsString(*got), "manifest");
  auto none = e.svc->getCloudManifest(e.ctx, e.cloud, folder, "3000_");
  EXPECT_EQ(none.error().message(), "manifest not found in " + folder + " with prefix 3000_");
  EXPECT_TRUE(e.backend->closed());
}

// Remote manifest bytes are decoded without the engine's structure check:
// whatever decodes must still list and read without fault.
TEST(ResolveManifestData, LayersAndUncheckedDocuments) {
  ChainEnv e;
  auto frame = [](std::string_view json) {
    return std::string(base::AsString(*ombrel::compress::SharedManifestZstd()->Compress(base::AsBytes(json))));
  };
  // Builds "QZR1", then the 32 raw bytes of the payload's SHA-256, then the payload. Damage flips
  // one bit of the last byte after the sum was taken, so header and payload no longer agree.
  auto envelope = [](const std::string& payload, bool damage) {
    auto sum = base::Sha256(base::AsBytes(payload));
    std::string out = "QZR1" + std::string(reinterpret_cast<const char*>(sum.data()), 32) + payload;
    if (damage) out.back() ^= 1;
    return out;
  };
  // Decodes as JSON but breaks the usual structure: folder "a" is null, "missing" is named as a
  // subfolder without an entry, and the file has a negative size and a hash that looks like a
  // path.
  const std::string hostile =
      R"({"version":2,"timestamp":"1970-01-01T00:00:00.000007Z","dirs":{"a":null,"":{"files":[{"name":"f","size":-5,"contentHash":"..\/.."}],)"
      R"("subdirs":["a","missing"]}}})";
  struct Row {
    const char* name;
    std::string data;
    std::string err;  // empty: decodes
  } rows[] = {
      {"plain json", hostile, ""},
      {"zstd", frame(hostile), ""},
      {"envelope around zstd", envelope(frame(hostile), false), ""},
      {"damaged envelope", envelope(frame(hostile), true), "manifest envelope checksum mismatch: header says "},
      {"broken zstd frame", std::string("\x28\xb5\x2f\xfd", 4) + "garbage", "decompress manifest: "},
      {"not json", "{{", "unmarshal manifest: "},
      {"sealed without key", "QVM1" + std::string(40, 'x'), "manifest is QVM1 encrypted but no key store available"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = e.svc->resolveManifestData(e.ctx, base::AsBytes(r.data), e.cloud);
    if (!r.err.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().message().substr(0, r.err.size()), r.err);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().message();
    auto compact = ombrel::simple::CompactManifest::From(**m);
    // Three entries: the subfolders "a" and "missing", listed because the root names them, and the
    // file "f".
    EXPECT_EQ(listDirFromManifest(*compact, "").size(), 3u);
    EXPECT_TRUE(listDirFromManifest(*compact, "a").empty());
    // Puts the manifest in the cache so that the read below needs no repository. Time 7 is the
    // document's own timestamp in microseconds (.000007 s), so it counts as that snapshot's
    // manifest.
    e.svc->manifestCache.Put(e.id, 7, e.cloud, *m);
    auto read = e.svc->ReadFileContent(e.ctx, e.id, e.cloud, 7, "f");
    ASSERT_FALSE(read.ok());
    // The declared size is what ends the read; the error says nothing about the odd content hash.
    EXPECT_EQ(read.error().message(), "file f declares invalid size -5");
  }
}

}  // namespace
}  // namespace tarnel::services
