// The behaviours of the retention service one by one: locks, deletion lock,
// keep sets, GC directives, manifest removal and the orphan clean-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "ombrel-core/compress/compress.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/manifest_file.h"
#include "pkg/base/json.h"
#include "pkg/infra/retention/testing/fixture.h"

namespace tarnel::retention {
namespace {

namespace fs = std::filesystem;
using base::testing::bg;
using base::testing::CaptureLog;
using testing::Hash;
using testing::kHost;
using testing::kOtherDevice;
using testing::kOwnDevice;
using testing::LocalMicros;
using testing::ReadText;
using testing::RetentionFixture;
using testing::ScopedTZ;
using testing::Snap;
using testing::WriteText;

// Gives only the permission bits. A path that cannot be read gives 0, which matches none of the
// modes expected below.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// --- Operation locks ---

class RetentionLocks : public RetentionFixture {};

TEST_F(RetentionLocks, BackupsAndRetentionShareOneTable) {
  auto svc = Service();
  // The backup service takes its "backup" lock in the same table.
  auto backup = locks->AcquireRepoOpLockWait(bg, "/srv/repo", "backup");
  ASSERT_TRUE(backup.ok());
  // This call does not wait: while the backup holds the repository it fails at once.
  auto apply = svc->AcquireRepoOpLock("/srv/repo", "apply");
  ASSERT_FALSE(apply.ok());
  // The message names the last part of the path and the operation that holds the lock, so "repo"
  // appears twice for /srv/repo.
  EXPECT_EQ(apply.error().message(), "repo repo busy: backup in progress");
  // A refused request must leave no trace in the collection status.
  EXPECT_FALSE(svc->IsGCRunning());
  (*backup)();

  // The release of the backup lock has to make the repository free again in the shared table.
  auto gc = svc->AcquireRepoOpLock("/srv/repo", "gc");
  ASSERT_TRUE(gc.ok());
  EXPECT_TRUE(svc->IsGCRunning());
  svc->updateGCPhase("/srv/repo", "computing_alive");
  EXPECT_EQ(svc->GetLocalGCStatus("/srv/repo").Phase, "computing_alive");
  // The start time comes from the injected clock, which stands still here, so an exact comparison
  // holds.
  EXPECT_EQ(svc->GetLocalGCStatus("/srv/repo").StartedAt, clock->Now().UnixMicro());
  EXPECT_FALSE(locks->AcquireRepoOpLock("/srv/repo", "backup").ok()) << "the backup side sees the collection";
  (*gc)();
  EXPECT_FALSE(svc->IsGCRunning());

  // The same source id has to give the same lock object each time, or two callers would not
  // exclude each other.
  EXPECT_EQ(svc->acquireSourceLock(4), svc->acquireSourceLock(4));
  EXPECT_NE(svc->acquireSourceLock(4), svc->acquireSourceLock(5));
}

TEST(RetentionHelpers, PathKindsNotFoundAnswersAndByteFormat) {
  for (const char* remote : {"cloud://1/a", "s3://b/x", "webdav://h/x", "sftp://h/x", "peer://p1/r1"}) {
    EXPECT_TRUE(repository::IsRemotePath(remote)) << remote;
  }
  for (const char* local : {"/srv/repo", "webdavs://h/x", "Cloud://1/a", "C:/backups"}) {
    EXPECT_FALSE(repository::IsRemotePath(local)) << local;
  }
  // A null error means that nothing failed, so it is not a "not found" answer.
  EXPECT_FALSE(isFolderNotFoundError(nullptr));
  const base::Error missing("list: NoSuchKey: gone"), folder("webdav: folder not found"), other("access denied");
  EXPECT_TRUE(isFolderNotFoundError(&missing));
  EXPECT_TRUE(isFolderNotFoundError(&folder));
  EXPECT_FALSE(isFolderNotFoundError(&other));
  // Units step by 1024 and are chosen before rounding. One byte below 1 MB is therefore still
  // shown in KB, where 1023.999 rounds to "1024.0 KB".
  const std::pair<int64_t, const char*> sizes[] = {{0, "0 B"},
                                                   {1023, "1023 B"},
                                                   {1024, "1.0 KB"},
                                                   {1536, "1.5 KB"},
                                                   {(int64_t{1} << 20) - 1, "1024.0 KB"},
                                                   {int64_t{1} << 20, "1.0 MB"},
                                                   {int64_t{1} << 30, "1.0 GB"},
                                                   {int64_t{5} << 30, "5.0 GB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(formatBytesRetention(n), text) << n;
}

// --- Deletion lock ---

class DeletionLock : public RetentionFixture {};

TEST_F(DeletionLock, UnreadableStoredValueStartsEngaged) {
  // Neither "1" nor "0": a value that cannot be understood has to count as locked.
  ASSERT_TRUE(configRepo->Set(bg, kDeletionLockKey, "yes").ok());
  EXPECT_TRUE(Service()->IsRansomwareLocked());

  auto failing = std::make_shared<services::testing::FakeConfigRepo>();
  // A failed read is treated like an unreadable value. Only a successful read that finds no key
  // means free, as the last check shows.
  failing->failGet.insert(kDeletionLockKey);
  ServiceDeps d = Deps();
  d.configRepo = failing;
  EXPECT_TRUE(RetentionService(bg, d).IsRansomwareLocked());
  failing->failGet.clear();
  EXPECT_FALSE(RetentionService(bg, d).IsRansomwareLocked()) << "a key never set is free";
}

TEST_F(DeletionLock, FailedWritesNeverFreeTheLock) {
  auto store = std::make_shared<services::testing::FakeConfigRepo>();
  ServiceDeps d = Deps();
  d.configRepo = store;
  RetentionService svc(bg, d);
  store->failSet.insert(kDeletionLockKey);
  // Engaging works in memory even if the write fails, and the error tells the caller that it will
  // not outlast the process.
  auto engaged = svc.SetRansomwareLock(bg, true);
  EXPECT_FALSE(engaged.ok()) << "the caller learns that the halt is not kept over a restart";
  EXPECT_TRUE(svc.IsRansomwareLocked()) << "engaging always engages";
  // Releasing goes the other way round: the lock opens only after the store has accepted the
  // change. Otherwise memory and store would disagree.
  EXPECT_FALSE(svc.SetRansomwareLock(bg, false).ok());
  EXPECT_TRUE(svc.IsRansomwareLocked()) << "a release that is not stored keeps the lock";
  store->failSet.clear();
  ASSERT_TRUE(svc.SetRansomwareLock(bg, false).ok());
  EXPECT_FALSE(svc.IsRansomwareLocked());
  // A release is stored as "0" and does not remove the key.
  EXPECT_EQ(store->Plain(kDeletionLockKey), "0");
}

// --- Keep set ---

class KeepSet : public RetentionFixture {
 protected:
  // The base SetUp must run first, as Deps() draws on what it prepares. The source lists the path
  // "/r" because pins are looked up by repository path.
  void SetUp() override {
    RetentionFixture::SetUp();
    source::Source s;
    s.ID = 1;
    s.CloudID = "d1/1";
    mem->Add(s, {"/r"});
    ServiceDeps d = Deps();
    d.sourceRepo = mem;
    svc = std::make_shared<RetentionService>(bg, d);
    clock->Set(base::Time::FromUnixMicro(LocalMicros(2026, 6, 17, 12, 30)));
  }
  void AINote(int64_t t) {
    snapshot::SnapshotNote n;
    n.SourceID = 1;
    n.SnapshotTime = t;
    n.Content = "generated";
    // This value is what makes a note protect its snapshot; loadAINoteTimestamps ignores others.
    n.Source = "ai";
    ASSERT_TRUE(notes->Create(bg, &n).ok());
  }
  // As a member, the zone is in force before SetUp runs, so the clock set there is already 12:30
  // in this zone.
  ScopedTZ tz{"CST-8"};
  std::shared_ptr<source::testing::FakeSourceRepo> mem = std::make_shared<source::testing::FakeSourceRepo>();
  std::shared_ptr<RetentionService> svc;
};

TEST_F(KeepSet, SmartOverridesTellAbsentFromZero) {
  struct Case {
    std::string policy, custom;
    // Optional, so a case can tell a level set to 0 from one that is not set.
    std::optional<int64_t> hourly, daily, yearly;
    int64_t keepAll;
  };
  // In order: plain defaults, a level switched off by 0, a keep-all value of 0 that has no effect,
  // an unreadable override that falls back to the defaults, and an override nested in a custom
  // policy. The last changes yearly to 1 and the window to 3, and leaves 24 hourly and 7 daily.
  const Case cases[] = {
      {"smart", "", 24, 7, 3, 1},
      {"smart", R"({"hourly":0})", 0, 7, 3, 1},
      {"smart", R"({"daily":2,"keep_all_value":0})", 24, 2, 3, 1},
      {"smart", "not json", 24, 7, 3, 1},
      {"custom", R"({"type":"gfs","config":{"yearly":1,"keep_all_value":3}})", 24, 7, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy + " " + c.custom);
    auto p = svc->resolvePolicy(bg, 1, c.policy, c.custom);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->gfsCfg.Hourly, c.hourly);
    EXPECT_EQ(p->gfsCfg.Daily, c.daily);
    EXPECT_EQ(p->gfsCfg.Yearly, c.yearly);
    EXPECT_EQ(p->gfsCfg.KeepAllValue, c.keepAll);
  }
  auto custom = svc->resolvePolicy(bg, 1, "custom", R"({"type":"none","keep_last":2})");
  ASSERT_TRUE(custom.ok());
  EXPECT_EQ(custom->gfsCfg, GFSConfig{}) << "a type other than gfs has no buckets";
  EXPECT_EQ(custom->keepLast, 2);
  // The texts fail in different ways: broken syntax, valid JSON that is no object, a number beyond
  // the range, and a string where a count belongs. All must end in the same error kind and message
  // prefix, so that callers can tell a bad policy from other failures.
  for (const std::string text : {"{", "null", "[]", R"({"keep_last":1e400})", R"({"keep_last":"two"})"}) {
    auto bad = svc->resolvePolicy(bg, 1, "custom", text);
    ASSERT_FALSE(bad.ok()) << text;
    EXPECT_EQ(bad.error().message().rfind("invalid custom retention config: ", 0), 0u) << text;
    EXPECT_TRUE(base::Is(bad.error(), ErrInvalidPolicy)) << text;
  }
}

// Goes through each unit with a value of 2 and puts one snapshot exactly on the expected cutoff
// and one a second before it.
TEST_F(KeepSet, WindowUnitsAndCutoff) {
  const int64_t now = LocalMicros(2026, 6, 17, 12, 30);
  struct Case {
    std::string unit;
    int64_t cutoff;
    std::string label;
  };
  // "minutes" is not a known unit and is counted and labelled as hours. Two weeks back from 17
  // June is 3 June, and two months back is 17 April, each at 12:30.
  const Case cases[] = {
      {"hours", now - 2 * 3'600'000'000LL, "2h"},          {"minutes", now - 2 * 3'600'000'000LL, "2h"},
      {"days", LocalMicros(2026, 6, 15, 12, 30), "2d"},    {"weeks", LocalMicros(2026, 6, 3, 12, 30), "2w"},
      {"months", LocalMicros(2026, 4, 17, 12, 30), "2mo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    GFSConfig cfg;
    cfg.KeepAllValue = 2;
    cfg.KeepAllUnit = c.unit;
    // The level counts are left unset, so no bucket can keep the second snapshot and the window
    // alone decides.
    auto d = RetentionService::applyGFSWithNow({Snap(1, c.cutoff), Snap(2, c.cutoff - 1'000'000)},
                                               base::Time::FromUnixMicro(now), {}, cfg);
    EXPECT_EQ(d.keep.count(1), 1u) << "a snapshot exactly at the cutoff is inside";
    EXPECT_EQ(d.keep.count(2), 0u);
    EXPECT_EQ(d.reasons[1].rfind("keep_all(" + c.label + ")[", 0), 0u) << d.reasons[1];
  }
}

TEST_F(KeepSet, AINotedSnapshotsGiveWayAndStay) {
  // 10:10 and 10:05 fall in the same hour and compete for one bucket, while 9:00 falls in another.
  // All three are older than the default one-hour window, which ends at 11:30.
  const int64_t noted = LocalMicros(2026, 6, 17, 10, 10), plain = LocalMicros(2026, 6, 17, 10, 5),
                older = LocalMicros(2026, 6, 17, 9, 0);
  AINote(noted);
  // The other levels need an explicit 0: an absent level would take its count from the smart
  // defaults and keep the 9:00 snapshot too.
  const std::string hourlyOnly = R"({"type":"gfs","config":{"hourly":1,"daily":0,"weekly":0,"monthly":0,"yearly":0}})";
  auto r = svc->planRetention(bg, 1, "custom", hourlyOnly, {Snap(3, noted), Snap(2, plain), Snap(1, older)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->decision.reasons.at(2), "hourly[2026-06-17 10:05:00]") << "the unnoted one takes the bucket";
  // The noted snapshot stays without being in the keep set. It also has the highest id, but gets
  // no latest_completed reason, because its note already protects it.
  EXPECT_EQ(r->decision.keep.count(3), 0u);
  EXPECT_EQ(r->plan.toDelete, std::vector<int64_t>{older}) << "the noted one is never deleted";
}

TEST_F(KeepSet, KeepLastAndMinimumCount) {
  std::vector<snapshot::Snapshot> snaps;
  // Ids 6 down to 1 fall on 10 June down to 5 June, so the newest has the highest id.
  for (int i = 0; i < 6; ++i) snaps.push_back(Snap(6 - i, LocalMicros(2026, 6, 10 - i, 8, 0)));
  AINote(snaps[0].Timestamp);
  AINote(snaps[1].Timestamp);
  // The two newest are noted and use up no slot, so the three slots go to 4, 3 and 2. Snapshot 1
  // is the only one with neither a slot nor a note.
  auto r = svc->planRetention(bg, 1, "custom", R"({"keep_last":3})", snaps);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->decision.reasons.at(4), "keep_last(3)[2026-06-08 08:00:00]");
  EXPECT_EQ(r->decision.keep, (std::unordered_set<int64_t>{4, 3, 2}));
  EXPECT_EQ(r->plan.toDelete, std::vector<int64_t>{snaps[5].Timestamp});

  auto all = svc->planRetention(bg, 1, "custom", R"({"min_count":10})", snaps);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->plan.toDelete.empty()) << "a minimum above the count keeps everything";
}

TEST_F(KeepSet, TagFilters) {
  std::vector<snapshot::Snapshot> snaps = {Snap(3, LocalMicros(2026, 6, 9, 8, 0)),
                                           Snap(2, LocalMicros(2026, 6, 8, 8, 0)),
                                           Snap(1, LocalMicros(2026, 6, 7, 8, 0))};
  // No snapshot carries the tag, so the filter leaves nothing to judge and nothing that may be
  // deleted.
  auto inc = svc->planRetention(bg, 1, "custom", R"({"include_tags":["weekly"]})", snaps);
  ASSERT_TRUE(inc.ok());
  EXPECT_TRUE(inc->plan.toDelete.empty()) << "untagged snapshots are outside the filter";

  CaptureLog log;
  // With no tags in the whole list the exclusion cannot tell what to spare, so the plan is emptied
  // and the reason logged once.
  auto exc = svc->planRetention(bg, 1, "custom", R"({"exclude_tags":["keep"]})", snaps);
  ASSERT_TRUE(exc.ok());
  EXPECT_TRUE(exc->plan.toDelete.empty());
  EXPECT_EQ(log.Count("retention: exclude_tags set but snapshots carry no tags, nothing deleted"), 1u);

  // Now 3 and 2 pass the filter. The minimum of 1 keeps 3, so 2 is deleted, and 1 is spared as it
  // is outside the filter.
  snaps[2].Tags = {"keep"};  // once snapshots carry tags, the filter works
  auto tagged = svc->planRetention(bg, 1, "custom", R"({"exclude_tags":["keep"]})", snaps);
  ASSERT_TRUE(tagged.ok());
  EXPECT_EQ(tagged->plan.toDelete, std::vector<int64_t>{snaps[1].Timestamp});
}

TEST_F(KeepSet, PinsProtectAndListingFailuresStopThePlan) {
  std::vector<snapshot::Snapshot> snaps = {Snap(2, LocalMicros(2026, 6, 9, 8, 0)),
                                           Snap(1, LocalMicros(2026, 6, 8, 8, 0))};
  snapshot::Pin pin;
  pin.SourceID = 1;
  // The same path that SetUp gave to the source; a pin under another path would not be found.
  pin.RepoPath = "/r";
  pin.SnapshotTime = snaps[1].Timestamp;
  ASSERT_TRUE(pins->Create(bg, pin).ok());
  // The empty policy keeps only the newest snapshot, so it is the pin alone that saves the older
  // one.
  auto pinned = svc->planRetention(bg, 1, "custom", "{}", snaps);
  ASSERT_TRUE(pinned.ok());
  EXPECT_TRUE(pinned->plan.toDelete.empty());

  // Without its table the listing fails. The plan must fail with it and not go on as if there were
  // no pins.
  ASSERT_TRUE(tdb.db->Exec(bg, "DROP TABLE pins").ok());
  auto noPins = svc->planRetention(bg, 1, "custom", "{}", snaps);
  ASSERT_FALSE(noPins.ok());
  EXPECT_EQ(noPins.error().message().rfind("list pins for repo /r: ", 0), 0u) << noPins.error().message();

  // The pins table is still missing, yet the error names the notes, because planRetention loads
  // the notes before it lists the pins.
  ASSERT_TRUE(tdb.db->Exec(bg, "DROP TABLE snapshot_notes").ok());
  auto noNotes = svc->planRetention(bg, 1, "custom", "{}", snaps);
  ASSERT_FALSE(noNotes.ok());
  EXPECT_EQ(noNotes.error().message().rfind("load ai note timestamps: ", 0), 0u) << noNotes.error().message();
}

// --- GC directives ---

class GCDirectives : public RetentionFixture {
 protected:
  static gcDirectiveEntry Entry(int64_t t, std::vector<std::string> hashes, std::map<std::string, int64_t> sizes = {}) {
    return gcDirectiveEntry{t, "d1", std::move(hashes), std::move(sizes)};
  }
};

TEST_F(GCDirectives, CreatesAPrivateFileAndAppendsInOrder) {
  auto svc = Service();
  svc->appendGCDirective("4", Entry(7, {Hash('a')}));
  const std::string path = svc->gcDirectivesPath("4");
  EXPECT_EQ(path, dataDir + "/gc-directives/4.json");
  // The exact text matters: an entry without sizes has no sizes key at all.
  EXPECT_EQ(ReadText(path),
            R"({"version":1,"cloud_id":"4","entries":[{"snapshot_time":7,"device_id":"d1","hashes":[")" + Hash('a') +
                R"("]}]})");
  // The file and its folder are open to their owner only.
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dataDir + "/gc-directives"), 0700u);

  // Hash a is already in the first entry and comes again. Entries are appended as they are and not
  // merged.
  svc->appendGCDirectives("4", {Entry(8, {Hash('a')}, {{Hash('a'), 3}}), Entry(9, {Hash('b'), Hash('b')})});
  auto d = svc->loadLocalGCDirectives("4");
  ASSERT_TRUE(d.ok() && d->has_value());
  ASSERT_EQ((*d)->Entries.size(), 3u);
  EXPECT_EQ((*d)->Entries[1].Sizes.at(Hash('a')), 3);
  EXPECT_EQ((*d)->Entries[2].SnapshotTime, 9);
  // The four are one hash in each of the first two entries and the repeated hash twice in the
  // third.
  EXPECT_EQ(svc->GetGCDirectivesStatus(4).TotalHashes, 4) << "repeats count";
  EXPECT_TRUE(svc->HasGCDirectives(4));
}

TEST_F(GCDirectives, DamagedFilesAreNeverOverwritten) {
  auto svc = Service();
  struct Case {
    std::string text;
    bool loads;
  };
  // The first two cannot be loaded: broken syntax, and entries of the wrong type. The last two
  // load, one of them with another version and an unknown key.
  const Case cases[] = {{"{not json", false},
                        {R"({"version":1,"cloud_id":"4","entries":"x"})", false},
                        {R"({"version":1,"cloud_id":"4","entries":[]})", true},
                        {R"({"version":2,"cloud_id":"4","extra":1,"entries":[]})", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(svc->gcDirectivesPath("4"), c.text);
    // A file that cannot be read and one without entries both count as having no directives, and
    // the status shows zeros instead of an error.
    EXPECT_FALSE(svc->HasGCDirectives(4));
    EXPECT_EQ(base::JsonEncode(ToJson(svc->GetGCDirectivesStatus(4))),
              R"({"cloud_id":"4","entry_count":0,"total_hashes":0})");
    CaptureLog log;
    svc->appendGCDirective("4", Entry(1, {Hash('c')}));
    if (c.loads) {
      EXPECT_TRUE(svc->HasGCDirectives(4));
      // Position 11 of the text holds the version digit, right after {"version": in both cases
      // that load. The key must come first after the opening brace, with that same digit.
      EXPECT_EQ(ReadText(svc->gcDirectivesPath("4")).find(R"("version":)" + c.text.substr(11, 1)), 1u)
          << "an existing file keeps its version";
    } else {
      // An append to a damaged file gives up: writing a fresh file would lose whatever entries the
      // old text still held.
      EXPECT_EQ(ReadText(svc->gcDirectivesPath("4")), c.text);
      EXPECT_EQ(log.Count("gc-directives: failed to load existing directives, aborting append to prevent data loss"),
                1u);
    }
  }
}

TEST_F(GCDirectives, StatusFigures) {
  auto svc = Service();
  // The middle entry has time 0, which counts as no time. The oldest is therefore 3 and not 0,
  // while its two hashes still count toward the total of 4.
  svc->appendGCDirectives("5", {Entry(3, {Hash('a')}), Entry(0, {Hash('b'), Hash('c')}), Entry(5, {Hash('d')})});
  EXPECT_EQ(base::JsonEncode(ToJson(svc->GetGCDirectivesStatus(5))),
            R"({"cloud_id":"5","entry_count":3,"total_hashes":4,"oldest_snapshot":3,"newest_snapshot":5})");
  // When no entry has a time, the oldest and newest fields are left out of the JSON.
  svc->appendGCDirective("6", gcDirectiveEntry{0, "source-delete", {Hash('a')}, {}});
  EXPECT_EQ(base::JsonEncode(ToJson(svc->GetGCDirectivesStatus(6))),
            R"({"cloud_id":"6","entry_count":1,"total_hashes":1})");
}

TEST_F(GCDirectives, ClearingRemovesOnlyTheLoadedEntries) {
  auto svc = Service();
  svc->appendGCDirectives("4", {Entry(1, {Hash('a')}), Entry(2, {Hash('b')})});
  auto loaded = svc->loadLocalGCDirectives("4");
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  svc->appendGCDirective("4", Entry(3, {Hash('c')}));  // arrives while a collection runs
  // Only the entries handed in are taken out. Removing the whole file here would lose the entry
  // that was appended after the load.
  svc->clearLocalGCDirectives("4", (*loaded)->Entries);
  auto rest = svc->loadLocalGCDirectives("4");
  ASSERT_TRUE(rest.ok() && rest->has_value());
  ASSERT_EQ((*rest)->Entries.size(), 1u);
  EXPECT_EQ((*rest)->Entries[0].SnapshotTime, 3);
  svc->clearLocalGCDirectives("4", (*rest)->Entries);
  EXPECT_FALSE(fs::exists(svc->gcDirectivesPath("4"))) << "the file goes with its last entry";
  // Clearing again after the file is gone must neither fail nor create it anew.
  svc->clearLocalGCDirectives("4", (*rest)->Entries);  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(svc->gcDirectivesPath("4")));
}

TEST_F(GCDirectives, WithoutADataDirectoryNothingIsWritten) {
  ServiceDeps d = Deps();
  // An empty data directory turns directives off: the path is empty, an append does nothing and no
  // folder appears.
  d.dataDir.clear();
  RetentionService svc(bg, d);
  EXPECT_EQ(svc.gcDirectivesPath("4"), "");
  svc.appendGCDirective("4", Entry(1, {Hash('a')}));
  EXPECT_FALSE(svc.HasGCDirectives(4));
  EXPECT_FALSE(fs::exists(dataDir + "/gc-directives"));
}

// --- Manifest removal ---

class ManifestRemoval : public RetentionFixture {};

TEST_F(ManifestRemoval, LocalManifestFoundByInstantInAnyZone) {
  // One zone on UTC, one ahead of it and one behind it with summer time. The manifest must be
  // found by its instant, whatever local date that instant has.
  for (const char* zone : {"UTC0", "CST-8", "EST5EDT"}) {
    SCOPED_TRACE(zone);
    ScopedTZ tz(zone);
    // to_string turns the first letter of the zone into its character code, such as 85 for U. Each
    // zone thus gets a repository and source of its own.
    const std::string repo = (tdb.dir.path() / ("repo-" + std::to_string(zone[0]))).string();
    const std::string meta = ombrel::simple::MetaDir(repo);
    const int64_t id = AddSource("d1/" + std::to_string(zone[0]));
    const std::string cloudID = "d1/" + std::to_string(zone[0]);
    const std::string path = SaveManifest(meta, cloudID, "d1", 1'700'000'000);
    // The last microsecond of the second still belongs to the manifest stamped with that second;
    // rounding up would miss it.
    ASSERT_TRUE(Service()->removeManifestFile(bg, repo, id, 1'700'000'000'999'999).ok());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(meta + "/trash/" + cloudID + "/" + fs::path(path).filename().string()));
  }
}

TEST_F(ManifestRemoval, LocalMissingOrUnreadableManifestsAreLeft) {
  const std::string repo = (tdb.dir.path() / "repo").string();
  const std::string meta = ombrel::simple::MetaDir(repo);
  const int64_t id = AddSource("d1/1");
  auto svc = Service();
  // A missing folder means that there is nothing to remove, which counts as success.
  EXPECT_TRUE(svc->removeManifestFile(bg, repo, id, 1'700'000'000'000'000).ok()) << "no folder at all";

  // The name is well formed and carries the wanted second, so the file is found and only its
  // content is unreadable.
  const std::string damaged = ombrel::simple::ManifestDirIn(meta, "d1/1") + "/1700000000_d1.json.zst";
  WriteText(damaged, "QZR1 damaged");
  const std::string other = SaveManifest(meta, "d1/1", "d1", 1'700'000'500);
  CaptureLog log;
  EXPECT_TRUE(svc->removeManifestFile(bg, repo, id, 1'700'000'000'000'000).ok());
  EXPECT_TRUE(fs::exists(damaged));
  EXPECT_EQ(log.Count("manifest unreadable, left in place"), 1u);
  // No manifest has this second, and the one 499 seconds later must not be taken in its place.
  EXPECT_TRUE(svc->removeManifestFile(bg, repo, id, 1'700'000'001'000'000).ok()) << "never written";
  EXPECT_TRUE(fs::exists(other));
  // No trash folder either: none of the three calls moved anything.
  EXPECT_FALSE(fs::exists(meta + "/trash"));
}

TEST_F(ManifestRemoval, InvalidCloudIDTouchesNothing) {
  auto mem = std::make_shared<source::testing::FakeSourceRepo>();
  source::Source s;
  s.ID = 1;
  // An id that would lead out of the manifest folder if it were joined to a path. It has to be
  // refused before any path is built from it.
  s.CloudID = "../../etc";
  mem->Add(s);
  ServiceDeps d = Deps();
  d.sourceRepo = mem;
  RetentionService svc(bg, d);
  const std::string repo = (tdb.dir.path() / "repo").string();
  const std::string cloudRepo = AddBackend("b1", "r");
  // The check must hold for a local and for a cloud repository alike.
  for (const std::string& path : {repo, cloudRepo}) {
    SCOPED_TRACE(path);
    auto st = svc.removeManifestFile(bg, path, 1, 1'700'000'000'000'000);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind(R"(invalid cloud id "../../etc": )", 0), 0u) << st.error().message();
  }
  EXPECT_FALSE(fs::exists(repo));
  // The backend was not even asked for a listing, so the id is checked before the first request.
  EXPECT_EQ(factory->BackendFor("b1", "r")->Calls("list"), 0);
}

TEST_F(ManifestRemoval, PeerAndOlderPathForms) {
  auto svc = Service();
  // A manifest on a peer is not removed from this side, and the call reports success without doing
  // anything.
  EXPECT_TRUE(svc->removeManifestFile(bg, "peer://p1/r1", 1, 1).ok());
  auto old = svc->removeManifestFile(bg, "s3://bucket/x", 1, 1);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(), "create cloud backend for manifest delete: invalid cloud path: s3://bucket/x");
  EXPECT_TRUE(repository::IsRemotePath("sftp://h/x") && !repository::IsRemotePath("webdavs://h/x"));
}

// One cloud case: what the backend holds and fails, and what must follow.
struct CloudCase {
  std::string name;
  // Runs after the intact manifest and alive index are in place, so a case states only what
  // differs from a healthy backend.
  std::function<void(cloud::testing::FakeBackend&, const std::string& manifest, const std::string& alive)> setup;
  bool ok;
  bool manifestGone;
  bool trashCopy;
  bool aliveGone;
  int entries;
  // The manifest supplies the device when it can be read; an entry made from the alive index has
  // "unknown".
  std::string entryDevice;
  size_t entryHashes;
  // Sizes are known only from the manifest, so an entry made from the alive index has none.
  bool entrySizes;
};

TEST_F(ManifestRemoval, CloudOutcomes) {
  const std::string dir = ".tarnel-backup/manifests/d1/3/";
  const std::string key = dir + "1700000000_d1.json.zst", alive = dir + "1700000000_d1.alive.json.zst";
  auto zstd = ombrel::compress::NewZstdCompressorWithLimit(3, 0, nullptr);
  // Three hashes that differ from those in the manifest, stored plain by default and compressed in
  // the first case.
  const std::string aliveJSON =
      R"({"version":1,"hashes":[")" + Hash('1') + R"(",")" + Hash('2') + R"(",")" + Hash('3') + R"("]})";
  const auto compressed = *zstd->Compress(base::AsBytes(aliveJSON));
  // The cases show the order of a removal: record the blobs, copy to the trash, then delete.
  // Without a readable blob list nothing is recorded or deleted. A failed trash copy does not stop
  // the delete, and a failed delete leaves the entry and the copy already made. Only the failed
  // delete is reported as an error.
  const std::vector<CloudCase> cases = {
      {"alive index fallback",
       [&](auto& b, auto& m, auto& a) {
         b.Fail("get", m, "connection reset");
         b.SetObject(a, base::AsString(compressed));
       },
       true, true, false, false, 1, "unknown", 3, false},
      {"alive index unparsable",
       [&](auto& b, auto& m, auto& a) {
         b.Fail("get", m, "connection reset");
         b.SetObject(a, "garbage");
       },
       true, false, false, false, 0, "", 0, false},
      {"manifest unparsable", [&](auto& b, auto& m, auto&) { b.SetObject(m, "not a manifest at all"); }, true, false,
       false, false, 0, "", 0, false},
      {"trash copy fails",
       [&](auto& b, auto&, auto&) { b.Fail("put", ".tarnel-backup/trash/d1/3/1700000000_d1.json.zst", "quota"); }, true,
       true, false, true, 1, "d1", 3, true},
      {"delete fails", [&](auto& b, auto& m, auto&) { b.Fail("delete", m, "access denied"); }, false, false, true,
       false, 1, "d1", 3, true},
  };
  const int64_t id = AddSource("d1/3");
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    int64_t backendID = 0;
    // Each case has a backend and folder of its own, since directives are filed by backend and
    // would otherwise pile up from case to case.
    const std::string folder = "case" + std::to_string(i);
    const std::string repo = AddBackend("b" + std::to_string(i), folder, &backendID);
    auto backend = factory->BackendFor("b" + std::to_string(i), folder);
    const std::string local = SaveManifest((tdb.dir.path() / ("m" + std::to_string(i))).string() + "/.tarnel-backup",
                                           "d1/3", "d1", 1'700'000'000);
    backend->SetObject(key, ReadText(local));
    backend->SetObject(alive, aliveJSON);
    // Must come after the two healthy objects are stored, or they would overwrite what the case
    // sets up.
    c.setup(*backend, key, alive);
    auto st = Service()->removeManifestFile(bg, repo, id, 1'700'000'000'000'000);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message());
    EXPECT_EQ(!backend->Object(key), c.manifestGone);
    EXPECT_EQ(backend->Object(".tarnel-backup/trash/d1/3/1700000000_d1.json.zst").has_value(), c.trashCopy);
    EXPECT_EQ(!backend->Object(alive), c.aliveGone);
    auto d = Service()->loadLocalGCDirectives(std::to_string(backendID));
    // A backend without a directive file loads without an error and without a value, which counts
    // as zero entries.
    ASSERT_TRUE(d.ok());
    const size_t n = d->has_value() ? (*d)->Entries.size() : 0;
    ASSERT_EQ(n, static_cast<size_t>(c.entries));
    if (n == 1) {
      EXPECT_EQ((*d)->Entries[0].DeviceID, c.entryDevice);
      EXPECT_EQ((*d)->Entries[0].Hashes.size(), c.entryHashes);
      EXPECT_EQ(!(*d)->Entries[0].Sizes.empty(), c.entrySizes);
    }
  }
}

TEST_F(ManifestRemoval, EmptyCloudManifestIsTrashedWithoutAnEntry) {
  int64_t backendID = 0;
  const std::string repo = AddBackend("b1", "r", &backendID);
  auto backend = factory->BackendFor("b1", "r");
  base::FakeClock at(base::Time::FromUnix(1'700'000'000, 0));
  // A manifest without any files: it can be read, but it names no blobs.
  auto m = ombrel::simple::NewManifest(3, "d1/3", "docs", "/d", "d1", at);
  const std::string key = ".tarnel-backup/manifests/d1/3/1700000000_d1.json.zst";
  backend->SetObject(key, ombrel::simple::MarshalManifest(*m));
  const int64_t id = AddSource("d1/3");
  ASSERT_TRUE(Service()->removeManifestFile(bg, repo, id, 1'700'000'000'000'000).ok());
  EXPECT_FALSE(backend->Object(key));
  EXPECT_TRUE(backend->Object(".tarnel-backup/trash/d1/3/1700000000_d1.json.zst"));
  // An entry without hashes would give a collection nothing to do, so none is written, although
  // the manifest itself goes to the trash.
  EXPECT_FALSE(Service()->HasGCDirectives(backendID));
}

TEST_F(ManifestRemoval, BatchRecordsEveryEntryBeforeAnyDelete) {
  int64_t backendID = 0;
  const std::string repo = AddBackend("b1", "r", &backendID);
  auto backend = factory->BackendFor("b1", "r");
  const int64_t id = AddSource("d1/3");
  std::vector<cloudRemovalTarget> targets;
  for (int i = 0; i < 3; ++i) {
    // The start letter moves on by three for each manifest, a, d and g, so that they do not share
    // the same hashes.
    const std::string local = SaveManifest((tdb.dir.path() / ("m" + std::to_string(i))).string() + "/.tarnel-backup",
                                           "d1/3", "d1", 1'700'000'000 + i, static_cast<char>('a' + 3 * i));
    backend->SetObject(".tarnel-backup/manifests/d1/3/" + fs::path(local).filename().string(), ReadText(local));
    targets.push_back({id, (1'700'000'000 + i) * 1'000'000LL});
  }
  // Only the first delete fails; the other two targets must still be handled.
  backend->Fail("delete", ".tarnel-backup/manifests/d1/3/1700000000_d1.json.zst", "access denied");
  auto results = Service()->removeCloudManifests(bg, repo, targets);
  ASSERT_EQ(results.size(), 3u);
  // The results come in the order of the targets, so the failure belongs to the first one.
  EXPECT_FALSE(results[0].ok());
  EXPECT_TRUE(results[1].ok() && results[2].ok());
  auto d = Service()->loadLocalGCDirectives(std::to_string(backendID));
  ASSERT_TRUE(d.ok() && d->has_value());
  // The failed target has its entry too, which shows that an entry does not depend on the outcome
  // of the delete.
  ASSERT_EQ((*d)->Entries.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*d)->Entries[i].SnapshotTime, (1'700'000'000 + i) * 1'000'000LL);
  EXPECT_TRUE(backend->Object(".tarnel-backup/manifests/d1/3/1700000000_d1.json.zst")) << "its delete failed";
  EXPECT_FALSE(backend->Object(".tarnel-backup/manifests/d1/3/1700000002_d1.json.zst"));
}

TEST_F(ManifestRemoval, RepositoriesOfOneBackendShareItsDirective) {
  int64_t backendID = 0;
  const std::string repoA = AddBackend("b1", "a", &backendID);
  // Only the folder differs from repoA; the backend id in the path is the same.
  const std::string repoB = repository::FormatCloudPath(backendID, "b");
  const int64_t id = AddSource("d1/3");
  const std::string local =
      SaveManifest((tdb.dir.path() / "m").string() + "/.tarnel-backup", "d1/3", "d1", 1'700'000'000);
  for (const char* folder : {"a", "b"}) {
    factory->BackendFor("b1", folder)
        ->SetObject(".tarnel-backup/manifests/d1/3/1700000000_d1.json.zst", ReadText(local));
  }
  auto svc = Service();
  ASSERT_TRUE(svc->removeManifestFile(bg, repoA, id, 1'700'000'000'000'000).ok());
  ASSERT_TRUE(svc->removeManifestFile(bg, repoB, id, 1'700'000'000'000'000).ok());
  // The same snapshot removed from two folders gives two entries in one file, as both are counted
  // under the backend's id.
  EXPECT_EQ(svc->GetGCDirectivesStatus(backendID).EntryCount, 2);
  const auto opened = factory->opened();
  ASSERT_FALSE(opened.empty());
  // The cache folder is named after the backend's id as well, not after the repository folder.
  EXPECT_EQ(opened.back().cacheDir, dataDir + "/cache/qz/cloud_" + std::to_string(backendID));
}

// --- Orphan clean-up ---

class OrphanCleanup : public RetentionFixture {
 protected:
  void SetUp() override {
    RetentionFixture::SetUp();
    repo = (tdb.dir.path() / "repo").string();
    meta = ombrel::simple::MetaDir(repo);
  }
  // A folder of a removed source whose registry names `host`.
  std::string Orphan(const std::string& device, const std::string& src, const std::string& host) {
    const std::string id = device + "/" + src;
    const std::string file = SaveManifest(meta, id, device, 1'700'000'000);
    SaveRegistry(meta, id, host);
    return file;
  }
  std::string repo, meta;
};

TEST_F(OrphanCleanup, OwnGoesAtOnceOthersWaitTheirGracePeriod) {
  struct Case {
    std::string name;
    std::string device, host;
    bool force;
    base::Duration age;
    base::Duration foreignRetention;
    bool trashed;
  };
  using std::chrono::hours;
  // Only a folder with both this device id and this host name goes at once. If either differs it
  // counts as foreign and waits, even under Force. With the default settings 91 days is long
  // enough and 89 is not, and a shorter retention moves that limit.
  const Case cases[] = {
      {"own, young", kOwnDevice, kHost, false, hours(1), {}, true},
      {"same host, other device, young, force", kOtherDevice, kHost, true, hours(1), {}, false},
      {"own device, other host", kOwnDevice, "host-b", true, hours(1), {}, false},
      {"foreign, young, force", kOtherDevice, "host-b", true, hours(1), {}, false},
      {"foreign, 91 days", kOtherDevice, "host-b", false, hours(24 * 91), {}, true},
      {"foreign, 2 h over a 1 h retention", kOtherDevice, "host-b", false, hours(2), hours(1), true},
      {"foreign, 89 days, safety none", kOtherDevice, "host-b", true, hours(24 * 89), {}, false},
  };
  AddSource(std::string(kOwnDevice) + "/1", {repo});
  // One folder with a living source has to exist, or each case would run into the guard against a
  // repository where every folder is an orphan.
  SaveManifest(meta, std::string(kOwnDevice) + "/1", kOwnDevice, 1'700'000'000);
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source number for each case, so that a folder left by one case is not mistaken for
    // that of the next.
    const std::string file = Orphan(c.device, std::to_string(n++), c.host);
    // The age is counted from the real time at which the files were just written, so the clock is
    // moved forward from there.
    clock->Set(base::Now().Add(c.age));
    SafetyParams p = DefaultSafetyParams();
    p.Force = c.force;
    if (c.name.find("safety none") != std::string::npos) {
      p.SafetyNone = true;
      p.ApplySafetyNone();
    }
    // An empty duration in a case means that the retention from the safety settings stays.
    if (c.foreignRetention != base::Duration{}) p.ForeignTrashRetention = c.foreignRetention;
    Service()->cleanOrphanManifests(bg, repo, p);
    EXPECT_EQ(!fs::exists(file), c.trashed);
  }
}

TEST_F(OrphanCleanup, AllOrphanRepositories) {
  const std::string file = Orphan(kOwnDevice, "5", kHost);
  // This source names the repository but has no manifests in it, so the only folder present is an
  // orphan.
  const int64_t other = AddSource(std::string(kOwnDevice) + "/1", {repo});
  CaptureLog log;
  Service()->cleanOrphanManifests(bg, repo, DefaultSafetyParams());
  // When every folder looks orphaned while a source still uses the repository, the source list is
  // more likely wrong than the folders, so nothing is moved.
  EXPECT_TRUE(fs::exists(file)) << "a source names this repository: nothing moves";
  EXPECT_EQ(log.Count("cleanOrphanManifests: ALL source directories are orphan"), 1u);

  // Now no source uses the repository. The same picture is then plausible, and the orphan is moved
  // with a note in the log.
  ASSERT_TRUE(sources->SetRepoPaths(bg, other, {"/elsewhere"}).ok());
  Service()->cleanOrphanManifests(bg, repo, DefaultSafetyParams());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(log.Count("all source dirs are orphan but repo has no active sources"), 1u);
}

TEST_F(OrphanCleanup, NothingMovesWithoutSourcesOrPeerRepositoryList) {
  const std::string file = Orphan(kOwnDevice, "5", kHost);
  // An empty source table would make every folder an orphan, so the clean-up does not start.
  Service()->cleanOrphanManifests(bg, repo, DefaultSafetyParams());
  EXPECT_TRUE(fs::exists(file)) << "no sources at all";

  AddSource(std::string(kOwnDevice) + "/1", {"/elsewhere"});
  // This folder has a living source, so from here on the guards against an empty source table and
  // an all-orphan repository no longer apply.
  SaveManifest(meta, std::string(kOwnDevice) + "/1", kOwnDevice, 1'700'000'000);
  peer::ReceiveRepo rr;
  // The stored path uses backslashes throughout, so it matches only if separators are made equal
  // before the comparison.
  rr.Path = "\\" + repo.substr(1);  // the same folder written with a backslash
  for (auto& ch : rr.Path) {
    if (ch == '/') ch = '\\';
  }
  ASSERT_TRUE(receive->Create(bg, &rr).ok());
  Service()->cleanOrphanManifests(bg, repo, DefaultSafetyParams());
  EXPECT_TRUE(fs::exists(file)) << "a receive repository";

  // With the table gone it cannot be known whether this is a receive repository, so the folder has
  // to stay.
  ASSERT_TRUE(tdb.db->Exec(bg, "DROP TABLE peer_receive_repos").ok());
  Service()->cleanOrphanManifests(bg, repo, DefaultSafetyParams());
  EXPECT_TRUE(fs::exists(file)) << "receive repositories cannot be listed";
}

}  // namespace
}  // namespace tarnel::retention
