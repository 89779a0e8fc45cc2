/*
 * Runs the start-up repairs against in-memory stores and checks both the data they leave behind
 * and the lines they log. Each test seeds sources, repositories and backends, calls one repair or
 * the whole runStartupRepairs sequence, and reads the result back from the same stores that the
 * fake services change. Many tests repeat the call to show that a second start changes nothing, so
 * log counts and call counters add up over the whole test. The other main theme is failure: a
 * listing or look-up that fails must not make existing data look missing, because deletions and
 * registrations follow from what is missing.
 */
#include "pkg/app/startup_migrations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ombrel-core/simple/registry.h"
#include "pkg/app/testing/test_fakes.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/common/testing/test_util.h"

namespace tarnel::app {
namespace {

namespace fs = std::filesystem;
using testing::Boom;
using testing::FakeCloudBackendRepo;
using testing::FakeCloudService;
using testing::FakeRepositoryRepo;
using testing::FakeRepositoryService;
using testing::FakeSourceRepo;
using testing::FakeSourceService;
using testing::MakeBackend;
using testing::MakeSource;

using testing::Msg;

// An output stream does not create folders, so the parents are made first. Binary mode keeps the
// bytes as given, without line-end translation on Windows.
void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the file is complete on
  // disk before the caller goes on to read or move it.
  std::ofstream(p, std::ios::binary) << text;
}

// The container over in-memory stores and services.
struct World {
  // Only the stores are connected here. The service pointers stay unset until WithServices, so
  // that a test can also run a repair with nothing but stores.
  World() {
    c.DataDir = data.path().string();
    c.DeviceID = "srvdevice";
    c.SourceRepo = sources;
    c.RepositoryRepo = repos;
    c.CloudBackendRepo = backends;
  }
  // Connects services built over the same store objects the container already holds. A deletion or
  // registration made through a service can therefore be seen in the store afterwards.
  void WithServices() {
    c.RepositoryService = repoSvc;
    c.CloudService = cloudSvc;
    c.SourceService = sourceSvc;
  }

  base::testing::TempDir data;
  base::Context ctx = base::Context::Background();
  std::shared_ptr<FakeSourceRepo> sources = std::make_shared<FakeSourceRepo>();
  std::shared_ptr<FakeRepositoryRepo> repos = std::make_shared<FakeRepositoryRepo>();
  std::shared_ptr<FakeCloudBackendRepo> backends = std::make_shared<FakeCloudBackendRepo>();
  // Members are initialised in declaration order, so the three stores must stay above the services
  // that take them; moved up, this line would read a pointer that is not yet constructed.
  std::shared_ptr<FakeRepositoryService> repoSvc = std::make_shared<FakeRepositoryService>(repos);
  std::shared_ptr<FakeCloudService> cloudSvc = std::make_shared<FakeCloudService>(backends);
  std::shared_ptr<FakeSourceService> sourceSvc = std::make_shared<FakeSourceService>(sources);
  Container c;
};

// The test framework builds a new fixture for each test, so stores and log start empty. Tests that
// need several separate installs create further World objects of their own.
class RepairTest : public ::testing::Test, public World {
 protected:
  base::testing::CaptureLog log;
};

// --- cloud ids ---

TEST_F(RepairTest, SourceCloudIDsAndDeviceIDsAreFilledOnlyWhenEmpty) {
  struct Case {
    std::string cloud, device, wantCloud, wantDevice;
  };
  // The source id is 12 in each row. An empty cloud id becomes device id, slash, source id: device
  // "abc" gives "abc/12", and with no device the passed "srvdevice" gives "srvdevice/12". A cloud
  // id that is already there stays, even where it does not match the device id, as "other/9"
  // shows.
  const std::vector<Case> cases = {
      {"", "abc", "abc/12", "abc"},
      {"", "", "srvdevice/12", "srvdevice"},
      {"other/9", "", "other/9", "srvdevice"},
      {"other/9", "abc", "other/9", "abc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cloud + "|" + tc.device);
    // A new store for each row lets id 12 be reused and starts the updates counter at zero.
    auto fresh = std::make_shared<FakeSourceRepo>();
    fresh->Add(MakeSource(12, tc.cloud, tc.device));
    c.SourceRepo = fresh;
    migrateSourceCloudIDs(ctx, c, "srvdevice");
    EXPECT_EQ(fresh->Get(12).CloudID, tc.wantCloud);
    EXPECT_EQ(fresh->Get(12).DeviceID, tc.wantDevice);
    // The condition groups as (cloud empty or device empty) ? 1 : 0. The second row lacks both
    // values and still expects one update, so both must be filled in a single write; the last row
    // lacks nothing and expects none.
    EXPECT_EQ(fresh->updates, tc.cloud.empty() || tc.device.empty() ? 1 : 0);
  }
}

TEST_F(RepairTest, CloudIDUpdateFailureIsLoggedAndNotCounted) {
  sources->Add(MakeSource(1));
  sources->Add(MakeSource(2));
  // Only the write for source 1 fails. Source 2 must still be handled, which is why the summary
  // below shows count=1 and not 0 or 2.
  sources->failUpdate = {1};
  migrateSourceCloudIDs(ctx, c, "dev");
  EXPECT_EQ(log.Count(Msg("migrate source cloud_id: update failed")), 1u);
  EXPECT_EQ(log.Count("count=1"), 1u);
  sources->failList = true;
  migrateSourceCloudIDs(ctx, c, "dev");
  EXPECT_EQ(log.Count(Msg("migrate source cloud_ids: list sources failed")), 1u);
}

// --- manifest folders ---

TEST_F(RepairTest, OldManifestFolderMovesUnderTheCloudID) {
  base::testing::TempDir a, b, cdir;
  auto manifests = [](const base::testing::TempDir& d) { return d.path() / ".tarnel-backup" / "manifests"; };
  // a: old layout beside the device folder; b: both layouts, nothing moves;
  // cdir: old layout and no device folder yet.
  WriteText(manifests(a) / "12" / "m1.json", "a");
  // Makes the device folder exist before the move, so that a moves into an existing parent while
  // cdir needs its parent created.
  fs::create_directories(manifests(a) / "dev");
  WriteText(manifests(b) / "12" / "m1.json", "b-old");
  WriteText(manifests(b) / "dev" / "12" / "m1.json", "b-new");
  WriteText(manifests(cdir) / "12" / "m1.json", "c");
  // The cloud path has no local manifest folder and has to be passed over. The cloud id "dev/12"
  // decides the target: manifests/12 becomes manifests/dev/12.
  sources->Add(MakeSource(12, "dev/12"),
               {a.path().string(), b.path().string(), cdir.path().string(), "cloud://4/photos"});

  migrateLocalManifestDirs(ctx, c);

  EXPECT_EQ(base::testing::ReadFileText(manifests(a) / "dev" / "12" / "m1.json"), "a");
  EXPECT_FALSE(fs::exists(manifests(a) / "12"));
  // With both layouts present neither copy is overwritten or merged, since the repair cannot
  // choose between two different m1.json files.
  EXPECT_EQ(base::testing::ReadFileText(manifests(b) / "12" / "m1.json"), "b-old");
  EXPECT_EQ(base::testing::ReadFileText(manifests(b) / "dev" / "12" / "m1.json"), "b-new");
  EXPECT_EQ(base::testing::ReadFileText(manifests(cdir) / "dev" / "12" / "m1.json"), "c");
  EXPECT_EQ(log.Count(Msg("migrated manifest dir")), 2u);
  EXPECT_EQ(log.Count("count=2"), 1u);

  // A second start finds nothing to do.
  migrateLocalManifestDirs(ctx, c);
  // The count covers both runs, so an unchanged 2 means that the second run moved nothing.
  // Repository b still has its old folder and is again left alone.
  EXPECT_EQ(log.Count(Msg("migrated manifest dir")), 2u);
}

TEST_F(RepairTest, CloudIDThatWouldLeaveTheManifestFolderIsRefused) {
  base::testing::TempDir repo;
  fs::path manifests = repo.path() / ".tarnel-backup" / "manifests";
  WriteText(manifests / "7" / "m.json", "x");
  // Taken from the manifests folder, the three steps up lead through .tarnel-backup and the
  // repository to the repository's parent. A move that followed the id would thus create the
  // "escaped" folder looked for below.
  sources->Add(MakeSource(7, "../../../escaped"), {repo.path().string()});
  migrateLocalManifestDirs(ctx, c);
  EXPECT_TRUE(fs::exists(manifests / "7" / "m.json"));
  EXPECT_FALSE(fs::exists(repo.path().parent_path() / "escaped"));
  EXPECT_EQ(log.Count(Msg("migrate manifest dir: invalid cloud_id")), 1u);
}

// --- backends and repositories ---

TEST_F(RepairTest, OnlyBackendsThatSourcesUseGetARepositoryThenTheOtherIsRemoved) {
  WithServices();
  backends->Add(MakeBackend(1, "used", "photos"));
  backends->Add(MakeBackend(2, "unused"));
  sources->Add(MakeSource(5, "d/5"), {"cloud://1/photos"});

  runStartupRepairs(ctx, c, {.BackfillAutoExcludes = {}, .Hostname = [] { return std::string("host"); }});

  // An assertion that stops the test, because the lines below index the first element.
  ASSERT_EQ(repoSvc->addCloud.size(), 1u);
  EXPECT_EQ(repoSvc->addCloud[0].id, 1);
  // The repair registers with an empty password and without encryption, so the recorded call must
  // show both.
  EXPECT_EQ(repoSvc->addCloud[0].password, "");
  EXPECT_FALSE(repoSvc->addCloud[0].encrypt);
  // Deletion has to come after registration within the same start: before it, backend 1 had no
  // repository record either and was held only by its source path.
  EXPECT_EQ(cloudSvc->deleted, (std::vector<int64_t>{2}));
  EXPECT_TRUE(backends->Has(1));
  EXPECT_EQ(repoSvc->autoRegisterCalls, 1);
}

TEST_F(RepairTest, WithoutAnyUsedBackendEveryUnregisteredBackendIsRegisteredAndKept) {
  WithServices();
  backends->Add(MakeBackend(1, "one", "  /photos/  "));
  backends->Add(MakeBackend(2, "two"));
  backends->Add(MakeBackend(3, "three", "x"));
  // Backend 3 with base path "x" already has its repository here, so of three backends only 1 and
  // 2 are registered.
  repos->Add("cloud://3/x");

  migrateCloudBackendsToRepos(ctx, c);
  ASSERT_EQ(repoSvc->addCloud.size(), 2u);
  EXPECT_EQ(repoSvc->addCloud[0].basePath, "/photos/");
  EXPECT_TRUE(repos->Find("cloud://1/photos"));
  EXPECT_TRUE(repos->Find("cloud://2"));

  // By now each of the three backends has a repository, so none counts as an orphan although there
  // is no source at all.
  cleanupOrphanCloudBackends(ctx, c);
  EXPECT_TRUE(cloudSvc->deleted.empty());

  // Running it again registers nothing.
  migrateCloudBackendsToRepos(ctx, c);
  EXPECT_EQ(repoSvc->addCloud.size(), 2u);
}

// The registration of legacy backends runs until it is marked done in the
// configuration store; afterwards a storage no source uses yet gets no
// repository at its root, and is not removed for having none.
TEST_F(RepairTest, LegacyBackendRegistrationRunsOnceAndLeavesLaterStoragesAlone) {
  const StartupRepairOptions opts{.BackfillAutoExcludes = {}, .Hostname = [] { return std::string("h"); }};
  struct Case {
    std::string name;
    std::function<void(World&)> before;  // the install as it is found
    size_t wantFirstRegistered;          // AddCloud calls of the first start
    std::string wantMark;                // the highest backend id then
  };
  const std::vector<Case> cases = {
      // A new install: nothing to register, marked at once.
      {"fresh install", [](World&) {}, 0, "0"},
      // An install where the registration ran before the mark existed.
      {"ran before the mark",
       [](World& t) {
         // Backend 1 already has its repository, which shows that the registration ran earlier.
         // The mark therefore stops at 1 although backend 2 exists, and backend 2 is neither
         // registered nor deleted.
         t.backends->Add(MakeBackend(1, "registered"));
         t.repos->Add("cloud://1");
         t.backends->Add(MakeBackend(2, "added later"));
       },
       0, "1"},
      // Backends from before repositories were records: registered once.
      {"legacy backends",
       [](World& t) {
         t.backends->Add(MakeBackend(1, "one"));
         t.backends->Add(MakeBackend(2, "two"));
       },
       2, "2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    World t;
    t.WithServices();
    // The mark is kept in this store, so each case needs its own; a shared one would carry the
    // mark of one case into the next.
    auto config = std::make_shared<services::testing::FakeConfigRepo>();
    t.c.ConfigRepo = config;
    tc.before(t);
    runStartupRepairs(t.ctx, t.c, opts);
    EXPECT_EQ(t.repoSvc->addCloud.size(), tc.wantFirstRegistered);
    EXPECT_EQ(config->Plain(kCloudBackendsMigratedKey), std::optional<std::string>(tc.wantMark));
    EXPECT_TRUE(t.cloudSvc->deleted.empty());

    // A storage added afterwards, used by no source and no repository yet,
    // survives the next starts untouched.
    t.backends->Add(MakeBackend(7, "new storage"));
    // Id 7 lies above the marks 0, 1 and 2 of the cases. Two more starts are run to show that the
    // first of them did not leave a state in which the next would remove the backend.
    runStartupRepairs(t.ctx, t.c, opts);
    runStartupRepairs(t.ctx, t.c, opts);
    EXPECT_EQ(t.repoSvc->addCloud.size(), tc.wantFirstRegistered);
    EXPECT_FALSE(t.repos->Find("cloud://7"));
    EXPECT_TRUE(t.cloudSvc->deleted.empty());
    EXPECT_TRUE(t.backends->Has(7));
  }

  // Once marked, an orphan from before the mark still goes at each start,
  // and a backend added after it stays.
  World u;
  u.WithServices();
  auto marked = std::make_shared<services::testing::FakeConfigRepo>();
  u.c.ConfigRepo = marked;
  // With the mark at 3, backend 3 counts as old and backend 4 as new, so the mark itself is
  // included in the old range. Neither has a repository or a source; only the id tells them apart.
  ASSERT_TRUE(marked->Set(u.ctx, kCloudBackendsMigratedKey, "3").ok());
  u.backends->Add(MakeBackend(3, "orphan"));
  u.backends->Add(MakeBackend(4, "new"));
  runStartupRepairs(u.ctx, u.c, opts);
  EXPECT_EQ(u.cloudSvc->deleted, (std::vector<int64_t>{3}));
  EXPECT_TRUE(u.repoSvc->addCloud.empty());
  EXPECT_TRUE(u.backends->Has(4));
}

TEST_F(RepairTest, FailedLegacyRegistrationIsNotMarkedDone) {
  WithServices();
  auto config = std::make_shared<services::testing::FakeConfigRepo>();
  c.ConfigRepo = config;
  backends->Add(MakeBackend(1, "unreachable"));
  // AddCloud now blocks until its context ends and then returns the context's error.
  repoSvc->hangAddCloud = true;
  // A start already told to stop: the registration's wait ends at once.
  auto [stopped, cancel] = base::WithCancel(ctx);
  cancel();
  runStartupRepairs(stopped, c, {.BackfillAutoExcludes = {}, .Hostname = [] { return std::string("h"); }});
  // The fake records the call before it waits, so this counts the attempt and not a success.
  ASSERT_EQ(repoSvc->addCloud.size(), 1u);
  EXPECT_EQ(config->Plain(kCloudBackendsMigratedKey), std::nullopt);
  // A backend whose registration failed has no repository, just like an orphan. It must outlive
  // the cleanup in the same start, or there would be nothing left to try again.
  EXPECT_TRUE(backends->Has(1));
  // The next start tries again.
  repoSvc->hangAddCloud = false;
  runStartupRepairs(ctx, c, {.BackfillAutoExcludes = {}, .Hostname = [] { return std::string("h"); }});
  // One failed attempt and one successful one; the successful one allows the mark to be written,
  // with the highest registered id, 1.
  EXPECT_EQ(repoSvc->addCloud.size(), 2u);
  EXPECT_TRUE(repos->Find("cloud://1"));
  EXPECT_EQ(config->Plain(kCloudBackendsMigratedKey), std::optional<std::string>("1"));

  // Backends that could not be listed were never judged: no mark.
  World t;
  t.WithServices();
  auto fresh = std::make_shared<services::testing::FakeConfigRepo>();
  t.c.ConfigRepo = fresh;
  // An empty list and a failed list must be told apart: a new install with no backends is marked
  // "0", but here nothing may be written.
  t.backends->failList = true;
  runStartupRepairs(t.ctx, t.c, {.BackfillAutoExcludes = {}, .Hostname = [] { return std::string("h"); }});
  EXPECT_EQ(fresh->Plain(kCloudBackendsMigratedKey), std::nullopt);
}

TEST_F(RepairTest, AnUnreachableBackendCostsNoMoreThanItsTimeLimit) {
  WithServices();
  backends->Add(MakeBackend(1, "unreachable"));
  backends->Add(MakeBackend(2, "also unreachable"));
  repoSvc->hangAddCloud = true;
  // Without a limit per backend this would never return.
  const auto failed = migrateCloudBackendsToRepos(ctx, c, std::chrono::milliseconds(20));
  ASSERT_EQ(repoSvc->addCloud.size(), 2u);
  // The searched text starts inside the quoted message and runs on into the error field, which
  // ties the deadline error to this very log line.
  EXPECT_EQ(
      log.Count("failed to migrate cloud backend\" component=migrate error=\"upload repo config: context deadline "
                "exceeded\""),
      2u);
  EXPECT_FALSE(repos->Find("cloud://1"));
  // Both are kept for the next start's attempt, not judged orphans.
  EXPECT_EQ(failed, (std::set<int64_t>{1, 2}));
  // The failed ids have to be handed on to the cleanup. Without them backends 1 and 2, with no
  // repository and no source, would look like orphans.
  cleanupOrphanCloudBackends(ctx, c, failed);
  EXPECT_TRUE(cloudSvc->deleted.empty());
  EXPECT_EQ(log.Count("kept cloud backend whose registration failed"), 2u);
}

TEST_F(RepairTest, FailedRepositoryListingRegistersNothing) {
  // AddCloud writes the repository's configuration into the cloud; a
  // listing failure must not make existing repositories look missing.
  WithServices();
  backends->Add(MakeBackend(1, "one"));
  repos->Add("cloud://1");
  repoSvc->failList = true;
  migrateCloudBackendsToRepos(ctx, c);
  EXPECT_TRUE(repoSvc->addCloud.empty());
  EXPECT_EQ(log.Count(Msg("migrate cloud backends: list repos failed")), 1u);
}

TEST_F(RepairTest, OrphanBackendCleanupDeletesNothingWhenAnyReadFails) {
  struct Case {
    std::string name;
    std::function<void(World&)> breakIt;
  };
  const std::vector<Case> cases = {
      {"repository listing", [](World& t) { t.repoSvc->failList = true; }},
      {"repository store listing without service",
       [](World& t) {
         // Without the service the cleanup reads the repository store itself, so that second way
         // of listing needs its own failure.
         t.c.RepositoryService = nullptr;
         t.repos->failList = true;
       }},
      {"source listing", [](World& t) { t.sources->failList = true; }},
      {"one source's paths", [](World& t) { t.sources->failPaths = {5}; }},
      {"backend listing", [](World& t) { t.backends->failList = true; }},
      {"unreadable backend", [](World& t) { t.backends->unreadable = {9}; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    World t;
    t.WithServices();
    // Backend 1 is held only by a repository, backend 2 only by a source path and backend 3 by
    // nothing. Ignoring one of the failed reads could therefore cost a backend that is in use.
    t.backends->Add(MakeBackend(1, "in-a-repo"));
    t.backends->Add(MakeBackend(2, "in-a-source"));
    t.backends->Add(MakeBackend(3, "unused"));
    t.repos->Add("cloud://1/a");
    t.sources->Add(MakeSource(5, "d/5"), {"cloud://2/b"});
    tc.breakIt(t);
    cleanupOrphanCloudBackends(t.ctx, t.c);
    EXPECT_TRUE(t.cloudSvc->deleted.empty());
  }
  // And with every read working, exactly the unused one goes.
  WithServices();
  backends->Add(MakeBackend(1, "in-a-repo"));
  backends->Add(MakeBackend(2, "in-a-source"));
  backends->Add(MakeBackend(3, "unused"));
  repos->Add("cloud://1/a");
  sources->Add(MakeSource(5, "d/5"), {"cloud://2/b"});
  cleanupOrphanCloudBackends(ctx, c);
  // The counterpart to the cases above: the same data without a failure does lead to a deletion,
  // so the empty lists there come from the failed reads.
  EXPECT_EQ(cloudSvc->deleted, (std::vector<int64_t>{3}));
  EXPECT_EQ(log.Count("removed=1"), 1u);
}

TEST_F(RepairTest, RepositoryOfAMissingBackendIsDetachedAndDeleted) {
  WithServices();
  backends->Add(MakeBackend(1, "alive"));
  repos->Add("cloud://9/x");
  repos->Add("cloud://1/y");
  repos->Add("/local/repo");
  repos->Add("peer://3/4");
  // The orphan's path stands last in one source and first in the other, so the test shows that the
  // remaining paths survive in both positions.
  sources->Add(MakeSource(5, "d/5"), {"/local/repo", "cloud://9/x"});
  sources->Add(MakeSource(6, "d/6"), {"cloud://9/x", "cloud://1/y"});

  cleanupOrphanCloudRepos(ctx, c);

  // The local and peer repositories name no cloud backend and are not judged by this cleanup, and
  // backend 1 still exists.
  EXPECT_EQ(repos->deleted, (std::vector<std::string>{"cloud://9/x"}));
  EXPECT_EQ(sources->Paths(5), (std::vector<std::string>{"/local/repo"}));
  EXPECT_EQ(sources->Paths(6), (std::vector<std::string>{"cloud://1/y"}));
  EXPECT_EQ(log.Count("count=1"), 1u);
  EXPECT_EQ(log.Count(Msg("removed orphan cloud repo")), 1u);
}

TEST_F(RepairTest, FailedDetachStillDeletesTheRecord) {
  WithServices();
  repos->Add("cloud://9/x");
  // The fake service fails the detach before it changes a source; the repository record is
  // expected to go all the same.
  sourceSvc->fail = true;
  cleanupOrphanCloudRepos(ctx, c);
  EXPECT_EQ(log.Count(Msg("failed to detach orphan repo from sources")), 1u);
  EXPECT_EQ(repos->deleted, (std::vector<std::string>{"cloud://9/x"}));
}

TEST_F(RepairTest, OrphanRepositoryCleanupDeletesNothingWhenALookupFails) {
  WithServices();
  // This orphan is listed before the entry whose look-up fails. For it to survive, the look-ups
  // must be finished before the first deletion.
  repos->Add("cloud://9/x");  // really orphaned
  repos->Add("cloud://4/y");  // backend 4 exists but cannot be unsealed
  backends->Add(MakeBackend(4, "sealed elsewhere"));
  backends->unreadable = {4};
  cleanupOrphanCloudRepos(ctx, c);
  EXPECT_TRUE(repos->deleted.empty());
  EXPECT_TRUE(sourceSvc->detached.empty());
  EXPECT_EQ(log.Count(Msg("orphan cloud repo cleanup skipped")), 1u);

  // A database failure on one look-up, likewise.
  backends->unreadable.clear();
  // A plain database error this time, not the special unreadable kind. Both must stop the cleanup,
  // since neither says that the backend is gone.
  backends->failGet = {4};
  cleanupOrphanCloudRepos(ctx, c);
  EXPECT_TRUE(repos->deleted.empty());

  // A failed listing leaves everything as it is.
  backends->failGet.clear();
  repos->failList = true;
  cleanupOrphanCloudRepos(ctx, c);
  EXPECT_TRUE(repos->deleted.empty());
  repos->failList = false;
  cleanupOrphanCloudRepos(ctx, c);
  // With the reads working again only backend 9 is found missing. The repository of backend 4
  // stays, which shows that the earlier runs held back for the failed reads alone.
  EXPECT_EQ(repos->deleted, (std::vector<std::string>{"cloud://9/x"}));
}

TEST_F(RepairTest, DedupAndAutoRegisterAreLoggedAndSkippedWithoutServices) {
  WithServices();
  cloudSvc->dedup = int64_t{2};
  runStartupRepairs(ctx, c,
                    {.BackfillAutoExcludes = [](const base::Context&) { return int64_t{3}; },
                     .Hostname = [] { return std::string("h"); }});
  EXPECT_EQ(log.Count(Msg("removed duplicate cloud backends")), 1u);
  EXPECT_EQ(log.Count("fixed_sources=3"), 1u);

  // The result field takes an error as well as a number. The failure is only logged, and the start
  // goes on to its later steps.
  cloudSvc->dedup = Boom("dedup broke");
  runStartupRepairs(ctx, c, {.BackfillAutoExcludes = {}, .Hostname = [] { return std::string("h"); }});
  EXPECT_EQ(log.Count("dedup=\"dedup broke\""), 1u);

  // A container holding only the stores: every step that needs a service
  // passes over it.
  Container bare;
  bare.SourceRepo = sources;
  bare.DataDir = data.path().string();
  runStartupRepairs(ctx, bare, {});
  // Two calls for the two starts with services, the one with the failed deduplication included;
  // the bare container adds none.
  EXPECT_EQ(repoSvc->autoRegisterCalls, 2);
}

// --- peer paths in the configuration mirror ---

TEST(RestorePeerPath, OneValue) {
  struct Case {
    std::string in, want;
  };
  for (const auto& tc : std::vector<Case>{
           {"peer:\\5\\7", "peer://5/7"},
           {"C:\\data\\peer:\\5\\7", "peer://5/7"},
           {"peer://5/7", "peer://5/7"},
           {"D:\\Backups", "D:\\Backups"},
           {"peer:\\", "peer://"},
       }) {
    EXPECT_EQ(restorePeerPathFromString(tc.in), tc.want) << tc.in;
  }
}

// Stands in for the mirror store: rewrites config.json from the stores.
struct MirrorWriter {
  std::shared_ptr<FakeSourceRepo> sources;
  std::shared_ptr<FakeRepositoryRepo> repos;
  fs::path file;
  std::string extraSetting;
  int writes = 0;
  void operator()() {
    ++writes;
    base::Json j = base::Json::object();
    j["version"] = 2;
    base::Json list = base::Json::array();
    auto all = sources->List(base::Context::Background());
    for (auto& s : *all) {
      list.push_back({{"id", s.ID}, {"repo_paths", sources->Paths(s.ID)}});
    }
    j["sources"] = list;
    j["repositories"] = repos->PathsNow();
    if (!extraSetting.empty()) j["settings"] = {{"k", extraSetting}};
    WriteText(file, base::JsonEncodeIndent(j));
  }
};

TEST_F(RepairTest, DamagedPeerPathsAreRepairedThroughTheStoresAndTheMirrorRewritesTheFile) {
  // The fields are filled by position, so their order in MirrorWriter matters. The writer is
  // shared so that the callback and the test see the same counter.
  auto mirror = std::make_shared<MirrorWriter>(MirrorWriter{sources, repos, data.path() / "config.json", "", 0});
  c.OnConfigChange = [mirror] { (*mirror)(); };
  sources->Add(MakeSource(1, "d/1"), {"peer:\\5\\7", "/local"});
  // Holds the right and the damaged form of one path. The repair turns the second into a copy of
  // the first, and only one may remain.
  sources->Add(MakeSource(2, "d/2"), {"peer://6/8", "peer:\\6\\8"});
  sources->Add(MakeSource(3, "d/3"), {"/clean"});
  repos->Add("peer:\\5\\7");
  repos->Add("peer:\\6\\8");
  repos->Add("peer://6/8");
  (*mirror)();  // the file as the mirror wrote it from the damaged stores
  // JSON doubles each backslash and the C++ literal doubles it again, hence four here for one in
  // the path. The check makes sure that the file is damaged before the repair starts.
  ASSERT_NE(base::testing::ReadFileText(mirror->file).find("peer:\\\\5\\\\7"), std::string::npos);

  restorePollutedPeerPathsInConfigJSON(ctx, c);

  EXPECT_EQ(sources->Paths(1), (std::vector<std::string>{"peer://5/7", "/local"}));
  EXPECT_EQ(sources->Paths(2), (std::vector<std::string>{"peer://6/8"}));
  EXPECT_EQ(sources->setRepoPathsCalls, 2);  // the clean source is not touched
  auto paths = repos->PathsNow();
  // A repaired record may come back at another place in the list, so the order is not part of the
  // check.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"peer://5/7", "peer://6/8"}));
  // One write is the set-up call above and the other comes from the repair, which thus asks for a
  // single rewrite although several sources and repositories changed.
  EXPECT_EQ(mirror->writes, 2);
  std::string text = base::testing::ReadFileText(mirror->file);
  EXPECT_EQ(text.find("peer:\\"), std::string::npos) << text;
  EXPECT_EQ(log.Count(Msg("fixed polluted peer:// paths in config.json")), 1u);

  // Repaired data is not touched again.
  restorePollutedPeerPathsInConfigJSON(ctx, c);
  EXPECT_EQ(mirror->writes, 2);
  EXPECT_EQ(sources->setRepoPathsCalls, 2);
}

TEST_F(RepairTest, MirrorFileIsNeverEditedDirectly) {
  const fs::path file = data.path() / "config.json";
  // In the raw literal the two backslashes are JSON escapes, so the decoded path is peer:\5\7, the
  // same as in the store below.
  const std::string original = R"({"version":2,"sources":[{"id":1,"repo_paths":["peer:\\5\\7"]}]})";
  WriteText(file, original);
  sources->Add(MakeSource(1, "d/1"), {"peer:\\5\\7"});

  // Without the mirror store nothing may rewrite the file.
  restorePollutedPeerPathsInConfigJSON(ctx, c);
  EXPECT_EQ(base::testing::ReadFileText(file), original);
  EXPECT_EQ(log.Count(Msg("failed to fix polluted peer paths in config.json")), 1u);

  // Damage outside the stores' values stays and is reported.
  auto mirror = std::make_shared<MirrorWriter>(MirrorWriter{sources, repos, file, "peer:\\1\\2", 0});
  c.OnConfigChange = [mirror] { (*mirror)(); };
  restorePollutedPeerPathsInConfigJSON(ctx, c);
  EXPECT_EQ(mirror->writes, 1);
  EXPECT_EQ(log.Count(Msg("failed to fix polluted peer paths in config.json")), 2u);
  EXPECT_EQ(log.Count(Msg("fixed polluted peer:// paths in config.json")), 0u);
}

TEST_F(RepairTest, MirrorWithoutDamageOrWithoutFileIsLeftAlone) {
  int writes = 0;
  c.OnConfigChange = [&] { ++writes; };
  sources->Add(MakeSource(1, "d/1"), {"peer:\\5\\7"});  // damage only in the store, not in the file
  restorePollutedPeerPathsInConfigJSON(ctx, c);         // no file
  WriteText(data.path() / "config.json", R"({"version":2,"sources":[{"repo_paths":["peer://5/7"]}]})");
  restorePollutedPeerPathsInConfigJSON(ctx, c);
  EXPECT_EQ(writes, 0);
  // The file decides whether the repair starts at all: the store is still damaged here, yet a
  // missing file and then a clean one lead to no change.
  EXPECT_EQ(sources->setRepoPathsCalls, 0);
  EXPECT_EQ(log.Lines().size(), 0u);
}

// --- host names ---

TEST_F(RepairTest, HostNamesComeFromTheRepositoryRegistryOrTheComputer) {
  base::testing::TempDir repo;
  std::string meta = (repo.path() / ".tarnel-backup").string();
  ombrel::simple::SourceRegistry reg;
  reg.CloudID = "dev/1";
  reg.Hostname = "OFFICE-PC";
  ASSERT_TRUE(ombrel::simple::SaveSourceRegistry(meta, reg).ok());
  ombrel::simple::SourceRegistry other;
  other.CloudID = "dev/2";
  other.Hostname = "";  // no host name: not used
  ASSERT_TRUE(ombrel::simple::SaveSourceRegistry(meta, other).ok());

  // The cloud path comes first and has no local registry to read, so the search has to go on to
  // the second path.
  sources->Add(MakeSource(1, "dev/1"), {"cloud://3/x", repo.path().string()});
  // The registry entry for dev/2 exists but has an empty name, so the computer's name is used in
  // its place.
  sources->Add(MakeSource(2, "dev/2"), {repo.path().string()});
  sources->Add(MakeSource(3, "dev/3"), {"cloud://3/x"});
  // A source without repository paths is left without a name; the computer's name is given only to
  // sources 2 and 3, which have paths.
  sources->Add(MakeSource(4, "dev/4"), {});
  auto named = MakeSource(5, "dev/5");
  named.Hostname = "KEEP";
  sources->Add(named, {repo.path().string()});

  backfillHostnames(ctx, c, "LOCALHOST");

  EXPECT_EQ(sources->Get(1).Hostname, "OFFICE-PC");
  EXPECT_EQ(sources->Get(2).Hostname, "LOCALHOST");
  EXPECT_EQ(sources->Get(3).Hostname, "LOCALHOST");
  EXPECT_EQ(sources->Get(4).Hostname, "");
  EXPECT_EQ(sources->Get(5).Hostname, "KEEP");
  // Sources 1, 2 and 3 received a name; source 4 has no path and source 5 already had its own.
  EXPECT_EQ(log.Count("count=3"), 1u);
  EXPECT_EQ(log.Count(Msg("backfilled hostname")), 1u);
}

TEST_F(RepairTest, DamagedRegistryIsLoggedAndTheGoodOnesStillServe) {
  base::testing::TempDir repo;
  std::string meta = (repo.path() / ".tarnel-backup").string();
  ombrel::simple::SourceRegistry reg;
  reg.CloudID = "dev/1";
  reg.Hostname = "OFFICE-PC";
  ASSERT_TRUE(ombrel::simple::SaveSourceRegistry(meta, reg).ok());
  // The path comes from the library, so the damaged file lies where the registry loader looks. It
  // belongs to another source, and its failure must not hide the good entry of dev/1.
  WriteText(fs::path(ombrel::simple::SourceRegistryPath(meta, "dev/9")), "not a registry");
  sources->Add(MakeSource(1, "dev/1"), {repo.path().string()});
  backfillHostnames(ctx, c, "LOCALHOST");
  EXPECT_EQ(sources->Get(1).Hostname, "OFFICE-PC");
  EXPECT_EQ(log.Count(Msg("backfill hostname: source registry load failure")), 1u);
}

}  // namespace
}  // namespace tarnel::app
