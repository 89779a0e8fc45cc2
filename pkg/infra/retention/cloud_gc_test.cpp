// The cloud collections, alive sets and verification over the in-memory
// fake backend with its clock: every test that deletes ends with the
// invariant that every blob a cloud manifest or trashed manifest references
// exists and decodes to its hash.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "ombrel-core/simple/blob_decode.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/trash.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/cloudstore/cached_cloud_blob_store.h"
#include "pkg/infra/cloudstore/cloud_blob_store.h"
#include "pkg/infra/cloudstore/testing/counting_backend.h"
#include "pkg/infra/maintenance/leases.h"
#include "pkg/infra/retention/testing/cloud_fixture.h"
#include "pkg/infra/retention/testing/fixture.h"
#include "pkg/infra/services/config/log_service.h"
#include "pkg/infra/sqlite/keystore_repo.h"

namespace tarnel::retention {
namespace {

using base::testing::bg;
using cloud::testing::FakeBackend;
using testing::kOtherDevice;
using testing::kOwnDevice;
namespace fs = std::filesystem;

// A source id is the device id, a slash and a number, and it doubles as the folder of the source's
// manifests below `.tarnel-backup/manifests/`. PutRegistry cuts it at the slash to get the device
// id back.
const std::string kOwnSource = std::string(kOwnDevice) + "/1";
const std::string kOtherSource = std::string(kOtherDevice) + "/1";

// One cloud backend as a test sees it: its database id, its cloud path, the fake that holds the
// objects and a blob store over that same fake. What the store writes can therefore be inspected,
// aged or broken through `backend`.
struct CloudRepo {
  int64_t id = 0;
  std::string path;
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<cloudstore::CloudBlobStore> store;
};

class CloudGC : public testing::RetentionFixture {
 protected:
  // Creates the backend's database row and binds the fake the factory keeps for this name and
  // folder. Loops that need an untouched repository per case pass a new name each time, as the
  // fake is looked up by it.
  CloudRepo AddCloud(const std::string& name, const std::string& folder) {
    repository::CloudBackend b;
    b.Type = "s3";
    b.Name = name;
    b.Config.Type = "s3";
    b.Config.Bucket = "bucket";
    b.Config.BasePath = folder;
    EXPECT_TRUE(backends->Create(bg, &b).ok());
    CloudRepo r;
    // Create fills in the id, so the cloud path can be formed only after it.
    r.id = b.ID;
    r.path = repository::FormatCloudPath(b.ID, folder);
    r.backend = factory->BackendFor(name, folder);
    // Object times have to come from the test clock. With it, Advance ages stored blobs and trash,
    // which is how the tests cross the 24 hour limits without waiting.
    r.backend->clock = clock;
    r.store = std::make_shared<cloudstore::CloudBlobStore>(r.backend, "");
    return r;
  }

  // A plain blob with the given content; answers its hash.
  std::string PutBlob(CloudRepo& r, const std::string& content) {
    // The hash is taken over the plain content, so putting the same content again gives the same
    // key. Tests use that to restore a lost blob or to upload one a second time.
    const std::string h = base::Sha256Hex(content);
    EXPECT_TRUE(r.store->Put(bg, h, base::AsBytes(content)).ok());
    return h;
  }

  // A manifest of one file per hash, uploaded with its alive index.
  void PutManifest(CloudRepo& r, const std::string& cloudID, const std::string& device, int64_t secs,
                   const std::vector<std::string>& hashes) {
    // Each upload gets a local metadata folder of its own (local1, local2 and so on), so that
    // manifests of different sources or devices do not meet in one folder on disk.
    const std::string meta = (tdb.dir.path() / ("local" + std::to_string(++localN_)) / ".tarnel-backup").string();
    auto st = testing::UploadManifest(bg, *r.store, meta, cloudID, device, secs, hashes);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  void PutRegistry(CloudRepo& r, const std::string& cloudID) {
    ombrel::simple::SourceRegistry reg;
    reg.CloudID = cloudID;
    reg.Name = cloudID;
    reg.Hostname = testing::kHost;
    reg.DeviceID = cloudID.substr(0, cloudID.find('/'));
    ASSERT_TRUE(r.store->UploadSourceRegistry(bg, reg).ok());
  }

  // Looks at the fake's object directly, so the answer is what is stored now and not what a store
  // or an index believes.
  bool Has(CloudRepo& r, const std::string& hash) { return r.backend->Object(r.store->blobKey(hash)).has_value(); }

  // The blobs that a manifest or trashed manifest references and that are
  // absent or do not decode to their hash.
  int64_t ReferencedMissing(CloudRepo& r) {
    // Counts references, not distinct blobs: one lost blob named by two manifests adds 2. The
    // tests compare the result with zero, where this makes no difference.
    int64_t missing = 0;
    for (const auto& key : r.backend->Keys()) {
      // The trash counts as well as the live manifests: a trashed manifest still protects its
      // blobs until the trash lets go of it.
      const bool underMeta =
          key.rfind(".tarnel-backup/manifests/", 0) == 0 || key.rfind(".tarnel-backup/trash/", 0) == 0;
      // Source registries lie below the manifests prefix too but reference no blobs, and the last
      // check drops objects that are not manifests.
      if (!underMeta || key.find("/_sources/") != std::string::npos || !cloudstore::isManifestObjectKey(key)) continue;
      auto data = r.backend->Object(key);
      auto plain = cloudstore::decompressIfZstd(base::Bytes(data->begin(), data->end()));
      // A manifest that cannot be read fails the test here. Skipping it in silence would hide the
      // references it holds and let a zero count pass.
      EXPECT_TRUE(plain.ok()) << key;
      if (!plain.ok()) continue;
      auto m = ombrel::simple::LoadManifestFromData(*plain);
      EXPECT_TRUE(m.ok()) << key;
      if (!m.ok()) continue;
      for (const auto& h : ombrel::simple::ManifestToAliveIndex(**m).Hashes) {
        auto blob = r.backend->Object(r.store->blobKey(h));
        // The empty second argument means no key, so the blobs looked at here have to be stored
        // unencrypted. The absence check comes first because the decode dereferences the optional.
        if (!blob || !ombrel::simple::DecodeStoredBlob(base::AsBytes(*blob), {}, h).ok()) ++missing;
      }
    }
    return missing;
  }

  void Advance(base::Duration d) { clock->Advance(d); }

  int localN_ = 0;
};

// The default limits without the pause between two collections. Most tests run several in a row
// and would otherwise be refused by the interval protection; the margin test sets its own value.
SafetyParams Params() {
  SafetyParams p = DefaultSafetyParams();
  p.MarginBetweenGC = base::Duration(0);
  return p;
}

// --- Done when ---

class CloudGCDoneWhen : public CloudGC {};

// Five own snapshots share one blob and hold one each; the first three are then removed. own0 is
// also needed by the other device, so of the removed snapshots' blobs just own1 and own2 may go,
// and not before the trash that still names them has aged.
TEST_F(CloudGCDoneWhen, FastCollectionFreesOnlyUnneeded) {
  auto repo = AddCloud("b1", "r");
  const int64_t src = AddSource(kOwnSource);
  AddSource(kOtherSource);
  PutRegistry(repo, kOwnSource);
  PutRegistry(repo, kOtherSource);
  const std::string shared = PutBlob(repo, "shared");
  std::vector<std::string> own;
  const int64_t t0 = 1'700'000'000;
  for (int i = 0; i < 5; ++i) {
    own.push_back(PutBlob(repo, "own" + std::to_string(i)));
    PutManifest(repo, kOwnSource, kOwnDevice, t0 + i, {shared, own.back()});
  }
  // The other device's source needs the first snapshot's own blob too.
  PutManifest(repo, kOtherSource, kOtherDevice, t0, {own[0]});

  auto svc = Service();
  std::vector<cloudRemovalTarget> targets;
  // Snapshots are uploaded with times in seconds but are addressed for removal in microseconds,
  // hence the factor of a million.
  for (int i = 0; i < 3; ++i) targets.push_back({src, (t0 + i) * 1'000'000});
  for (const auto& st : svc->removeCloudManifests(bg, repo.path, targets)) ASSERT_TRUE(st.ok());
  const std::string file = svc->gcDirectivesPath(std::to_string(repo.id));
  // The removals recorded their hashes in this directive file. Its text is kept to show byte for
  // byte that the dry run leaves it alone.
  const std::string before = testing::ReadText(file);
  ASSERT_FALSE(before.empty());

  SafetyParams dry = Params();
  dry.DryRun = true;
  auto d = svc->RunCloudGCWithParams(bg, repo.id, dry);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(testing::ReadText(file), before) << "a dry run changes nothing";

  // One hour after the removal the trashed manifests still protect their blobs, so nothing is
  // freed. Of the three entries the one for own0 and the shared blob is dropped, since live
  // manifests need both, and two remain.
  Advance(std::chrono::hours(1));
  auto young = svc->RunCloudGCWithParams(bg, repo.id, Params());
  ASSERT_TRUE(young.ok()) << young.error().message();
  EXPECT_EQ(young->OrphanBlobs, 0);
  for (const auto& h : own) EXPECT_TRUE(Has(repo, h));
  auto kept = svc->loadLocalGCDirectives(std::to_string(repo.id));
  ASSERT_TRUE(kept.ok() && kept->has_value()) << "entries naming blobs of the young trash stay";
  EXPECT_EQ((*kept)->Entries.size(), 2u) << "the entry whose blobs other manifests need went";

  // The clock now stands 26 hours after the removal. The trash no longer holds own1 and own2 back,
  // and the blobs themselves are past the minimum age.
  Advance(std::chrono::hours(25));
  auto freed = svc->RunCloudGCWithParams(bg, repo.id, Params());
  ASSERT_TRUE(freed.ok()) << freed.error().message();
  EXPECT_EQ(freed->OrphanBlobs, 2);
  EXPECT_FALSE(Has(repo, own[1]));
  EXPECT_FALSE(Has(repo, own[2]));
  EXPECT_TRUE(Has(repo, own[0]) && Has(repo, own[3]) && Has(repo, own[4]) && Has(repo, shared));
  // With its last entries worked off the directive file is removed, not left behind empty.
  EXPECT_FALSE(fs::exists(file));
  // A collection that deleted blobs has to leave a generation object, since other devices compare
  // their blob index with it and drop an index from before the deletion.
  EXPECT_TRUE(repo.backend->Object(cloudstore::GCGenerationKey()).has_value());
  EXPECT_EQ(ReferencedMissing(repo), 0);
}

TEST_F(CloudGCDoneWhen, LockedRepositoryVerifyFails) {
  auto repo = AddCloud("b1", "r");
  PutRegistry(repo, kOwnSource);
  PutManifest(repo, kOwnSource, kOwnDevice, 1'700'000'000, {PutBlob(repo, "x")});
  // An object at the key file's key, with no key held by the service, is enough for the repository
  // to count as locked.
  repo.backend->SetObject(ombrel::simple::KeyFileKey(), "sealed key");
  // The count is taken just before the call, so that the comparison afterwards covers the
  // verification alone and not the setup.
  const int getsBefore = repo.backend->Calls("get");
  auto res = Service()->VerifyRepo(bg, repo.path);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "repository " + repo.path + " is locked: unlock it to verify");
  EXPECT_EQ(repo.backend->Calls("get"), getsBefore) << "nothing is sampled";
}

// Device B indexes 301 blobs, then a collection elsewhere deletes one. If B went on trusting its
// index it would skip the upload of that blob and write a manifest that references nothing, so the
// changed generation must make it drop the index.
TEST_F(CloudGCDoneWhen, StaleIndexOfAnotherDeviceRebuilt) {
  auto repo = AddCloud("b1", "r");
  PutRegistry(repo, kOwnSource);
  std::vector<std::string> alive;
  for (int i = 0; i < 300; ++i) alive.push_back(PutBlob(repo, "alive" + std::to_string(i)));
  PutManifest(repo, kOwnSource, kOwnDevice, 1'700'000'000, alive);
  const std::string orphan = PutBlob(repo, "orphan");
  // Device B's store indexes the repository, orphan included.
  const std::string cacheB = (tdb.dir.path() / "deviceB" / "cache").string();
  // Each call builds a new store over the same cache folder, as a restarted process would. What a
  // later store knows must then come from the files there through LoadIndex, not from memory.
  auto storeB = [&] {
    return std::make_unique<cloudstore::CachedCloudBlobStore>(
        std::make_unique<cloudstore::CloudBlobStore>(repo.backend, ""), cacheB, repo.path, clock);
  };
  {
    // This store ends with the block, before the collection runs, so B cannot notice the deletion
    // while it happens.
    auto b = storeB();
    ASSERT_TRUE(b->RebuildIndex(bg).ok());
    ASSERT_TRUE(b->IndexHolds(orphan));
  }
  Advance(std::chrono::hours(25));
  // May be empty, as no collection has run yet. Comparing the optionals covers both a generation
  // that appears and one that changes.
  const auto generation = repo.backend->Object(cloudstore::GCGenerationKey());
  auto res = Service()->RunCloudGCWithParams(bg, repo.id, Params());
  ASSERT_TRUE(res.ok()) << res.error().message();
  // Comparing the whole list also shows that none of the 300 referenced blobs was deleted.
  ASSERT_EQ(res->DeletedBlobHashes, std::vector<std::string>{orphan});
  EXPECT_NE(repo.backend->Object(cloudstore::GCGenerationKey()), generation);

  // B's next upload: the index no longer holds the deleted blob, so the
  // blob is put again instead of skipped.
  auto b = storeB();
  ASSERT_TRUE(b->LoadIndex().ok());
  ASSERT_TRUE(b->ValidateIndex(bg).ok());
  // A stale index is not an error: ValidateIndex succeeds and leaves it empty, and the caller then
  // rebuilds it from the backend.
  EXPECT_EQ(b->IndexHashCount(), 0u) << "the index predates the collection";
  ASSERT_TRUE(b->RebuildIndex(bg).ok());
  EXPECT_FALSE(b->IndexHolds(orphan));
  auto exists = b->Exists(bg, orphan);
  ASSERT_TRUE(exists.ok());
  ASSERT_FALSE(*exists);
  ASSERT_TRUE(b->Put(bg, orphan, base::AsBytes(std::string("orphan"))).ok());
  EXPECT_TRUE(Has(repo, orphan));
  // The next validation against the same generation keeps the index.
  ASSERT_TRUE(b->FlushIndex().ok());
  auto again = storeB();
  ASSERT_TRUE(again->LoadIndex().ok());
  ASSERT_TRUE(again->ValidateIndex(bg).ok());
  // The 300 referenced blobs and the one put again make 301. An index dropped by mistake would
  // count 0 here.
  EXPECT_GT(again->IndexHashCount(), 300u);
}

// --- Alive sets ---

class CloudAlive : public CloudGC {};

// Four blobs tell the cases apart: `a` is held by a registered source, `b` by a folder without a
// registry, `trashed` by the trash alone and `c` by nothing.
TEST_F(CloudAlive, CoversFoldersWithoutRegistryAndTrash) {
  auto repo = AddCloud("b1", "r");
  PutRegistry(repo, kOwnSource);
  const std::string a = PutBlob(repo, "a"), b = PutBlob(repo, "b"), c = PutBlob(repo, "c");
  const std::string trashed = PutBlob(repo, "trashed");
  PutManifest(repo, kOwnSource, kOwnDevice, 1'700'000'000, {a});
  // No registry names the other device's source.
  PutManifest(repo, kOtherSource, kOtherDevice, 1'700'000'000, {b});
  // The only manifest that references `trashed` lies in the trash: written
  // as a manifest, then moved there with its alive index.
  PutManifest(repo, kOwnSource, kOwnDevice, 1'600'000'000, {trashed});
  // The prefix ends after the timestamp, so the loop below removes the manifest together with its
  // alive index. Just the manifest was copied to the trash, so its hashes must be read from the
  // manifest there.
  const std::string written = ".tarnel-backup/manifests/" + kOwnSource + "/1600000000_";
  repo.backend->SetObject(".tarnel-backup/trash/" + kOwnSource + "/1600000000_x.json.zst",
                          *repo.backend->Object(written + kOwnDevice + ".json.zst"));
  for (const auto& k : repo.backend->Keys()) {
    if (k.rfind(written, 0) == 0) ASSERT_TRUE(repo.backend->Delete(bg, k).ok());
  }
  (void)c;
  // A backend may list a whole tree at once or one level at a time. The alive set has to be the
  // same for both, or the blobs of deeper folders would look unreferenced.
  for (bool oneLevel : {false, true}) {
    SCOPED_TRACE(oneLevel ? "one-level listing" : "deep listing");
    repo.backend->oneLevelListing = oneLevel;
    auto alive = Service()->computeCloudAlive(bg, *repo.store, repo.id, false);
    ASSERT_TRUE(alive.ok()) << alive.error().message();
    EXPECT_TRUE(alive->alive.count(a));
    EXPECT_TRUE(alive->alive.count(b));
    EXPECT_FALSE(alive->alive.count(c));
    EXPECT_TRUE(alive->alive.count(trashed)) << "the trash stays a grace period";
    // `trashOnly` is the part of the alive set that no live manifest needs. `a` and `b` must stay
    // out of it.
    EXPECT_EQ(alive->trashOnly, std::unordered_set<std::string>{trashed});
    EXPECT_TRUE(alive->anyManifest);
  }
}

// The per-source alive file is set to know blob `a` alone while a second manifest needs `b`. Were
// the file taken for the whole source, `b` would be missing from the alive set and open to
// deletion.
TEST_F(CloudAlive, PerSourceFileStandsOnlyForTheManifestsItNames) {
  auto repo = AddCloud("b1", "r");
  PutRegistry(repo, kOwnSource);
  const std::string a = PutBlob(repo, "a"), b = PutBlob(repo, "b");
  PutManifest(repo, kOwnSource, kOwnDevice, 1'700'000'000, {a});
  PutManifest(repo, kOwnSource, kOwnDevice, 1'700'000'100, {b});
  const std::string first = "1700000000_" + std::string(kOwnDevice) + ".json.zst";
  struct Case {
    const char* name;
    // Without a value the file is uploaded with no list of manifests, so it cannot say which ones
    // it covers.
    std::optional<std::vector<std::string>> manifests;
  };
  for (const Case& c : {Case{"no manifests key", std::nullopt}, Case{"one manifest named", std::vector{first}}}) {
    SCOPED_TRACE(c.name);
    if (c.manifests) {
      repo.store->UploadSourceAlive(bg, kOwnSource, {a}, *c.manifests);
    } else {
      repo.store->UploadSourceAlive(bg, kOwnSource, {a});
    }
    auto alive = Service()->computeAliveBlobsFromStore(bg, *repo.store, repo.id, false);
    ASSERT_TRUE(alive.ok()) << alive.error().message();
    EXPECT_TRUE(alive->count(a) && alive->count(b)) << "the manifest the file misses is read";
  }
  // A file that names every manifest still stands for none of them: each
  // manifest (or its alive index) is read and checked against the file, so
  // reads that fail abort the set.
  SCOPED_TRACE("every manifest named");
  const std::string second = "1700000100_" + std::string(kOwnDevice) + ".json.zst";
  repo.store->UploadSourceAlive(bg, kOwnSource, {a, b}, std::vector{first, second});
  auto whole = Service()->computeAliveBlobsFromStore(bg, *repo.store, repo.id, false);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(*whole, (std::unordered_set<std::string>{a, b}));
  // Makes reading fail for each object in the source's folder, alive indexes included. Just the
  // per-source file is left to answer, and it must not be enough.
  for (const auto& k : repo.backend->Keys()) {
    if (k.rfind(".tarnel-backup/manifests/" + kOwnSource + "/", 0) == 0) repo.backend->Fail("get", k, "read");
  }
  auto alive = Service()->computeAliveBlobsFromStore(bg, *repo.store, repo.id, false);
  ASSERT_FALSE(alive.ok()) << "unread manifests are never taken on the file's word";
  EXPECT_NE(alive.error().message().find("failed to load alive sets"), std::string::npos) << alive.error().message();
}

// The hash in the cache belongs to no manifest and the manifest's hashes are not in the cache.
// Which of them turns up in the alive set therefore tells whether the cache or the manifests were
// used.
TEST_F(CloudAlive, AliveCacheTrustedOnlyWhenYoungAndNewerThanEveryManifest) {
  auto repo = AddCloud("b1", "r");
  PutRegistry(repo, kOwnSource);
  const std::string a = PutBlob(repo, "a"), b = PutBlob(repo, "b");
  const std::string cached = testing::Hash('c');
  struct Case {
    const char* name;
    base::Duration cacheAge;
    bool manifestAfterCache;
    bool cacheUsed;
  };
  // The age limit excludes its end: at 23 hours the cache is used, at exactly 24 it is not. In the
  // last case the cache is young enough, but a manifest came after it.
  const Case cases[] = {
      {"23 h old", std::chrono::hours(23), false, true},
      {"24 h old", std::chrono::hours(24), false, false},
      {"older than a manifest", std::chrono::hours(1), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The manifest of the previous case has to go first, or its time would count in this case too.
    for (const auto& k : repo.backend->Keys()) {
      if (k.rfind(".tarnel-backup/manifests/" + kOwnSource, 0) == 0) ASSERT_TRUE(repo.backend->Delete(bg, k).ok());
    }
    const base::Time now = clock->Now();
    const base::Time rebuilt =
        base::Time::FromUnix(now.Unix() - std::chrono::duration_cast<std::chrono::seconds>(c.cacheAge).count());
    // The manifest lies 10 seconds to one side of the cache. With a cache one hour old at time T,
    // it was rebuilt at T-3600 and the later manifest is dated T-3590.
    const int64_t manifestAt = c.manifestAfterCache ? rebuilt.Unix() + 10 : rebuilt.Unix() - 10;
    PutManifest(repo, kOwnSource, kOwnDevice, manifestAt, {a, b});
    for (const auto& k : repo.backend->Keys()) {
      // The upload stamped the objects with the current clock, which is newer than the cache in
      // each case. The modification time is set back to agree with the timestamp in the manifest's
      // name.
      if (k.rfind(".tarnel-backup/manifests/" + kOwnSource, 0) == 0) repo.backend->SetModTime(k, manifestAt);
    }
    // Written as plain JSON in spite of the .zst key; the 23 hour case passes only if the reader
    // accepts that.
    repo.backend->SetObject(".tarnel-backup/alive-cache.json.zst",
                            "{\"version\":1,\"source_count\":0,\"rebuilt_at\":\"" + rebuilt.UTC().FormatRFC3339() +
                                "\",\"hashes\":[\"" + cached + "\"]}");
    auto alive = Service()->loadGlobalAlive(bg, *repo.store, repo.id, false);
    ASSERT_TRUE(alive.ok()) << alive.error().message();
    EXPECT_EQ(alive->alive.count(cached) > 0, c.cacheUsed);
    EXPECT_EQ(alive->alive.count(a) > 0, !c.cacheUsed);
  }
}

// --- The cloud GC log ---

class CloudGCLog : public CloudGC {
 protected:
  void TearDown() override {
    if (logs) logs->Close();
  }
  // Has to run before Entries, which reads through `logs`. A test that needs further dependencies
  // sets `logs` itself and builds its own service.
  std::shared_ptr<RetentionService> Logged() {
    logs = services::NewLogService(tdb.db);
    auto d = Deps();
    d.logService = logs;
    return std::make_shared<RetentionService>(bg, d);
  }
  // The activity entries of stage "gc", newest first, once `n` are there.
  std::vector<config::LogEntry> Entries(size_t n) {
    // Polls because an entry may not be readable right after the call that logs it. If the wait
    // runs out, the last page read is still returned and may hold fewer than `n` entries, so
    // callers check the size before they use front().
    std::vector<config::LogEntry> out;
    EXPECT_TRUE(base::testing::WaitUntil([&] {
      config::ListLogOptions o;
      o.Stage = "gc";
      auto page = logs->List(bg, o);
      if (!page.ok()) return false;
      out = page->Items;
      return out.size() >= n;
    }));
    return out;
  }
  std::shared_ptr<services::logService> logs;
};

TEST_F(CloudGCLog, RowsAndMessagesOfRunsThatDeletedNothing) {
  auto repo = AddCloud("dav", "r");
  auto svc = Logged();
  SafetyParams dry = Params();
  dry.DryRun = true;
  // The dry run comes first, while the cleanup log is still empty, so any row found can only be
  // its own.
  svc->writeCloudGCLog(bg, repo.id, "fast", dry, "first");
  auto rows = logs->GetCleanupLogs(bg, 10);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty()) << "a dry run writes nothing";

  struct Case {
    int64_t id;
    std::string mode;
    std::string details;
    std::string key, message;
  };
  // The three cases cover a run with mode and details, one with neither, where the message ends
  // after the blob count, and an id with no backend row, where "cloud:<id>" replaces the name and
  // type.
  const std::vector<Case> cases = {
      {repo.id, "fast", "directive_hashes=2, local_alive=0", "gc.fast_completed",
       "repo=dav (s3), freed=0 B, orphan_blobs=0, mode=fast, directive_hashes=2, local_alive=0"},
      {repo.id, "", "", "gc.completed", "repo=dav (s3), freed=0 B, orphan_blobs=0"},
      {repo.id + 100, "", "", "gc.completed", base::Format("repo=cloud:%d, freed=0 B, orphan_blobs=0", repo.id + 100)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.message);
    svc->writeCloudGCLog(bg, c.id, c.mode, Params(), c.details);
    // The cases share one database, so case i expects i+1 entries, and the newest one at the front
    // is the one just written.
    auto entries = Entries(i + 1);
    ASSERT_GE(entries.size(), i + 1);
    EXPECT_EQ(entries.front().MessageKey, c.key);
    EXPECT_EQ(entries.front().Message, c.message);
    EXPECT_EQ(entries.front().Level, "info");
    rows = logs->GetCleanupLogs(bg, 10);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), i + 1);
    EXPECT_EQ(rows->front().RepoPath, base::Format("cloud:%d", c.id));
    EXPECT_EQ(rows->front().Action, "gc");
    EXPECT_FALSE(rows->front().DryRun);
  }
}

TEST_F(CloudGCLog, FastRunLogsItsDeletionAndCountsForTheMargin) {
  auto repo = AddCloud("dav", "r");
  PutRegistry(repo, kOwnSource);
  PutManifest(repo, kOwnSource, kOwnDevice, 1'700'000'000, {PutBlob(repo, "kept")});
  // The content has 4 bytes and the directive entry below records the same size, which is where
  // the 4 freed bytes in the result and in the message come from.
  const std::string orphan = PutBlob(repo, "gone");
  auto svc = Logged();
  svc->appendGCDirective(std::to_string(repo.id), gcDirectiveEntry{1, kOwnDevice, {orphan}, {{orphan, 4}}});
  Advance(std::chrono::hours(25));
  auto res = svc->RunCloudGCWithParams(bg, repo.id, Params());
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->OrphanBlobs, 1);
  EXPECT_EQ(res->BytesFreed, 4);
  auto entries = Entries(1);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().MessageKey, "gc.fast_completed");
  EXPECT_EQ(entries.front().Message, "repo=dav (s3), freed=4 B, orphan_blobs=1, mode=fast");
  // The row restarts the margin: a second run within it is refused (the
  // row carries the real time, the service's clock runs 25 h ahead).
  SafetyParams p = Params();
  // The margin must exceed the 25 hours the service's clock is ahead: the row seems 25 hours old,
  // which is less than 30, so the run is refused. A margin of 24 hours would let it through.
  p.MarginBetweenGC = std::chrono::hours(30);
  // The first run used up its entry. A new one makes the second run a fast collection again, so
  // the margin is checked on that path.
  svc->appendGCDirective(std::to_string(repo.id), gcDirectiveEntry{1, kOwnDevice, {orphan}, {}});
  auto again = svc->RunCloudGCWithParams(bg, repo.id, p);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message().rfind("GC interval protection: ", 0), 0u) << again.error().message();
}

// --- The halt after alive blobs went missing ---

// Deletes an alive blob along with the first orphan, as a faulty backend or
// a stray client might.
class LosingBackend : public cloudstore::testing::CountingBackend {
 public:
  // The base class is constructed before the members, so it takes its copy of `fake` before the
  // pointer is moved into `fake_`.
  LosingBackend(std::shared_ptr<FakeBackend> fake, std::string trigger, std::string alsoLose)
      : CountingBackend(fake), fake_(std::move(fake)), trigger_(std::move(trigger)), alsoLose_(std::move(alsoLose)) {}
  base::Status Delete(const base::Context& ctx, const std::string& key) override {
    // The extra blob is deleted on the fake itself, beneath the wrapper, and the status is
    // dropped. The collector sees an ordinary successful deletion of its orphan and can learn of
    // the loss only by checking the alive blobs afterwards.
    if (key == trigger_) (void)fake_->Delete(ctx, alsoLose_);
    return CountingBackend::Delete(ctx, key);
  }

 private:
  std::shared_ptr<FakeBackend> fake_;
  std::string trigger_, alsoLose_;
};

// The test fills in the fields before the service asks for a backend. Each Create wraps the same
// fake anew and ignores the configuration, so deletions made by the service pass through the
// trigger while the test's own store does not.
class LosingFactory : public cloud::BackendFactory {
 public:
  std::shared_ptr<FakeBackend> fake;
  std::string trigger, alsoLose;
  base::Result<std::shared_ptr<cloud::Backend>> Create(const cloud::BackendConfig&, const std::string&) override {
    return std::shared_ptr<cloud::Backend>(std::make_shared<LosingBackend>(fake, trigger, alsoLose));
  }
};

class CloudGCHalt : public CloudGCLog {};

// Takes a full and a fast run through the same course: a loss during deletion, the error, alert
// and log entry, the halt, and its lifting by a verification that finds the blob again.
TEST_F(CloudGCHalt, AliveBlobMissingAfterDeletionFailsAlertsAndHalts) {
  struct Case {
    const char* name;
    bool fast;
    std::string messageKey;
  };
  const std::vector<Case> cases = {{"full", false, "gc.completed"}, {"fast", true, "gc.fast_completed"}};
  logs = services::NewLogService(tdb.db);
  // Both cases log to one database, so this carries the number of entries already there into the
  // next case.
  size_t entries = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The halt is stored per backend id. A new backend keeps the halt of the first case away from
    // the second.
    auto repo = AddCloud("b" + std::to_string(i), "r");
    PutRegistry(repo, kOwnSource);
    const std::string a = PutBlob(repo, "a"), b = PutBlob(repo, "b"), k = PutBlob(repo, "c");
    PutManifest(repo, kOwnSource, kOwnDevice, 1'700'000'000, {a, b, k});
    const std::string orphan = PutBlob(repo, "orphan");
    auto losing = std::make_shared<LosingFactory>();
    losing->fake = repo.backend;
    losing->trigger = repo.store->blobKey(orphan);
    losing->alsoLose = repo.store->blobKey(b);
    auto d = Deps();
    d.backendFactory = losing;
    d.logService = logs;
    // Each case has its own bus, subscribed before the run, so the one alert expected below cannot
    // stem from the other case.
    d.events = event::NewBus();
    auto alerts = d.events->Subscribe(event::kVerifyAlert);
    ASSERT_TRUE(alerts.ok());
    auto svc = std::make_shared<RetentionService>(bg, d);
    const std::string directive = std::to_string(repo.id);
    if (c.fast) svc->appendGCDirective(directive, gcDirectiveEntry{1, kOwnDevice, {orphan}, {}});
    Advance(std::chrono::hours(25));

    auto res = c.fast ? svc->RunCloudGCFast(bg, repo.id, Params()) : svc->RunCloudGCWithParams(bg, repo.id, Params());
    ASSERT_FALSE(res.ok());
    // Three blobs are alive (a, b and k) and the backend lost b along with the orphan, hence 1/3.
    // The orphan itself is not part of the count.
    EXPECT_EQ(res.error().message(), "post-GC verify: 1/3 alive blob(s) missing after GC");
    EXPECT_FALSE(Has(repo, orphan));
    // Receives without waiting, so the alert has to be published before the collection returns its
    // error.
    auto alert = (*alerts)->TryReceive();
    ASSERT_TRUE(alert.has_value()) << "the loss is published";
    const auto* e = std::any_cast<event::VerifyAlertEvent>(&*alert);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->RepoPath, repo.path);
    EXPECT_EQ(e->MissingCount, 1);
    EXPECT_EQ(e->MissingBlobs, std::vector<std::string>{b});
    EXPECT_FALSE((*alerts)->TryReceive().has_value()) << "one alert per run";
    auto logged = Entries(++entries);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front().MessageKey, c.messageKey);
    EXPECT_EQ(logged.front().Level, "error");
    auto halt = configRepo->Get(bg, cloudGCHaltKey(repo.id));
    ASSERT_TRUE(halt.ok());
    EXPECT_FALSE(halt->empty());
    // The entries must outlive the failed run, or the hashes they name would be lost to later fast
    // collections.
    if (c.fast) EXPECT_TRUE(svc->HasGCDirectives(repo.id)) << "a run that lost alive blobs keeps its entries";

    // Every later collection of the backend refuses, dry runs too, and a
    // new orphan stays.
    const std::string later = PutBlob(repo, "later");
    svc->appendGCDirective(directive, gcDirectiveEntry{2, kOwnDevice, {later}, {}});
    Advance(std::chrono::hours(25));
    SafetyParams dry = Params();
    dry.DryRun = true;
    SafetyParams full = Params();
    // Directives are pending here, and RunCloudGCWithParams would take the fast path. FullScan
    // makes it a full collection, so both kinds are shown to refuse.
    full.FullScan = true;
    const std::string halted =
        base::Format("GC halted for cloud:%d: alive blobs were missing after the last collection", repo.id);
    for (const auto& p : {Params(), dry}) {
      auto fast = svc->RunCloudGCFast(bg, repo.id, p);
      ASSERT_FALSE(fast.ok());
      EXPECT_EQ(fast.error().message(), halted);
      auto whole = svc->RunCloudGCWithParams(bg, repo.id, full);
      ASSERT_FALSE(whole.ok());
      EXPECT_EQ(whole.error().message(), halted);
    }
    EXPECT_TRUE(Has(repo, later)) << "a halted backend loses nothing more";

    // A verification that still finds the blob missing keeps the halt; once
    // it is back, a clean verification lifts it.
    auto verified = svc->VerifyRepo(bg, repo.path);
    ASSERT_TRUE(verified.ok()) << verified.error().message();
    EXPECT_EQ(verified->MissingBlobs, std::vector<std::string>{b});
    halt = configRepo->Get(bg, cloudGCHaltKey(repo.id));
    ASSERT_TRUE(halt.ok());
    EXPECT_FALSE(halt->empty()) << "a verification with missing blobs lifts nothing";
    // The same content has the same hash, so this puts back exactly the blob that was lost.
    PutBlob(repo, "b");
    verified = svc->VerifyRepo(bg, repo.path);
    ASSERT_TRUE(verified.ok()) << verified.error().message();
    EXPECT_TRUE(verified->MissingBlobs.empty());
    halt = configRepo->Get(bg, cloudGCHaltKey(repo.id));
    ASSERT_TRUE(halt.ok());
    EXPECT_TRUE(halt->empty());
    // Past the weekly interval of full scans that the failed run started.
    Advance(std::chrono::hours(24 * 8));
    auto after = c.fast ? svc->RunCloudGCFast(bg, repo.id, Params()) : svc->RunCloudGCWithParams(bg, repo.id, full);
    ASSERT_TRUE(after.ok()) << after.error().message();
    // Takes the real number of entries after this run, so that the next case waits for one more
    // than are there and does not read an old entry as its own.
    entries = Entries(entries + 1).size();
    EXPECT_FALSE(Has(repo, later)) << "collections run again after the halt was lifted";
    EXPECT_TRUE(Has(repo, a) && Has(repo, b) && Has(repo, k));
    EXPECT_EQ(ReferencedMissing(repo), 0);
  }
}

// --- Verification ---

class CloudVerify : public CloudGC {};

// One blob of each kind: one left as it was, one deleted, one overwritten with bytes that do not
// match its hash. Each must be sorted into one group, and 1 verified, 1 missing and 1 corrupt add
// up to the total of 3.
TEST_F(CloudVerify, SampleSortsIntactMissingAndCorrupt) {
  auto repo = AddCloud("b1", "r");
  PutRegistry(repo, kOwnSource);
  const std::string ok = PutBlob(repo, "fine"), gone = PutBlob(repo, "gone"), bad = PutBlob(repo, "bad");
  PutManifest(repo, kOwnSource, kOwnDevice, 1'700'000'000, {ok, gone, bad});
  ASSERT_TRUE(repo.backend->Delete(bg, repo.store->blobKey(gone)).ok());
  repo.backend->SetObject(repo.store->blobKey(bad), "tampered");
  auto res = Service()->VerifyRepo(bg, repo.path);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->TotalBlobs, 3);
  EXPECT_EQ(res->VerifiedBlobs, 1);
  EXPECT_EQ(res->MissingBlobs, std::vector<std::string>{gone});
  EXPECT_EQ(res->CorruptBlobs, std::vector<std::string>{bad});
}

TEST_F(CloudVerify, UnreadableRecordIsCorruptNotMissing) {
  auto repo = AddCloud("b1", "r");
  auto svc = Service();
  const std::string h = base::Sha256Hex(std::string("content"));
  // A record magic followed by bytes that do not decrypt.
  repo.backend->SetObject(repo.store->blobKey(h), std::string("QZ1\0garbage-garbage-garbage", 27));
  auto intact = svc->verifyCloudBlobHash(bg, *repo.store, repo.path, h);
  ASSERT_FALSE(intact.ok()) << "without a key the blob cannot be read";
  EXPECT_EQ(intact.error().message(), "encrypted blob but no key available");
  // An absent blob gives an error, as an unreadable one does. A value of false is kept for bytes
  // that were read and found wrong, and the sample sorts by that difference.
  auto missing = svc->verifyCloudBlobHash(bg, *repo.store, repo.path, testing::Hash('9'));
  EXPECT_FALSE(missing.ok());

  // With the repository's key held the record is read and fails to
  // decrypt: the bytes are there and wrong, so the blob is corrupt.
  auto keys = sqlite::NewKeyStoreRepo(tdb.db, Key());
  // The key is stored under the repository's cloud path, the same string that is handed to
  // verifyCloudBlobHash and VerifyRepo.
  ASSERT_TRUE(keys->SaveKey(bg, repo.path, base::AsBytes(std::string(32, 'k'))).ok());
  auto d = Deps();
  d.keyStore = keys;
  auto keyed = std::make_shared<RetentionService>(bg, d);
  auto read = keyed->verifyCloudBlobHash(bg, *repo.store, repo.path, h);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_FALSE(*read);
  PutRegistry(repo, kOwnSource);
  PutManifest(repo, kOwnSource, kOwnDevice, 1'700'000'000, {h});
  auto res = keyed->VerifyRepo(bg, repo.path);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->TotalBlobs, 1);
  EXPECT_EQ(res->VerifiedBlobs, 0);
  EXPECT_TRUE(res->MissingBlobs.empty());
  EXPECT_EQ(res->CorruptBlobs, std::vector<std::string>{h});
}

// Tells the sample size from the number of existence checks: 200 for 12000 alive blobs but 250 for
// 8000. The larger set is thus sampled with fewer checks than the smaller one.
TEST_F(CloudVerify, PreCollectionSampleWidensOnlyBelowTheLargeSet) {
  auto repo = AddCloud("b1", "r");
  auto svc = Service();
  struct Case {
    size_t alive;
    int wantExists;
  };
  for (const Case& c : {Case{12000, 200}, Case{8000, 250}}) {
    SCOPED_TRACE(c.alive);
    std::unordered_set<std::string> alive;
    std::vector<ombrel::simple::BlobInfo> listed;
    for (size_t i = 0; i < c.alive; ++i) {
      char buf[65];
      // Pads the counter to 64 hex digits, the length of a SHA-256 hash, so each entry is a
      // distinct well-formed hash; the buffer has one more byte for the terminator. None of them
      // is stored.
      snprintf(buf, sizeof buf, "%064zx", i + 1);
      alive.insert(buf);
      listed.push_back({buf, 1, 1});
    }
    // Every listed alive blob is missing on the backend.
    const int before = repo.backend->Calls("exists");
    auto st = svc->preCloudGCVerify(bg, *repo.store, alive, listed, repo.id);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(repo.backend->Calls("exists") - before, c.wantExists);
  }
  // With an empty alive set there is nothing to sample, so the check passes even though blobs are
  // listed.
  EXPECT_TRUE(svc->preCloudGCVerify(bg, *repo.store, {}, {{testing::Hash('a'), 1, 1}}, repo.id).ok());
}

// A sampled blob whose existence check fails proves nothing about the alive set, so a single one
// must already stop the collection.
TEST_F(CloudVerify, PreCollectionFailsUnlessEverySampledBlobWasChecked) {
  auto repo = AddCloud("b1", "r");
  auto svc = Service();
  const std::string a = PutBlob(repo, "a"), b = PutBlob(repo, "b"), c = PutBlob(repo, "c");
  const std::unordered_set<std::string> alive{a, b, c};
  const std::vector<ombrel::simple::BlobInfo> listed{{a, 1, 1}, {b, 1, 1}, {c, 1, 1}};
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    bool cGone;
    std::string want;  // empty: passes
  };
  // In the last case b cannot be checked, a is there and c is gone. The message counts missing
  // blobs among those that could be checked, 1 of 2, while the other messages count against the
  // whole sample of 3.
  const std::vector<Case> cases = {
      {"all checked", {}, false, ""},
      {"one Exists fails", {b}, false, "pre-GC verify: 1/3 sampled alive blob(s) could not be checked"},
      {"every Exists fails", {a, b, c}, false, "pre-GC verify: 3/3 sampled alive blob(s) could not be checked"},
      {"a missing blob is told first",
       {b},
       true,
       "pre-GC verify: 1/2 alive blob(s) missing from cloud store — alive set may be stale or incomplete"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    repo.backend->ClearFailures();
    for (const auto& h : k.failing) repo.backend->Fail("exists", repo.store->blobKey(h), "connection reset");
    if (k.cGone) ASSERT_TRUE(repo.backend->Delete(bg, repo.store->blobKey(c)).ok());
    auto st = svc->preCloudGCVerify(bg, *repo.store, alive, listed, repo.id);
    if (k.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.message(), k.want);
    }
    // Puts the blob back so that a case added after this one starts with the three blobs again.
    if (k.cGone) PutBlob(repo, "c");
  }
}

// --- Hand-overs and guards ---

class CloudHandOver : public CloudGC {};

// Shows by their error texts which path a call took: the malformed path is turned down, the run
// without directives stops at the full collection's alive set, and the run with directives reports
// the lock in the fast collection's words.
TEST_F(CloudHandOver, CollectionEntryRoutesCloudPaths) {
  auto repo = AddCloud("b1", "r");
  auto svc = Service();
  auto bad = svc->RunGC(bg, "s3://bucket/x", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid cloud path: s3://bucket/x");
  // No registry: the full collection's alive set refuses.
  auto full = svc->RunGCWithParams(bg, repository::FormatCloudPath(repo.id, "elsewhere"), Params());
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.error().message().find("source registry is empty"), std::string::npos) << full.error().message();
  // With directives the fast collection takes the run, before the
  // deletion lock is looked at.
  svc->appendGCDirective(std::to_string(repo.id), gcDirectiveEntry{1, "dev", {testing::Hash('a')}, {}});
  ASSERT_TRUE(svc->SetRansomwareLock(bg, true).ok());
  auto fast = svc->RunGCWithParams(bg, repo.path, Params());
  ASSERT_FALSE(fast.ok());
  EXPECT_EQ(fast.error().message(), "cloud GC blocked: ransomware lock is active");
  // A refused run must not consume the directive, or its hashes would no longer be pending once
  // the lock is lifted.
  EXPECT_TRUE(svc->HasGCDirectives(repo.id));
}

TEST_F(CloudHandOver, FastFallbackReleasesTheLockAndNeverComesBack) {
  auto repo = AddCloud("b1", "r");
  auto svc = Service();
  svc->appendGCDirective(std::to_string(repo.id), gcDirectiveEntry{1, "dev", {PutBlob(repo, "x")}, {}});
  // The registry listing fails: the global alive set fails, the full
  // collection takes the lock again and fails the same way.
  repo.backend->Fail("list", ".tarnel-backup/manifests/_sources/", "connection reset");
  auto res = svc->RunCloudGCFast(bg, repo.id, Params());
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("failed to list source registries"), std::string::npos) << res.error().message();
  EXPECT_TRUE(svc->HasGCDirectives(repo.id)) << "a fallback keeps the directive";
  // The fast run hands over to the full one, and both fail. The running flag must be clear after
  // that, or later collections would be kept out.
  EXPECT_FALSE(svc->IsGCRunning());
}

TEST_F(CloudHandOver, CleanupCloudCutoffNeverGoesBelowTheFloor) {
  auto repo = AddCloud("b1", "r");
  PutRegistry(repo, kOwnSource);
  const std::string kept = PutBlob(repo, "kept");
  PutManifest(repo, kOwnSource, kOwnDevice, 1'700'000'000, {kept});
  const std::string orphan = PutBlob(repo, "orphan");
  Advance(std::chrono::hours(2));
  const std::string fresh = PutBlob(repo, "fresh");
  auto svc = Service();
  CloudCleanupOpts opts;
  // This moment is kept for both calls. It always lies later than 24 hours before the run, so the
  // 24 hour floor decides in each of them and not the value asked for.
  opts.Cutoff = clock->Now();  // a zero age asked for
  auto res = svc->CleanupCloud(bg, repo.id, opts);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->VersionsRemoved, 0) << "nothing is 24 hours old";
  // With the orphan put at T and the fresh blob at T+2h, the clock now stands at T+25h and the
  // floor at T+1h. The orphan lies before it and goes; the fresh blob, 23 hours old, stays.
  Advance(std::chrono::hours(23));
  // The first run left an alive summary equal to today's alive set, which
  // would end the next run early; without it the next one lists again.
  ASSERT_TRUE(repo.backend->Delete(bg, ".tarnel-backup/alive-summary.json.zst").ok());
  res = svc->CleanupCloud(bg, repo.id, opts);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->VersionsRemoved, 1);
  EXPECT_FALSE(Has(repo, orphan));
  EXPECT_TRUE(Has(repo, fresh) && Has(repo, kept));
  EXPECT_EQ(ReferencedMissing(repo), 0);
}

// --- Safety ---

class CloudGCSafety : public CloudGC {};

// Breaks one input of the collection at a time. Where references may have gone unread the run must
// stop with the orphan still there; where a registry or an alive file is just incomplete, the
// manifests still give the full set and the orphan goes.
TEST_F(CloudGCSafety, UnreadableInputsAbort) {
  const std::string manifestKey = ".tarnel-backup/manifests/" + kOwnSource + "/1700000000_" + kOwnDevice + ".json.zst";
  const std::string aliveKey =
      ".tarnel-backup/manifests/" + kOwnSource + "/1700000000_" + kOwnDevice + ".alive.json.zst";
  struct Case {
    const char* name;
    std::function<void(CloudRepo&)> setup;
    bool aborts;
    std::string want = "";  // the abort's text, when the case names one
  };
  // The two prefixes built above match the manifest and the alive index of the one own snapshot.
  // The first case has to break both, since either of them alone can supply the hashes.
  const std::vector<Case> cases = {
      {"manifest and alive index unreadable",
       [&](CloudRepo& r) {
         r.backend->Fail("get", manifestKey, "connection reset");
         r.backend->Fail("get", aliveKey, "connection reset");
       },
       true},
      {"registry listing fails",
       [](CloudRepo& r) { r.backend->Fail("list", ".tarnel-backup/manifests/_sources/", "timeout"); }, true},
      {"manifest folder listing fails",
       [&](CloudRepo& r) { r.backend->Fail("list", ".tarnel-backup/manifests/" + kOwnSource + "/", "timeout"); }, true},
      {"tree listing fails", [](CloudRepo& r) { r.backend->Fail("list", ".tarnel-backup/manifests/", "timeout"); },
       true},
      {"lease does not parse",
       [](CloudRepo& r) { r.backend->SetObject(".tarnel-backup/leases/other-0123456789abcdef.json", "{oops"); }, true},
      {"folder listing fails one level down",
       [](CloudRepo& r) {
         // The fault sits on a device's folder, which a deep listing would never ask for on its
         // own. The one-level mode makes the collection descend into it.
         r.backend->oneLevelListing = true;
         r.backend->Fail("list", ".tarnel-backup/manifests/" + std::string(kOtherDevice) + "/", "timeout");
       },
       true},
      {"a sampled alive blob cannot be checked",
       [](CloudRepo& r) {
         r.backend->Fail("exists", r.store->blobKey(base::Sha256Hex(std::string("own"))), "connection reset");
       },
       true, "cloud GC aborted: pre-GC verify failed: pre-GC verify: 1/2 sampled alive blob(s) could not be checked"},
      {"folder without registry", [](CloudRepo&) {}, false},
      {"per-source file missing a manifest",
       [](CloudRepo& r) { r.store->UploadSourceAlive(bg, kOwnSource, {}, {"1700000000_x.json.zst"}); }, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto repo = AddCloud("b" + std::to_string(i), "r");
    PutRegistry(repo, kOwnSource);
    const std::string own = PutBlob(repo, "own"), other = PutBlob(repo, "other"), orphan = PutBlob(repo, "orphan");
    PutManifest(repo, kOwnSource, kOwnDevice, 1'700'000'000, {own});
    PutManifest(repo, kOtherSource, kOtherDevice, 1'700'000'000, {other});
    Advance(std::chrono::hours(25));
    // The fault is set up last, so the uploads above succeed and only the collection runs into it.
    c.setup(repo);
    SafetyParams p = Params();
    p.Force = false;
    auto res = Service()->RunCloudGCWithParams(bg, repo.id, p);
    // Failures and listing mode are reset before the checks, which must see the stored objects as
    // they are.
    repo.backend->ClearFailures();
    repo.backend->oneLevelListing = false;
    if (c.aborts) {
      ASSERT_FALSE(res.ok());
      if (!c.want.empty()) EXPECT_EQ(res.error().message(), c.want);
      EXPECT_TRUE(Has(repo, orphan)) << "nothing is deleted";
    } else {
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_FALSE(Has(repo, orphan));
    }
    EXPECT_TRUE(Has(repo, own) && Has(repo, other));
    EXPECT_EQ(ReferencedMissing(repo), 0);
  }
}

// Another device holding an upload lease may have put blobs whose manifest is still to come. They
// look like orphans, so the collection has to refuse until the lease is released.
TEST_F(CloudGCSafety, LiveUploadLeaseOfAnotherDeviceRefuses) {
  auto repo = AddCloud("b1", "r");
  PutRegistry(repo, kOwnSource);
  PutManifest(repo, kOwnSource, kOwnDevice, 1'700'000'000, {PutBlob(repo, "own")});
  const std::string orphan = PutBlob(repo, "orphan");
  Advance(std::chrono::hours(25));
  auto files = maintenance::NewBackendLeaseFiles(repo.backend);
  auto lease = maintenance::HeldLease::Take(files, {kOtherDevice, "host-b", 42, ""}, "cloud_sync", clock);
  ASSERT_TRUE(lease.ok());
  auto res = Service()->RunCloudGCWithParams(bg, repo.id, Params());
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("cloud_sync lease of"), std::string::npos) << res.error().message();
  EXPECT_TRUE(Has(repo, orphan));
  ASSERT_TRUE((*lease)->Release().ok());
  res = Service()->RunCloudGCWithParams(bg, repo.id, Params());
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_FALSE(Has(repo, orphan));
  // Looks for leases of any owner: the released one must be gone, and the collections must not
  // leave one of their own.
  for (const auto& k : repo.backend->Keys()) EXPECT_NE(k.rfind(".tarnel-backup/leases/", 0), 0u) << "lease left: " << k;
  EXPECT_EQ(ReferencedMissing(repo), 0);
}

// A backend whose listings of one prefix run a hook once: another device
// acts while the alive set is being computed.
class HookedBackend : public FakeBackend {
 public:
  using FakeBackend::FakeBackend;
  std::string hookPrefix;
  std::function<void()> hook;
  base::Result<std::vector<cloud::ObjectInfo>> List(const base::Context& ctx, const std::string& prefix) override {
    if (hook && prefix == hookPrefix) {
      // The hook is taken out and cleared before it is called. If it lists the same prefix itself,
      // the nested call finds no hook and does not run it again.
      auto h = std::move(hook);
      hook = nullptr;
      h();
    }
    return FakeBackend::List(ctx, prefix);
  }
};

class HookedFactory : public cloud::BackendFactory {
 public:
  std::shared_ptr<HookedBackend> backend;
  base::Result<std::shared_ptr<cloud::Backend>> Create(const cloud::BackendConfig&, const std::string&) override {
    return std::shared_ptr<cloud::Backend>(backend);
  }
};

// The directive names a blob that was unreferenced when the run began. The other device uploads it
// again during the mark, so neither the directive nor the computed alive set may decide alone: the
// blob's new modification time has to save it.
TEST_F(CloudGCSafety, BlobUploadedDuringMark) {
  auto hooked = std::make_shared<HookedFactory>();
  hooked->backend = std::make_shared<HookedBackend>();
  hooked->backend->clock = clock;
  factory = nullptr;
  auto deps = Deps();
  deps.backendFactory = hooked;
  auto svc = std::make_shared<RetentionService>(bg, deps);
  repository::CloudBackend b;
  b.Type = "s3";
  b.Name = "b1";
  b.Config.BasePath = "r";
  ASSERT_TRUE(backends->Create(bg, &b).ok());
  // Built by hand because AddCloud takes its fake from the fixture's factory. Here the test's
  // store and the service must share the hooked backend.
  CloudRepo repo{b.ID, repository::FormatCloudPath(b.ID, "r"), hooked->backend,
                 std::make_shared<cloudstore::CloudBlobStore>(hooked->backend, "")};
  PutRegistry(repo, kOwnSource);
  PutRegistry(repo, kOtherSource);
  PutManifest(repo, kOwnSource, kOwnDevice, 1'700'000'000, {PutBlob(repo, "own")});
  const std::string again = PutBlob(repo, "uploaded again");
  svc->appendGCDirective(std::to_string(b.ID), gcDirectiveEntry{1, kOwnDevice, {again}, {}});
  Advance(std::chrono::hours(25));
  // During the mark the other device puts the blob again, then its
  // manifest, which the alive set has already passed over.
  hooked->backend->hookPrefix = ".tarnel-backup/trash/" + kOtherSource + "/";
  hooked->backend->hook = [&] {
    // Moves the clock on, so the second upload is later than the start of the collection. The blob
    // was 25 hours old until then and would have passed the age check.
    Advance(std::chrono::seconds(5));
    ASSERT_TRUE(repo.store->Put(bg, again, base::AsBytes(std::string("uploaded again"))).ok());
    PutManifest(repo, kOtherSource, kOtherDevice, 1'700'000'500, {again});
  };
  auto res = svc->RunCloudGCFast(bg, b.ID, Params());
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_TRUE(Has(repo, again));
  EXPECT_EQ(ReferencedMissing(repo), 0);
}

// The one manifest there is cannot be read. If it were skipped the alive set would come out empty
// and the directive's blob would look free, so the run has to fail instead and keep both the blob
// and the entry.
TEST_F(CloudGCSafety, EmptyAliveSetWithManifestsNeverDeletes) {
  auto repo = AddCloud("b1", "r");
  PutRegistry(repo, kOwnSource);
  const std::string h = PutBlob(repo, "blob");
  PutManifest(repo, kOtherSource, kOtherDevice, 1'700'000'000, {h});
  auto svc = Service();
  svc->appendGCDirective(std::to_string(repo.id), gcDirectiveEntry{0, "source-delete", {h}, {}});
  Advance(std::chrono::hours(25));
  // The other source's manifest cannot be read: even with Force the
  // partial set never stands.
  const std::string key = ".tarnel-backup/manifests/" + kOtherSource + "/1700000000_" + kOtherDevice;
  repo.backend->Fail("get", key + ".json.zst", "connection reset");
  repo.backend->Fail("get", key + ".alive.json.zst", "connection reset");
  SafetyParams p = Params();
  p.Force = true;
  auto res = svc->RunCloudGCFast(bg, repo.id, p);
  repo.backend->ClearFailures();
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message().find("source(s) failed to load alive sets"), std::string::npos)
      << res.error().message();
  EXPECT_TRUE(Has(repo, h));
  EXPECT_TRUE(svc->HasGCDirectives(repo.id));
  EXPECT_EQ(ReferencedMissing(repo), 0);
}

// Two devices (each its own data folder, device id and directive) share
// one backend through seeded histories of uploads, removals, source
// deletions, fast, full and dry runs and the passing of time. After each
// step every referenced blob is there, and every blob a collection deleted
// was unreferenced when it began and at least 24 hours old.
TEST_F(CloudGCSafety, RandomCloudHistories) {
  int histories = 100;
  // The environment variable changes the number of histories, for longer runs. Text that is not a
  // number reads as 0 and is raised to 1, so the loop runs at least once.
  if (const char* env = std::getenv("GC_PROPERTY_HISTORIES")) histories = std::max(1, std::atoi(env));
  const std::string dataB = (tdb.dir.path() / "dataB").string();
  // The second service reads its device id from its own data folder, which makes it another device
  // to the shared backend although both use one database.
  testing::WriteText(dataB + "/device_id", std::string(kOtherDevice) + "\n");
  auto depsB = Deps();
  depsB.dataDir = dataB;
  depsB.hostname = [] { return std::string("host-b"); };
  auto svcA = Service();
  auto svcB = std::make_shared<RetentionService>(bg, depsB);
  int64_t collections = 0, deletedTotal = 0, referencedMissing = 0;
  for (int hist = 0; hist < histories; ++hist) {
    // The seed follows from the history's number and is part of the failure trace, so a failing
    // history can be repeated exactly.
    const uint64_t seed = 0x5eed0000u + static_cast<uint64_t>(hist);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Answers a number from 0 to n-1; n must be above zero. The order of the calls is part of a
    // history: an added or removed call changes what follows for the same seed.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    auto repo = AddCloud("h" + std::to_string(hist), "r");
    const std::string ids[2] = {std::string(kOwnDevice) + "/" + std::to_string(hist + 10),
                                std::string(kOtherDevice) + "/" + std::to_string(hist + 10)};
    const char* devices[2] = {kOwnDevice, kOtherDevice};
    const int64_t srcIDs[2] = {AddSource(ids[0]), AddSource(ids[1])};
    std::shared_ptr<RetentionService> svcs[2] = {svcA, svcB};
    std::vector<std::string> contents;
    std::vector<int64_t> manifestTimes[2];
    // Histories start 1000 seconds apart and a step adds at most one second, so 14 steps cannot
    // reach the times of the next history.
    int64_t nextTime = 1'700'000'000 + hist * 1000;
    for (int step = 0; step < 14 && !HasFailure(); ++step) {
      const int who = pick(2);
      // Of ten values 0 to 2 upload, 3 removes a snapshot, 4 deletes a source's data, 5 lets time
      // pass and 6 to 9 collect, with 6 as the dry run. A device without manifests uploads
      // whatever was drawn, so removals always have something to act on.
      const int op = pick(10);
      // Up to 11 hours 59 minutes pass before each step, so blobs and trash of many ages meet the
      // 24 hour limits.
      Advance(std::chrono::minutes(pick(12 * 60)));
      if (op <= 2 || manifestTimes[who].empty()) {
        // An upload: new content and some already stored.
        std::vector<std::string> hashes;
        for (int i = 0, n = 1 + pick(3); i < n; ++i) {
          // About half of the blobs repeat earlier content, which makes manifests and devices
          // share blobs. New content is named by the size of the list, which only grows, so its
          // name has not been used before.
          std::string c = (!contents.empty() && pick(2))
                              ? contents[pick(static_cast<int>(contents.size()))]
                              : "blob-" + std::to_string(hist) + "-" + std::to_string(contents.size());
          if (std::find(contents.begin(), contents.end(), c) == contents.end()) contents.push_back(c);
          hashes.push_back(PutBlob(repo, c));
        }
        PutRegistry(repo, ids[who]);
        PutManifest(repo, ids[who], devices[who], ++nextTime, hashes);
        manifestTimes[who].push_back(nextTime);
      } else if (op == 3) {
        const size_t i = static_cast<size_t>(pick(static_cast<int>(manifestTimes[who].size())));
        for (const auto& st :
             svcs[who]->removeCloudManifests(bg, repo.path, {{srcIDs[who], manifestTimes[who][i] * 1'000'000}}))
          ASSERT_TRUE(st.ok()) << st.error().message();
        // Keeps the list in step with the backend; a time left in it could be drawn again for a
        // manifest that is already in the trash.
        manifestTimes[who].erase(manifestTimes[who].begin() + static_cast<std::ptrdiff_t>(i));
      } else if (op == 4) {
        // The data of a source goes: its hashes recorded, its manifests
        // deleted directly.
        gcDirectiveEntry e{0, "source-delete", {}, {}};
        // The hashes are read and recorded before the manifests are deleted, as afterwards nothing
        // would name them. The recorded blobs may still be needed by the other device, which the
        // collection has to find out.
        auto listed = repo.store->ListAliveHashes(bg, ids[who]);
        ASSERT_TRUE(listed.ok() && !listed->err);
        e.Hashes.assign(listed->hashes.begin(), listed->hashes.end());
        svcs[who]->appendGCDirective(std::to_string(repo.id), e);
        for (const auto& k : repo.backend->Keys()) {
          if (k.rfind(".tarnel-backup/manifests/" + ids[who] + "/", 0) == 0)
            ASSERT_TRUE(repo.backend->Delete(bg, k).ok());
        }
        manifestTimes[who].clear();
      } else if (op == 5) {
        Advance(std::chrono::hours(1 + pick(48)));
      } else {
        // A collection: fast when directives are pending, else full.
        // Blob key -> the manifest objects referencing it at the start.
        std::map<std::string, std::vector<std::string>> referenced;
        std::set<std::string> before;
        for (const auto& k : repo.backend->Keys()) {
          if (k.rfind("qz/", 0) == 0) before.insert(k);
        }
        std::map<std::string, int64_t> times;
        auto blobs = repo.backend->List(bg, "qz/");
        ASSERT_TRUE(blobs.ok());
        // Modification times are noted before the run, since a deleted blob can no longer be asked
        // for its age.
        for (const auto& o : *blobs) times[o.Key] = o.LastModified;
        {
          // What the manifests and trash reference at the start.
          for (const auto& k : repo.backend->Keys()) {
            const bool meta = k.rfind(".tarnel-backup/manifests/", 0) == 0 || k.rfind(".tarnel-backup/trash/", 0) == 0;
            if (!meta || k.find("/_sources/") != std::string::npos || !cloudstore::isManifestObjectKey(k)) continue;
            auto data = repo.backend->Object(k);
            auto plain = cloudstore::decompressIfZstd(base::Bytes(data->begin(), data->end()));
            auto m = ombrel::simple::LoadManifestFromData(*plain);
            for (const auto& h : ombrel::simple::ManifestToAliveIndex(**m).Hashes)
              referenced[repo.store->blobKey(h)].push_back(k);
          }
        }
        SafetyParams p = Params();
        p.DryRun = op == 6;
        p.Force = pick(3) == 0;
        p.FullScan = pick(2) == 0;
        // Taken before the run, so the age check below measures each blob as it was when the
        // collection began.
        const int64_t now = clock->Now().Unix();
        (void)svcs[who]->RunCloudGCWithParams(bg, repo.id, p);
        // Counts the runs started. Their results are dropped, as a refusal is a valid outcome in a
        // random history; what counts is what was deleted.
        ++collections;
        for (const auto& k : before) {
          // The blobs that were there before the run and are gone now are the ones it deleted.
          if (repo.backend->Object(k)) continue;
          ++deletedTotal;
          EXPECT_FALSE(p.DryRun) << "a dry run deleted " << k;
          // The run's trash clean-up comes before its mark: a trashed
          // manifest it removed no longer counts.
          for (const auto& by : referenced[k])
            EXPECT_FALSE(repo.backend->Object(by)) << "deleted " << k << " of " << by;
          EXPECT_GE(now - times[k], 24 * 3600) << "deleted a blob younger than 24 h " << k;
        }
      }
      // Checked after each step and not only after collections, so a failure names the step that
      // caused it.
      const int64_t missing = ReferencedMissing(repo);
      referencedMissing += missing;
      ASSERT_EQ(missing, 0) << "after step " << step;
    }
    if (HasFailure()) break;
  }
  std::cout << "cloud-gc-property: histories=" << histories << " collections=" << collections
            << " deleted=" << deletedTotal << " referenced_missing=" << referencedMissing << std::endl;
  // The other checks would also pass if no collection ever deleted anything, so at least one
  // deletion is demanded over the whole run.
  EXPECT_GT(deletedTotal, 0) << "the histories never freed a blob: they test nothing";
}

}  // namespace
}  // namespace tarnel::retention
