// The caches of garbage collection: the alive set cached per manifest count
// and fingerprint, the incremental cache of the cloud collection, the
// clean-up of the cache folder, and their use by a local collection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "ombrel-core/simple/local_blob_store.h"
#include "pkg/base/format.h"
#include "pkg/infra/retention/testing/fixture.h"

namespace tarnel::retention {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using std::chrono::hours;
using testing::Hash;
using testing::kOwnDevice;
using testing::ReadText;
using testing::RetentionFixture;
using testing::WriteText;
using HashSet = std::unordered_set<std::string>;

// Runs the caches against manifests on disk under a fake clock. A test builds a repository, lets
// the service store its alive set, and then overwrites that file with a decoy that names only hash
// e, which no manifest here holds. The next answer then shows its source: the decoy means the
// cache was read, the set from Fresh means the manifests were. The decoy is stamped with the count
// and fingerprint of the moment, so it has to be planted after the manifests are in place and
// before the change under test.
constexpr int64_t kDay = int64_t{24} * 3600 * 1'000'000;

// Gives 0 when the path cannot be examined, so a missing file fails the comparison with 0600 or
// 0700. The mask drops the file type bits.
unsigned Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Counts back from the file system's own clock, not from the fixture's: advancing the fixture's
// clock leaves file times as they are.
void SetAge(const std::string& path, base::Duration age) {
  fs::last_write_time(path,
                      fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(age));
}

// An alive.json with the given fields, as another run would have left it.
std::string AliveJson(int64_t computedAt, int64_t count, const std::string& sig,
                      const std::vector<std::string>& hashes) {
  // One test compares this text byte for byte with the file the service wrote, so the field order
  // and the lack of spaces matter.
  std::string out = base::Format(R"({"computed_at":%d,"manifest_count":%d,"manifest_sig":"%s","alive_hashes":[)",
                                 computedAt, count, sig);
  // Every entry after the first brings its own comma: two hashes x and y give "x","y", and no
  // hashes give an empty list.
  for (size_t i = 0; i < hashes.size(); ++i) out += (i ? ",\"" : "\"") + hashes[i] + "\"";
  return out + "]}";
}

// One service serves all calls of a test, while the helpers take the repository path because a
// test may build several repositories, each with a cache file of its own.
class AliveCache : public RetentionFixture {
 protected:
  void SetUp() override {
    RetentionFixture::SetUp();
    svc = Service();
  }
  // A repository with one live and one trashed manifest of one source.
  std::string NewRepo(const std::string& name) {
    const std::string repo = (tdb.dir.path() / name).string();
    const std::string meta = ombrel::simple::MetaDir(repo);
    SaveManifest(meta, id, kOwnDevice, 1000, 'a');
    // The live manifest brings the blobs a, b and c, the trashed one 1, 2 and 3; both groups
    // belong to the alive set.
    const std::string trashed = SaveManifest(meta, id, kOwnDevice, 2000, '1');
    fs::create_directories(fs::path(meta) / "trash" / id);
    // The move keeps the file name. A trashed manifest still enters the count and the fingerprint,
    // so a new repository counts 2.
    fs::rename(trashed, fs::path(meta) / "trash" / id / fs::path(trashed).filename());
    return repo;
  }
  std::string CacheFile(const std::string& repo) {
    return dataDir + "/gc-cache/" + RetentionService::gcCacheKeyForLocal(repo) + "/alive.json";
  }
  // Replaces the cache of a repository by a decoy set under its current
  // count and fingerprint: a call that answers the decoy read the cache.
  void PlantDecoy(const std::string& repo, int64_t computedAt) {
    // Both values are read now, so any later change of the manifests makes the decoy stale. They
    // must be obtainable: this fails on a repository with a linked device folder. A failed
    // assertion leaves only this helper, and the calling test goes on.
    auto count = svc->countLocalManifests(repo);
    auto sig = manifestFingerprint(repo);
    ASSERT_TRUE(count.ok() && sig.ok());
    WriteText(CacheFile(repo), AliveJson(computedAt, *count, *sig, {Hash('e')}));
  }
  // The reference answer: it calls the computation over the manifests directly, so a planted decoy
  // cannot reach it. A failure marks the test as failed and gives an empty set, which lets the
  // test continue.
  HashSet Fresh(const std::string& repo) {
    auto alive = svc->computeAliveBlobsOMBREL(bg, repo);
    EXPECT_TRUE(alive.ok());
    return alive.ok() ? *alive : HashSet{};
  }

  const std::string id = std::string(kOwnDevice) + "/1";
  std::shared_ptr<RetentionService> svc;
};

TEST_F(AliveCache, FirstComputationIsStoredPrivatelyAndSorted) {
  const std::string repo = NewRepo("repo");
  auto alive = svc->ComputeAliveBlobs(bg, repo);
  ASSERT_TRUE(alive.ok()) << alive.error().message();
  EXPECT_EQ(*alive, Fresh(repo));

  const std::string file = CacheFile(repo);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(fs::path(file).parent_path().string()), 0700u);
  EXPECT_EQ(Mode(dataDir + "/gc-cache"), 0700u);
  // The set has no order of its own, while the file lists its hashes sorted; without this sort the
  // text comparison below would depend on hash table order.
  std::vector<std::string> sorted(alive->begin(), alive->end());
  std::sort(sorted.begin(), sorted.end());
  // The clock stands still between the call and this line, so the stored time must equal the
  // present one exactly.
  EXPECT_EQ(ReadText(file),
            AliveJson(clock->Now().UnixMicro(), *svc->countLocalManifests(repo), *manifestFingerprint(repo), sorted));
  for (const auto& e : fs::directory_iterator(fs::path(file).parent_path())) {
    EXPECT_EQ(e.path().filename(), "alive.json") << "no temporary file is left";
  }

  // The stored set answers the next call.
  PlantDecoy(repo, clock->Now().UnixMicro());
  // Nothing in the repository has changed since the decoy was planted, so the decoy must come back
  // although it is wrong for the manifests.
  auto again = svc->ComputeAliveBlobs(bg, repo);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, HashSet{Hash('e')});
}

// Every change of the manifest or trash folders, every cache older than 7
// days and every file that cannot be trusted is a miss: the call answers
// exactly the set of the manifests (never the cached one, nor a union) and
// stores it anew.
TEST_F(AliveCache, HitsAndMisses) {
  // The change runs after the decoy is planted; hit tells whether the decoy must still answer
  // afterwards.
  struct Case {
    std::string name;
    std::function<void(const std::string& repo, const std::string& meta)> change;
    bool hit;
  };
  // Read at each use, since two cases move the clock and the cases after them must stamp their
  // files with the later time.
  const auto now = [&] { return clock->Now().UnixMicro(); };
  const Case cases[] = {
      {"unchanged", [](auto&, auto&) {}, true},
      {"six days old",
       [&](const std::string& repo, auto&) {
         PlantDecoy(repo, now());
         // Six days stay below the limit of seven, so the decoy still answers; the eight days of
         // the next case pass it.
         clock->Advance(hours(24 * 6));
       },
       true},
      {"eight days old",
       [&](const std::string& repo, auto&) {
         PlantDecoy(repo, now());
         clock->Advance(hours(24 * 8));
       },
       false},
      {"written ahead of the clock", [&](const std::string& repo, auto&) { PlantDecoy(repo, now() + kDay); }, false},
      {"manifest added", [&](auto&, const std::string& meta) { SaveManifest(meta, id, kOwnDevice, 3000, '5'); }, false},
      {"manifest touched",
       [&](auto&, const std::string& meta) {
         // Name, content and count stay the same and only the modification time moves, so the miss
         // shows that the fingerprint covers file times.
         for (const auto& e : fs::directory_iterator(fs::path(meta) / "manifests" / id)) {
           SetAge(e.path().string(), hours(3));
         }
       },
       false},
      {"manifest moved into the trash",
       [&](auto&, const std::string& meta) {
         // The count stays at 2, as trashed manifests count too. Only the fingerprint can tell
         // that a file changed its place, and the set itself is the same before and after.
         for (const auto& e : fs::directory_iterator(fs::path(meta) / "manifests" / id)) {
           fs::rename(e.path(), fs::path(meta) / "trash" / id / e.path().filename());
         }
       },
       false},
      {"trashed manifest removed", [&](auto&, const std::string& meta) { fs::remove_all(fs::path(meta) / "trash"); },
       false},
      {"side file added", [&](auto&, const std::string& meta) { WriteText(meta + "/manifests/" + id + "/x.tmp", "t"); },
       false},
      {"other count",
       [&](const std::string& repo, auto&) {
         // Here the fingerprint is right and the count of 99 is wrong; the next case has it the
         // other way round. Each of the two alone must be enough for a miss.
         WriteText(CacheFile(repo), AliveJson(now(), 99, *manifestFingerprint(repo), {Hash('e')}));
       },
       false},
      {"other fingerprint",
       [&](const std::string& repo, auto&) {
         WriteText(CacheFile(repo),
                   AliveJson(now(), *svc->countLocalManifests(repo), std::string(64, '0'), {Hash('e')}));
       },
       false},
      {"a stored text that is no blob hash",
       [&](const std::string& repo, auto&) {
         // One bad entry discards the whole file. Dropping just that entry would answer a set that
         // is silently too small.
         WriteText(CacheFile(repo), AliveJson(now(), *svc->countLocalManifests(repo), *manifestFingerprint(repo),
                                              {Hash('e'), "not-a-hash"}));
       },
       false},
      {"alive hashes missing",
       [&](const std::string& repo, auto&) {
         // A missing list must not pass for an empty one, which would say that no blob is alive.
         WriteText(CacheFile(repo), base::Format(R"({"computed_at":%d,"manifest_count":%d,"manifest_sig":"%s"})", now(),
                                                 *svc->countLocalManifests(repo), *manifestFingerprint(repo)));
       },
       false},
      {"the same object in another spelling",
       [&](const std::string& repo, auto&) {
         // Spaces and another field order are accepted: the loader goes by the parsed fields, not
         // by the text.
         WriteText(CacheFile(repo),
                   base::Format(
                       R"({ "manifest_sig": "%s", "alive_hashes": ["%s"], "manifest_count": %d, "computed_at": %d })",
                       *manifestFingerprint(repo), Hash('e'), *svc->countLocalManifests(repo), now()));
       },
       true},
      {"unparsable", [&](const std::string& repo, auto&) { WriteText(CacheFile(repo), "{\"computed_at\":"); }, false},
      // Opening a FIFO for reading would wait for a writer forever.
      {"a FIFO in the file's place",
       [&](const std::string& repo, auto&) {
         // The path has to be free first, as mkfifo fails on an existing one. The miss must then
         // put a regular file in the FIFO's place, because the test reads the file back at its
         // end.
         fs::remove(CacheFile(repo));
         ASSERT_EQ(::mkfifo(CacheFile(repo).c_str(), 0600), 0);
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A repository of its own for each case keeps the damage of one from reaching the next; only
    // the clock carries over.
    const std::string repo = NewRepo("repo" + std::to_string(n++));
    ASSERT_TRUE(svc->ComputeAliveBlobs(bg, repo).ok());
    // Planted after the first call, which wrote the true set, and before the change, which decides
    // whether the decoy is still valid.
    PlantDecoy(repo, now());
    c.change(repo, ombrel::simple::MetaDir(repo));
    auto alive = svc->ComputeAliveBlobs(bg, repo);
    ASSERT_TRUE(alive.ok()) << alive.error().message();
    if (c.hit) {
      // Only the cache can give this set, so equality proves a hit.
      EXPECT_EQ(*alive, HashSet{Hash('e')});
      continue;
    }
    EXPECT_EQ(*alive, Fresh(repo));
    // States the rule against a union on its own: even one hash left over from the stale file
    // fails here.
    EXPECT_FALSE(alive->count(Hash('e')));
    // The miss stored the set under the new count and fingerprint.
    EXPECT_NE(ReadText(CacheFile(repo)).find(*manifestFingerprint(repo)), std::string::npos);
  }
}

TEST_F(AliveCache, FailuresBypassOrStoreNothing) {
  const std::string repo = NewRepo("repo");
  const std::string meta = ombrel::simple::MetaDir(repo);
  ASSERT_TRUE(svc->ComputeAliveBlobs(bg, repo).ok());

  // A damaged manifest changes the fingerprint and fails the computation:
  // the error is returned and the stored set is left alone.
  const std::string before = ReadText(CacheFile(repo));
  // The name looks like a manifest but the content cannot be decoded, so the count and fingerprint
  // still work and the failure comes from loading.
  WriteText(meta + "/manifests/" + id + "/5000_x.json.zst", "garbage");
  auto damaged = svc->ComputeAliveBlobs(bg, repo);
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.error().message().find("failed to load manifests"), std::string::npos);
  EXPECT_EQ(ReadText(CacheFile(repo)), before);
  // The damage is undone so that the next part fails for its own reason alone.
  fs::remove(meta + "/manifests/" + id + "/5000_x.json.zst");

  // A linked device folder cannot be counted: the cache is not consulted,
  // and the computation refuses the link.
  PlantDecoy(repo, clock->Now().UnixMicro());
  // The link leads to an existing folder with a subfolder in the place of a source folder, so it
  // is refused for being a link and not for leading nowhere.
  fs::create_directories(tdb.dir.path() / "elsewhere" / "9");
  fs::create_symlink(tdb.dir.path() / "elsewhere", fs::path(meta) / "manifests" / "linked");
  EXPECT_FALSE(svc->countLocalManifests(repo).ok());
  EXPECT_FALSE(manifestFingerprint(repo).ok());
  auto linked = svc->ComputeAliveBlobs(bg, repo);
  ASSERT_FALSE(linked.ok()) << "the decoy of the cache must not answer";
  EXPECT_NE(linked.error().message().find("symbolic link"), std::string::npos);
  fs::remove(fs::path(meta) / "manifests" / "linked");

  // A set holding a text that is no blob hash is answered but not stored:
  // the loader would refuse it.
  const std::string odd = (tdb.dir.path() / "odd").string();
  // The letters from k on are no hex digits, so the names made from them do not pass as blob
  // hashes.
  SaveManifest(ombrel::simple::MetaDir(odd), id, kOwnDevice, 1000, 'k');
  auto oddSet = svc->ComputeAliveBlobs(bg, odd);
  ASSERT_TRUE(oddSet.ok());
  EXPECT_TRUE(oddSet->count(Hash('k')));
  EXPECT_FALSE(fs::exists(CacheFile(odd)));

  // Without a data folder nothing is stored, and the set is still right.
  auto d = Deps();
  // Only this copy of the dependencies loses the folder; the service of the fixture keeps its own.
  d.dataDir.clear();
  auto bare = std::make_shared<RetentionService>(bg, d);
  // The decoy planted above was the last set written for this repository, so an answer equal to
  // the manifests also shows that this service does not read that file.
  auto alive = bare->ComputeAliveBlobs(bg, repo);
  ASSERT_TRUE(alive.ok());
  EXPECT_EQ(*alive, Fresh(repo));
}

TEST_F(AliveCache, CountFingerprintAndKey) {
  const std::string repo = NewRepo("repo");
  const std::string meta = ombrel::simple::MetaDir(repo);
  // Two manifests and a checksum file; registries and files beside the
  // source folders do not count.
  WriteText(meta + "/manifests/" + id + "/1000_x.json.zst.sha256", "x");
  // One live manifest, one trashed manifest and the checksum file make 3.
  EXPECT_EQ(*svc->countLocalManifests(repo), 3);
  SaveRegistry(meta, id, testing::kHost);
  WriteText(meta + "/manifests/" + std::string(kOwnDevice) + "/notes.txt", "x");
  WriteText(meta + "/manifests/readme.txt", "x");
  EXPECT_EQ(*svc->countLocalManifests(repo), 3);

  const std::string empty = (tdb.dir.path() / "empty").string();
  // The folder was never created: a repository without manifests counts 0 and is no error.
  EXPECT_EQ(*svc->countLocalManifests(empty), 0);
  // With no files to cover, the fingerprint is the digest of empty input, so an empty repository
  // has a usable one too.
  EXPECT_EQ(*manifestFingerprint(empty), base::Sha256Hex(std::string_view()));

  // A manifest beside the source folders is what the engine refuses.
  WriteText(meta + "/manifests/" + std::string(kOwnDevice) + "/9_x.json.zst", "x");
  auto stray = manifestFingerprint(repo);
  ASSERT_FALSE(stray.ok());
  EXPECT_NE(stray.error().message().find("manifest fingerprint: "), std::string::npos);
  EXPECT_NE(stray.error().message().find("outside"), std::string::npos);

  const std::string key = RetentionService::gcCacheKeyForLocal("/srv/Repo");
  // The key holds the first 16 hex digits of the digest of the path's text. The path is not
  // normalised: another letter case or a trailing slash leads to another cache folder, so callers
  // must spell a path the same way each time.
  EXPECT_EQ(key, "local-" + base::Sha256Hex(std::string_view("/srv/Repo")).substr(0, 16));
  EXPECT_NE(key, RetentionService::gcCacheKeyForLocal("/srv/repo"));
  EXPECT_NE(key, RetentionService::gcCacheKeyForLocal("/srv/Repo/"));
}

TEST_F(AliveCache, IncrementalCache) {
  const std::string key = RetentionService::gcCacheKeyForCloud(3);
  EXPECT_EQ(key, "cloud-3");
  EXPECT_FALSE(svc->loadIncrementalCache(key));
  // Out of order on purpose, and passed as variables, because saving sorts the caller's own lists
  // in place.
  std::vector<std::string> all = {Hash('c'), Hash('a'), Hash('b')};
  std::vector<std::string> alive = {Hash('b'), Hash('a')};
  // Hash b gets no size. Loading must return it without one, not with a size of 0.
  svc->saveIncrementalCache(key, all, alive, {{Hash('a'), 10}, {Hash('c'), 30}});
  EXPECT_EQ(all, (std::vector<std::string>{Hash('a'), Hash('b'), Hash('c')})) << "the caller's lists come back sorted";
  EXPECT_EQ(alive, (std::vector<std::string>{Hash('a'), Hash('b')}));
  const std::string file = dataDir + "/gc-cache/cloud-3/incremental.json";
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(dataDir + "/gc-cache/cloud-3"), 0700u);

  auto got = svc->loadIncrementalCache(key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->allBlobHashes, (HashSet{Hash('a'), Hash('b'), Hash('c')}));
  EXPECT_EQ(got->aliveHashes, (HashSet{Hash('a'), Hash('b')}));
  EXPECT_EQ(got->blobSizes, (std::map<std::string, int64_t>{{Hash('a'), 10}, {Hash('c'), 30}}));
  EXPECT_EQ(got->computedAt.UnixMicro(), clock->Now().UnixMicro());

  // One hour past the limit is enough for a refusal.
  clock->Advance(hours(24 * 7 + 1));
  EXPECT_FALSE(svc->loadIncrementalCache(key)) << "older than 7 days";

  // Taken after the clock moved, so the files below are refused for their content and not for
  // their age.
  const std::string fresh = std::to_string(clock->Now().UnixMicro());
  const std::pair<const char*, std::string> untrusted[] = {
      {"a listed text that is no hash",
       R"({"all_blob_hashes":["nope"],"alive_hashes":[],"all_blob_computed_at":)" + fresh + "}"},
      {"a size that is no number", R"({"all_blob_hashes":[],"alive_hashes":[],"blob_sizes":{")" + Hash('a') +
                                       R"(":"x"},"all_blob_computed_at":)" + fresh + "}"},
      {"no alive list", R"({"all_blob_hashes":[],"all_blob_computed_at":)" + fresh + "}"},
  };
  for (const auto& [name, text] : untrusted) {
    SCOPED_TRACE(name);
    WriteText(file, text);
    EXPECT_FALSE(svc->loadIncrementalCache(key));
  }
  // Empty lists that are present are valid, and so is a file without sizes; only then do the
  // refusals above prove anything.
  WriteText(file, R"({"all_blob_hashes":[],"alive_hashes":[],"all_blob_computed_at":)" + fresh + "}");
  EXPECT_TRUE(svc->loadIncrementalCache(key)) << "the control case of the table";
}

TEST_F(AliveCache, CleanupGCCache) {
  const std::string root = dataDir + "/gc-cache";
  {
    SCOPED_TRACE("no cache folder");
    // A missing cache folder is a success with nothing removed, unlike the path at the end of this
    // test that exists but is no folder.
    auto none = CleanupGCCache(dataDir, clock->Now());
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);
  }
  const int64_t now = clock->Now().UnixMicro();
  const std::string sig(64, '0');
  // Six days old and therefore kept; the next one, at eight days, goes.
  WriteText(root + "/local-fresh/alive.json", AliveJson(now - 6 * kDay, 1, sig, {}));
  WriteText(root + "/local-old/alive.json", AliveJson(now - 8 * kDay, 1, sig, {}));
  WriteText(root + "/local-broken/alive.json", "{");
  fs::create_directories(root + "/local-empty");
  WriteText(root + "/cloud-3/incremental.json", "{}");
  // A folder named alive.json exists but cannot be read as a file. Its content is unknown, so it
  // stays, whereas the unparsable file above was read and is removed.
  fs::create_directories(root + "/local-unreadable/alive.json");  // a read that fails for another reason
  WriteText(root + "/stray-file", "x");
  auto removed = CleanupGCCache(dataDir, clock->Now());
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  // The four are the old, the broken and the empty folder and the one of the cloud backend; the
  // stray file is neither removed nor counted.
  EXPECT_EQ(*removed, 4);
  for (const char* kept : {"local-fresh", "local-unreadable", "stray-file"}) EXPECT_TRUE(fs::exists(root + "/" + kept));
  for (const char* gone : {"local-old", "local-broken", "local-empty", "cloud-3"}) {
    EXPECT_FALSE(fs::exists(root + "/" + gone)) << gone;
  }

  // Only the folder of backend 3: the whole cache folder goes.
  fs::remove_all(root);
  WriteText(root + "/cloud-3/incremental.json", "{}");
  removed = CleanupGCCache(dataDir, clock->Now());
  ASSERT_TRUE(removed.ok());
  // Removing the emptied cache folder itself does not add to the number.
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(fs::exists(root));

  fs::remove_all(root);
  WriteText(root, "not a folder");
  auto unreadable = CleanupGCCache(dataDir, clock->Now());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_NE(unreadable.error().message().find("read gc-cache dir: "), std::string::npos);
}

// A collection reads the cache for its cross-check (which only adds to its
// set) and cleans the cache folder at its end, dry runs included.
TEST_F(AliveCache, CollectionUsesAndCleansTheCache) {
  const std::string repo = NewRepo("repo");
  AddSource(id, {repo});
  auto store = ombrel::simple::NewLocalBlobStore(repo);
  // The blobs a, b, c and 1, 2, 3 belong to the two manifests; d and 9 are orphans, of which the
  // cached set will name only d.
  for (char c : std::string("abc123d9")) {
    ASSERT_TRUE(store->Put(bg, Hash(c), base::AsBytes(std::string("blob ") + c)).ok());
    SetAge(store->BlobPath(Hash(c)), hours(1));
  }
  // The cached set names orphan d as well: the union keeps it.
  auto count = svc->countLocalManifests(repo);
  auto sig = manifestFingerprint(repo);
  ASSERT_TRUE(count.ok() && sig.ok());
  HashSet cached = Fresh(repo);
  cached.insert(Hash('d'));
  // Stored under the present count and fingerprint, so the collection takes it as a hit; blobs
  // added to the store do not affect either value.
  svc->saveAliveCache(RetentionService::gcCacheKeyForLocal(repo), *count, *sig, cached);
  const std::string old = dataDir + "/gc-cache/local-0000000000000000";
  WriteText(old + "/alive.json", AliveJson(clock->Now().UnixMicro() - 8 * kDay, 1, *sig, {}));

  SafetyParams dry = DefaultSafetyParams();
  dry.DryRun = true;
  // Both runs happen at the same time on the fixture's clock, so the margin between collections is
  // set to zero.
  dry.MarginBetweenGC = base::Duration(0);
  ASSERT_TRUE(svc->RunGCWithParams(bg, repo, dry).ok());
  EXPECT_FALSE(fs::exists(old)) << "a dry run cleans the cache folder too";

  SafetyParams p = DefaultSafetyParams();
  p.MarginBetweenGC = base::Duration(0);
  auto res = svc->RunGCWithParams(bg, repo, p);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_TRUE(fs::exists(store->BlobPath(Hash('d')))) << "kept by the cached set";
  // No manifest and no cached set names 9, so it goes, which shows that the collection really
  // deleted while it kept d.
  EXPECT_FALSE(fs::exists(store->BlobPath(Hash('9'))));
  // Seven: the six blobs of the manifests and d, so the result counts the union and not only what
  // the manifests name.
  EXPECT_EQ(res->AliveBlobs, static_cast<int64_t>(cached.size()));
  EXPECT_TRUE(fs::exists(CacheFile(repo))) << "a fresh cache stays";
}

}  // namespace
}  // namespace tarnel::retention
