/*
 * Drives the oversight service through a fixture whose clock, backup phases, repository locks and
 * key store the tests set by hand, so that scores, alert ids and timestamps can be compared
 * exactly. A GC health request answers at once and leaves a missing verification to run in the
 * background; tests therefore ask first, wait for the result, and then read the health or start a
 * repair, which works from that same cached result. Moving the clock ages that cache and the one
 * behind CheckAll. Failed reads are provoked by renaming tables or replacing folders, and must
 * show up as unchecked and not as healthy.
 */
#include "pkg/infra/services/oversight/oversight_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/json.h"
#include "pkg/infra/services/oversight/testing/oversight_fixture.h"
#include "pkg/infra/services/verification/verification_service.h"

namespace tarnel::services {
namespace {

using base::testing::bg;
using base::testing::CaptureLog;
using base::testing::WaitUntil;
using testing::OversightFixture;
namespace fs = std::filesystem;

// An hour in microseconds, the unit of UnixMicro and of the times written to the sources table.
// The health records give overdue time in milliseconds, where the same hour is 3'600'000.
constexpr int64_t kHour = 3600LL * 1'000'000;

// The verifications of that repository the retention service began.
size_t Started(CaptureLog& log, const std::string& repo) {
  // A line counts when it holds both the message and the path. The path is matched as a substring,
  // so a test should not use one repository path that begins with another's, or the longer one's
  // lines count for both.
  size_t n = 0;
  for (const auto& l : log.Lines()) {
    n += l.find("VerifyRepo: starting") != std::string::npos && l.find(repo) != std::string::npos;
  }
  return n;
}

// Keeps the order of the alerts, so a comparison with the result checks the order in which they
// were raised as well as which ones there are.
std::vector<std::string> Titles(const std::vector<oversight::Alert>& alerts) {
  std::vector<std::string> out;
  for (const auto& a : alerts) out.push_back(a.Title);
  return out;
}

TEST(OversightPathTest, RemotePathsAreTheSchemesAndAnyOtherURL) {
  for (const char* p : {"cloud://1/x", "s3://b/x", "webdav://h/x", "webdavs://h/x", "sftp://h/x", "peer://p/r"}) {
    EXPECT_TRUE(isCloudPath(p)) << p;
  }
  // The second path holds a colon and a slash and the third the word cloud, so neither of these
  // alone may turn a local path into a remote one.
  for (const char* p : {"/srv/repo", "/srv/Cloud:/x", "relative/cloud"}) EXPECT_FALSE(isCloudPath(p)) << p;
}

// --- Backup health ---

class OversightBackupHealthTest : public OversightFixture {};

// Each row gives one source a single finding, so the distance of its score from 100 is the price
// of that finding: 30 for overdue, 20 for two failures and 40 for three, 20 for a file drop, 15
// for missing manifests. Healthy does not follow from the score alone: an overdue source at 70 is
// unhealthy while a source with missing manifests at 85 is healthy.
TEST_F(OversightBackupHealthTest, ScoresOneRecordPerFinding) {
  const int64_t now = clock->Now().UnixMicro();
  struct Case {
    const char* name;
    // Run inside the loop and not while the table is built, so the sources come into being in row
    // order and row 1 gets source id 1. The alert checks after the loop depend on that numbering.
    std::function<int64_t()> make;
    int64_t overdueMs, failures, score;
    bool healthy, anomaly;
    std::string detail;
    int64_t missingManifests = 0;
  };
  // The overdue time is what exceeds an allowance longer than the schedule itself. An hourly
  // source 4 h back is 1 h over, so 3 h were allowed; a daily one 40 h back is 4 h over, so 36 h
  // were allowed.
  const std::vector<Case> cases = {
      {"hourly 4 h back",
       [&] {
         auto id = AddSource("hourly", {}, "hourly");
         SetLastBackup(id, now - 4 * kHour);
         return id;
       },
       3'600'000, 0, 70, false, false, ""},
      {"never backed up, created 40 h back",
       [&] {
         auto id = AddSource("never", {}, "daily");
         // With no last backup set, the overdue time is counted from the creation of the source,
         // which is moved back here because AddSource has no argument for it.
         EXPECT_TRUE(tdb.db->Exec(bg, "UPDATE sources SET created_at = ? WHERE id = ?", {now - 40 * kHour, id}).ok());
         return id;
       },
       4 * 3'600'000, 0, 70, false, false, ""},
      {"two failures",
       [&] {
         auto id = AddSource("two", {}, "daily");
         SetLastBackup(id, now);
         // Sessions are listed newest first. The streak is counted from the newest and ends at the
         // first that did not fail, so this list gives 2.
         AddSessions(id, {"failed", "failed", "completed"});
         return id;
       },
       0, 2, 80, true, false, ""},
      {"three failures",
       [&] {
         auto id = AddSource("three", {}, "daily");
         SetLastBackup(id, now);
         AddSessions(id, {"failed", "failed", "failed", "completed"});
         return id;
       },
       0, 3, 60, false, false, ""},
      {"running newest session",
       [&] {
         auto id = AddSource("running", {}, "daily");
         SetLastBackup(id, now);
         // A newest session that is still running ends the streak before it begins: the three
         // failures behind it count as 0 and cost nothing.
         AddSessions(id, {"running", "failed", "failed", "failed"});
         return id;
       },
       0, 0, 100, true, false, ""},
      {"1000 then 0 files",
       [&] {
         auto id = AddSource("drop", {}, "daily");
         SetLastBackup(id, now);
         AddSnapshot(id, 1000, 1000);
         // The later snapshot is compared with the one before it. From 1000 to 0 is a drop of 100%
         // and an anomaly; the next row's drop to 500, a half, is not yet one.
         AddSnapshot(id, 2000, 0);
         return id;
       },
       0, 0, 80, true, true, "file count dropped from 1000 to 0 (100%)"},
      {"1000 then 500 files",
       [&] {
         auto id = AddSource("half", {}, "daily");
         SetLastBackup(id, now);
         AddSnapshot(id, 1000, 1000);
         AddSnapshot(id, 2000, 500);
         return id;
       },
       0, 0, 100, true, false, ""},
      {"local repository without manifests",
       [&] {
         // The source has two repositories but the expected count is 1, since the cloud path is
         // not looked into for manifests.
         auto id = AddSource("nomani", {MakeRepo("nomani-a"), "cloud://1/x"}, "daily");
         SetLastBackup(id, now);
         AddSnapshot(id, 1000, 10);
         return id;
       },
       0, 0, 85, true, false, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = c.make();
    auto h = svc->GetBackupHealth(bg, id);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->OverdueMs, c.overdueMs);
    EXPECT_EQ(h->ConsecutiveFailures, c.failures);
    EXPECT_EQ(h->Score, c.score);
    EXPECT_EQ(h->Healthy, c.healthy);
    EXPECT_EQ(h->AnomalyDetected, c.anomaly);
    EXPECT_EQ(h->AnomalyDetail, c.detail);
    EXPECT_EQ(h->ManifestMissingCount, c.missingManifests);
    EXPECT_TRUE(h->Unchecked.empty());
  }
  // The whole category raises the alerts of the table, in its order.
  auto check = svc->CheckBackupHealth(bg);
  // Checks the same eight sources again in one pass. Nothing has moved the clock since the rows
  // ran, so their findings are unchanged.
  ASSERT_TRUE(check.ok());
  std::map<int64_t, std::vector<std::string>> bySource;
  for (const auto& a : check->alerts) bySource[a.SourceID].push_back(a.Title);
  // The keys are the row numbers of the table. Row 3, two failures, lost 20 points but raises no
  // alert; looking it up creates an empty list, which is what the last comparison expects.
  EXPECT_EQ(bySource[1], (std::vector<std::string>{"Backup Overdue"}));
  EXPECT_EQ(bySource[4], (std::vector<std::string>{"Consecutive Backup Failures"}));
  EXPECT_EQ(bySource[6], (std::vector<std::string>{"Backup Anomaly"}));
  EXPECT_EQ(bySource[8], (std::vector<std::string>{"Manifest Files Missing"}));
  EXPECT_EQ(bySource[3], std::vector<std::string>{});
  const auto& overdue = check->alerts.front();
  // The id is made of the kind, the source and the clock in seconds, whereas DetectedAt is in
  // milliseconds. The same finding therefore gets a different id when it is raised again at a
  // later second.
  EXPECT_EQ(overdue.ID, base::Format("backup_overdue-1-%d", clock->Now().Unix()));
  EXPECT_EQ(overdue.Detail, "Source hourly exceeded expected backup interval by 3600000ms");
  EXPECT_EQ(overdue.DetectedAt, clock->Now().UnixMilli());
}

// Both repositories belong to one source with one snapshot. A manifest in the first does not cover
// the second: the count stays at 1 until the second holds its own manifest for the same time.
TEST_F(OversightBackupHealthTest, ManifestsFoundByFolderOrBySnapshotTime) {
  const std::string a = MakeRepo("m-a");
  const std::string b = MakeRepo("m-b");
  const int64_t id = AddSource("m", {a, b});
  SetLastBackup(id, clock->Now().UnixMicro());
  AddSnapshot(id, 1'700'000'000, 5);
  SaveManifest(a, id, 1'700'000'000, {StoreBlob(a, Plain(1))});
  auto h = svc->GetBackupHealth(bg, id);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->ManifestMissingCount, 1);  // only b
  SaveManifest(b, id, 1'700'000'000, {StoreBlob(b, Plain(1))});
  h = svc->GetBackupHealth(bg, id);
  EXPECT_FALSE(h->ManifestMissing);
}

TEST_F(OversightBackupHealthTest, FailedReadsAreUncheckedNotHealthy) {
  const int64_t id = AddSource("r", {MakeRepo("r-a")}, "weekly");
  SetLastBackup(id, clock->Now().UnixMicro());
  // Renaming the table makes the query itself fail, which is a different case from a source with
  // no sessions: the latter is a known state, the former leaves the question open.
  ASSERT_TRUE(tdb.db->Exec(bg, "ALTER TABLE backup_sessions RENAME TO gone_sessions").ok());
  auto h = svc->GetBackupHealth(bg, id);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Unchecked, (std::vector<std::string>{"sessions"}));
  EXPECT_EQ(h->Score, 85);  // the missing manifests alone
  EXPECT_FALSE(h->Healthy);
  ASSERT_TRUE(tdb.db->Exec(bg, "ALTER TABLE snapshots RENAME TO gone_snapshots").ok());
  h = svc->GetBackupHealth(bg, id);
  // Losing the snapshots table also takes away the manifest check, so the 15 points that it cost
  // above come back and the score rises from 85 to 100. Healthy must stay false all the same, or a
  // broken database would look better than a working one.
  EXPECT_EQ(h->Unchecked, (std::vector<std::string>{"sessions", "snapshots", "manifests"}));
  EXPECT_EQ(h->Score, 100);
  EXPECT_FALSE(h->Healthy);
  // The list must also reach the JSON form, in the order of the checks, so that a reader of the
  // encoded record can tell a full score from an unfinished one.
  EXPECT_NE(base::JsonEncode(oversight::ToJson(*h)).find(R"("unchecked":["sessions","snapshots","manifests"])"),
            std::string::npos);
  auto unknown = svc->GetBackupHealth(bg, 99);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "get source: source 99 not found");
}

// --- Retention health ---

class OversightRetentionHealthTest : public OversightFixture {};

// Rows vary the policy, the file counts and a pin that points at no snapshot. Too few snapshots
// cost 30, a drop in files 25 and a broken pin 10. The keep_all row has both a single snapshot and
// a broken pin and still scores 100, so that policy is exempt from both findings.
TEST_F(OversightRetentionHealthTest, CountsPinsAndAnomalies) {
  struct Case {
    const char* name;
    std::string policy;
    std::vector<int64_t> counts;  // oldest first
    bool brokenPin;
    int64_t score;
    bool minOK, pinOK, anomaly;
    std::string detail;
  };
  // The average leaves out the newest snapshot: for 1000, 1000, 100 it is 2000 / 2 = 1000, and 100
  // is 10% of it. Were the newest included, the average would be 700. A newest count of 0 is no
  // anomaly here, though the backup check reports a fall from 1000 to 0.
  const std::vector<Case> cases = {
      {"one snapshot", "smart", {10}, false, 70, false, true, false, ""},
      {"one snapshot, keep all", "keep_all", {10}, true, 100, true, true, false, ""},
      {"no snapshot", "smart", {}, false, 70, false, true, false, ""},
      {"drop to a tenth",
       "smart",
       {1000, 1000, 100},
       false,
       75,
       true,
       true,
       true,
       "latest snapshot has 100 files vs average 1000 (10%)"},
      {"newest empty", "smart", {1000, 1000, 0}, false, 100, true, true, false, ""},
      {"pin without snapshot", "smart", {10, 10}, true, 90, true, false, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string repo = root + "/ret-" + std::to_string(n);
    const int64_t id = AddSource("ret" + std::to_string(n++), {repo}, "daily", c.policy);
    int64_t secs = 1'000;
    // Raised before use, so the snapshots lie at 1010, 1020 and so on. Distinct, rising times make
    // the last count in the row the newest snapshot.
    for (auto files : c.counts) AddSnapshot(id, secs += 10, files);
    if (c.brokenPin) {
      snapshot::Pin p;
      p.SourceID = id;
      p.RepoPath = repo;
      // Five seconds in microseconds, well before the first snapshot at 1010 s, so the pin matches
      // none of them.
      p.SnapshotTime = 5 * 1'000'000;
      ASSERT_TRUE(pins->Create(bg, p).ok());
    }
    auto h = svc->GetRetentionHealth(bg, id);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->Score, c.score);
    EXPECT_EQ(h->Healthy, c.score >= 60);
    EXPECT_EQ(h->MinCountSatisfied, c.minOK);
    EXPECT_EQ(h->PinProtectionOK, c.pinOK);
    EXPECT_EQ(h->AnomalyDetected, c.anomaly);
    EXPECT_EQ(h->AnomalyDetail, c.detail);
    EXPECT_EQ(h->HasFullBaseline, !c.counts.empty());
    EXPECT_EQ(h->TotalSnapshots, static_cast<int64_t>(c.counts.size()));
  }
  auto check = svc->CheckRetentionHealth(bg);
  ASSERT_TRUE(check.ok());
  // The two short histories and the drop raise alerts, in source order. The broken pin lowers its
  // source's score but has no title in this list.
  EXPECT_EQ(Titles(check->alerts),
            (std::vector<std::string>{"Insufficient Snapshots", "Insufficient Snapshots", "Retention Policy Anomaly"}));
  EXPECT_EQ(check->alerts[0].Detail, "Source ret0 has only 1 snapshots, below minimum 2");
}

TEST_F(OversightRetentionHealthTest, FailedCountIsUnchecked) {
  const int64_t id = AddSource("c", {}, "daily", "keep_all");
  ASSERT_TRUE(tdb.db->Exec(bg, "ALTER TABLE snapshots RENAME TO gone_snapshots").ok());
  auto h = svc->GetRetentionHealth(bg, id);
  ASSERT_TRUE(h.ok());
  // Both the count and the list come from the renamed table, so both are reported. Without a known
  // count there is nothing to deduct for, even though the source has no snapshots.
  EXPECT_EQ(h->Unchecked, (std::vector<std::string>{"count", "snapshots"}));
  EXPECT_EQ(h->Score, 100);
  EXPECT_FALSE(h->Healthy);
}

// --- GC health ---

class OversightGCHealthTest : public OversightFixture {
 protected:
  // A repository of a source with two blobs referenced by one manifest.
  std::string RepoWithBlobs(const std::string& name, std::vector<std::string>* hashes) {
    const std::string repo = MakeRepo(name);
    const int64_t id = AddSource(name, {repo});
    *hashes = {StoreBlob(repo, Plain(1)), StoreBlob(repo, Plain(2))};
    // Both blobs are referenced by the manifest, so removing either afterwards makes it a missing
    // blob. The hashes go to the caller in the order stored, for a test to pick one.
    SaveManifest(repo, id, 1'700'000'000, *hashes);
    return repo;
  }
  // A trash folder of that many entries written now (on the fixture's
  // clock), one of them 15 days old when asked.
  void FillTrash(const std::string& repo, int entries, bool oneOld) {
    // Emptied first, so a second call for the same repository replaces the earlier entries and the
    // count is exactly what was asked for.
    const fs::path dir = fs::path(ombrel::simple::MetaDir(repo)) / "trash";
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto at = [&](base::Duration ago) {
      // File times use their own clock, so the fixture's time is converted to it. Ages set from
      // the system's clock would be wrong as soon as the fixture's clock differs from it.
      const auto us = std::chrono::microseconds(clock->Now().Add(-ago).UnixMicro());
      return std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::microseconds>(us));
    };
    for (int i = 0; i < entries; ++i) {
      const fs::path f = dir / ("t" + std::to_string(i));
      std::ofstream(f) << "x";
      fs::last_write_time(f, at(std::chrono::hours(1)));
    }
    // Changes the age of the first entry without adding one, so the count stays the same. It needs
    // at least one entry, or there is no t0 to change.
    if (oneOld) fs::last_write_time(dir / "t0", at(std::chrono::hours(24 * 15)));
  }
};

TEST_F(OversightGCHealthTest, UnverifiedCleanMissingAndTrash) {
  std::vector<std::string> hashes;
  const std::string repo = RepoWithBlobs("g", &hashes);
  // The first request finds no verification and has one started. Until it ends VerifiedAt is 0 and
  // integrity is reported as not OK, yet the score is 100, because an unknown state is marked as
  // unchecked and not deducted for.
  auto first = svc->GetGCHealth(bg, repo);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->VerifiedAt, 0);
  EXPECT_FALSE(first->BlobIntegrityOK);
  EXPECT_EQ(first->Unchecked, (std::vector<std::string>{"verification"}));
  EXPECT_EQ(first->Score, 100);
  ASSERT_TRUE(WaitVerified(repo));
  auto clean = svc->GetGCHealth(bg, repo);
  EXPECT_TRUE(clean->Healthy);
  EXPECT_TRUE(clean->IndexConsistent);
  EXPECT_EQ(clean->VerifiedAt, clock->Now().UnixMilli());
  EXPECT_TRUE(clean->Unchecked.empty());

  // Missing blobs: 60 and healthy, one critical and one warning alert.
  std::vector<std::string> other;
  const std::string broken = RepoWithBlobs("g2", &other);
  RemoveBlob(broken, other[1]);
  // Asks again until a verification is there. While none is cached a request returns at once with
  // VerifiedAt at 0, so reading the record just once could see the state from before the result.
  ASSERT_TRUE(WaitUntil([&] {
    (void)svc->GetGCHealth(bg, broken);
    return svc->GetGCHealth(bg, broken)->VerifiedAt != 0;
  }));
  auto h = svc->GetGCHealth(bg, broken);
  EXPECT_EQ(h->MissingBlobs, 1);
  EXPECT_EQ(h->ActiveMissingBlobs, 1);
  EXPECT_EQ(h->Score, 60);
  EXPECT_TRUE(h->Healthy);
  auto check = svc->CheckGCHealth(bg);
  ASSERT_TRUE(check.ok());
  std::vector<oversight::Alert> brokenAlerts;
  for (const auto& a : check->alerts) {
    if (a.RepoPath == broken) brokenAlerts.push_back(a);
  }
  EXPECT_EQ(Titles(brokenAlerts), (std::vector<std::string>{"Blob Integrity Issue", "Index Inconsistency"}));
  EXPECT_EQ(brokenAlerts[0].Severity, "critical");
  EXPECT_EQ(brokenAlerts[0].Detail,
            "Repo " + broken + " has 1 active missing blobs (affects latest snapshot recovery)");
  // GC alerts belong to a repository, so the path stands in the id where the backup alerts have
  // the source id.
  EXPECT_EQ(brokenAlerts[0].ID, base::Format("gc_blob_missing-%s-%d", broken, clock->Now().Unix()));

  // Trash on top of the missing blob.
  struct Trash {
    int entries;
    bool oneOld;
    bool overflow;
    int64_t score;
  };
  // These scores start from the 60 left by the missing blob. More than 1000 entries cost 15 and an
  // old entry costs 10: 1001 with an old one gives 60 - 15 - 10 = 35. Exactly 1000 is not an
  // overflow, and 60 is the lowest healthy score.
  for (const auto& t : std::vector<Trash>{
           {1000, false, false, 60}, {1001, false, true, 45}, {10, true, true, 50}, {1001, true, true, 35}}) {
    SCOPED_TRACE(std::to_string(t.entries) + (t.oneOld ? " with an old one" : ""));
    FillTrash(broken, t.entries, t.oneOld);
    h = svc->GetGCHealth(bg, broken);
    EXPECT_EQ(h->TrashItemCount, t.entries);
    EXPECT_EQ(h->TrashOverflow, t.overflow);
    EXPECT_EQ(h->Score, t.score);
    EXPECT_EQ(h->Healthy, t.score >= 60);
  }
  // An unreadable trash folder is unchecked, not empty.
  const fs::path trash = fs::path(ombrel::simple::MetaDir(broken)) / "trash";
  // A plain file takes the folder's place, so listing it fails. Just removing the folder would not
  // produce that failure.
  fs::remove_all(trash);
  std::ofstream(trash) << "not a folder";
  h = svc->GetGCHealth(bg, broken);
  EXPECT_EQ(h->Unchecked, (std::vector<std::string>{"trash"}));
  EXPECT_FALSE(h->Healthy);
}

// The blob is overwritten in place, so it exists under its hash but its content no longer fits. It
// must count as corrupt and not as missing: the index is inconsistent, while the score stays at
// 100 and no integrity alert is raised.
TEST_F(OversightGCHealthTest, CorruptOnlyRaisesOnlyTheInconsistency) {
  VerificationServiceDeps vd;
  vd.SourceRepo = sources;
  vd.KeyStore = keys;
  // Set before the first health request, because that request starts the verification whose cached
  // result the rest of the test reads.
  retentionSvc->SetVerificationService(NewVerificationService(vd));
  std::vector<std::string> hashes;
  const std::string repo = RepoWithBlobs("c", &hashes);
  std::ofstream(ombrel::simple::BlobPath(repo, hashes[0]), std::ios::binary | std::ios::trunc) << "garbage";
  (void)svc->GetGCHealth(bg, repo);
  ASSERT_TRUE(WaitVerified(repo));
  auto h = svc->GetGCHealth(bg, repo);
  EXPECT_EQ(h->MissingBlobs, 0);
  EXPECT_FALSE(h->IndexConsistent);
  EXPECT_EQ(h->Score, 100);
  auto check = svc->CheckGCHealth(bg);
  EXPECT_EQ(Titles(check->alerts), (std::vector<std::string>{"Index Inconsistency"}));
}

TEST_F(OversightGCHealthTest, RemoteAndForeignPaths) {
  CaptureLog log;
  // A cloud repository has no trash findings.
  AddSource("cloud", {"webdavs://host/repo"});
  // A running phase holds back the verification that the request would otherwise start. It is set
  // to complete further down, so that the foreign path's missing verification cannot be put down
  // to a running backup.
  backups->SetPhase(1, "scanning");  // and no verification either
  auto h = svc->GetGCHealth(bg, "webdavs://host/repo");
  EXPECT_EQ(h->Unchecked, (std::vector<std::string>{"verification"}));
  EXPECT_EQ(h->TrashItemCount, 0);
  EXPECT_FALSE(h->TrashOverflow);
  backups->SetPhase(1, "complete");
  // A path no enabled source uses is never verified.
  const std::string foreign = MakeRepo("foreign");
  // Enough to be both an overflow and an old entry if the folder were read, so the count of 0
  // below proves that it was not.
  FillTrash(foreign, 1001, true);
  for (int i = 0; i < 3; ++i) {
    auto f = svc->GetGCHealth(bg, foreign);
    EXPECT_EQ(f->Unchecked, (std::vector<std::string>{"verification"}));
    EXPECT_EQ(f->TrashItemCount, 0);  // not looked into
    EXPECT_FALSE(f->Healthy);
  }
  // Refused before the verification cache is consulted, so the repair cannot start a verification
  // of the foreign path either.
  auto repair = svc->RepairMissingBlobs(bg, foreign);
  ASSERT_FALSE(repair.ok());
  EXPECT_EQ(repair.error().message(), "repository " + foreign + " is not used by any enabled source");
  // Must come before the two counts: a verification still under way would otherwise log its start
  // or write its row after they were read.
  svc->Stop();  // waits for any verification the calls could have started
  EXPECT_EQ(Started(log, foreign), 0u);
  EXPECT_EQ(CleanupRows(foreign, "verify"), 0);
}

// --- CheckAll ---

class OversightCheckAllTest : public OversightFixture {};

// Starts with a failing source so that there are alerts to clear. Once it is disabled no source is
// left to check, and a run with no records must score 100 and still replace the old alerts with an
// empty list.
TEST_F(OversightCheckAllTest, EmptySystemIsWholeAndClearsAlerts) {
  const int64_t id = AddSource("a", {}, "hourly");
  SetLastBackup(id, clock->Now().UnixMicro() - 5 * kHour);
  auto first = svc->CheckAll(bg);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->OverallHealthy);
  EXPECT_FALSE(svc->GetActiveAlerts(bg)->empty());
  auto s = *sources->GetByID(bg, id);
  s->Enabled = false;
  ASSERT_TRUE(sources->Update(bg, &*s).ok());
  // One minute more than the ten for which CheckAll reuses its result; without it the next call
  // would return the unhealthy first run.
  clock->Advance(std::chrono::minutes(11));
  auto empty = svc->CheckAll(bg);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->OverallScore, 100);
  EXPECT_TRUE(empty->OverallHealthy);
  EXPECT_TRUE(empty->BackupHealths.empty() && empty->RetentionHealths.empty() && empty->GCHealths.empty());
  EXPECT_TRUE(svc->GetActiveAlerts(bg)->empty());
}

// Follows one alert through the cache: resolved, still resolved while the cached run is served,
// and raised anew by the next run. The source is 5 h back on an hourly schedule, which costs 30,
// while keep_all keeps its retention at 100.
TEST_F(OversightCheckAllTest, CachedTenMinutesAlertsReplacedPerCategoryAndResolved) {
  const int64_t id = AddSource("a", {}, "hourly", "keep_all");
  SetLastBackup(id, clock->Now().UnixMicro() - 5 * kHour);
  AddSnapshot(id, 100, 10);
  AddSnapshot(id, 200, 10);
  auto first = svc->CheckAll(bg);
  ASSERT_TRUE(first.ok());
  // One record per category: backup 70, retention 100; no gc record.
  EXPECT_EQ(first->OverallScore, (70 + 100) / 2);
  ASSERT_EQ(first->ActiveAlerts.size(), 1u);
  const std::string alertID = first->ActiveAlerts[0].ID;
  ASSERT_TRUE(svc->ResolveAlert(bg, alertID).ok());
  EXPECT_TRUE(svc->GetActiveAlerts(bg)->empty());
  auto missing = svc->ResolveAlert(bg, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "alert nope not found");

  // Still within the ten minutes, so the same record comes back with its old timestamp. Serving it
  // must not bring the resolved alert back to the active list.
  clock->Advance(std::chrono::minutes(9));
  auto cached = svc->CheckAll(bg);
  EXPECT_EQ(cached->Timestamp, first->Timestamp);
  EXPECT_EQ(*cached, *first);
  EXPECT_TRUE(svc->GetActiveAlerts(bg)->empty());

  // The next run replaces the backup alerts: the cause persists under a
  // new id, unresolved; a retention alert joins without touching them.
  clock->Advance(std::chrono::minutes(2));
  auto again = svc->CheckAll(bg);
  EXPECT_NE(again->Timestamp, first->Timestamp);
  auto active = *svc->GetActiveAlerts(bg);
  ASSERT_EQ(active.size(), 1u);
  // The id carries the time in seconds, so the new run's alert is a new one, and resolving the
  // former does not hide it.
  EXPECT_NE(active[0].ID, alertID);
  // Without snapshots and under a policy that needs at least two, the source now has a retention
  // finding. Running that one category must add its alert and leave the backup alert in place.
  ASSERT_TRUE(tdb.db->Exec(bg, "DELETE FROM snapshots WHERE source_id = ?", {id}).ok());
  auto s = *sources->GetByID(bg, id);
  s->Retention = "smart";
  ASSERT_TRUE(sources->Update(bg, &*s).ok());
  ASSERT_TRUE(svc->CheckRetentionHealth(bg).ok());
  EXPECT_EQ(Titles(*svc->GetActiveAlerts(bg)), (std::vector<std::string>{"Backup Overdue", "Insufficient Snapshots"}));
}

// --- Verification cache ---

class OversightVerifyCacheTest : public OversightFixture {
 protected:
  std::string Repo(const std::string& name) {
    const std::string repo = MakeRepo(name);
    const int64_t id = AddSource(name, {repo});
    // The repository gets one referenced blob and is whole, so a verification of it succeeds
    // unless the test interferes.
    SaveManifest(repo, id, 1'700'000'000, {StoreBlob(repo, Plain(7))});
    return repo;
  }
};

TEST_F(OversightVerifyCacheTest, OnePerPathOneAtATimeAcrossPaths) {
  CaptureLog log;
  const std::string a = Repo("a");
  const std::string b = Repo("b");
  // A backup holding a's lock keeps a's verification waiting.
  auto held = locks->AcquireRepoOpLock(a, "backup");
  ASSERT_TRUE(held.ok());
  // Five requests for one path while its verification is pending must lead to a single run, which
  // the count at the end confirms.
  for (int i = 0; i < 5; ++i) (void)svc->GetGCHealth(bg, a);
  (void)svc->GetGCHealth(bg, b);
  ASSERT_TRUE(WaitUntil([&] { return Started(log, a) == 1; }));
  // b waits its turn behind a.
  EXPECT_FALSE(WaitUntil([&] { return Started(log, b) > 0; }, std::chrono::milliseconds(300)));
  (*held)();
  ASSERT_TRUE(WaitVerified(a));
  ASSERT_TRUE(WaitVerified(b));
  EXPECT_EQ(Started(log, a), 1u);
  EXPECT_EQ(Started(log, b), 1u);
}

TEST_F(OversightVerifyCacheTest, SkippedDuringBackupsAndCollections) {
  CaptureLog log;
  const std::string a = Repo("a");
  // The phase belongs to source 9, while the repository is that of the first source added. A
  // backup of another source is thus enough to hold verifications back.
  backups->SetPhase(9, "writing");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(svc->GetGCHealth(bg, a)->VerifiedAt, 0);
  // One line per request: a skipped verification is not remembered as pending, so each request
  // decides anew.
  EXPECT_EQ(log.Count("skipping VerifyRepo, backup in progress"), 3u);
  backups->SetPhase(9, "complete");
  // The collection holds the lock of a different path, so it is not a conflict over one repository
  // that keeps the verification from starting.
  auto gc = locks->AcquireRepoOpLock(root + "/other", "gc");
  ASSERT_TRUE(gc.ok());
  (void)svc->GetGCHealth(bg, a);
  (*gc)();
  // Waits for background work, so the count of 0 is final. A stopped service starts no further
  // verification, which is why a new one is built before the last request.
  svc->Stop();
  EXPECT_EQ(Started(log, a), 0u);
  svc = Build();
  (void)svc->GetGCHealth(bg, a);
  EXPECT_TRUE(WaitVerified(a));
}

TEST_F(OversightVerifyCacheTest, FailureRetriedOnTheNextRequestAndFreshFor24h) {
  CaptureLog log;
  // An encrypted repository whose key is not unlocked fails to verify.
  const std::string repo = root + "/locked";
  ASSERT_TRUE(ombrel::simple::InitRepo(repo, testing::kDevice).ok());
  auto key = ombrel::simple::GenerateRandomKey();
  // Writing the key file makes the repository an encrypted one, and the key is deliberately kept
  // from the key store until later.
  ASSERT_TRUE(ombrel::simple::SaveQEK1KeyFile(repo, key->view(), "pw").ok());
  AddSource("locked", {repo});
  (void)svc->GetGCHealth(bg, repo);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("background VerifyRepo for failed") == 1; }));
  // The next request asks again (once the failed run has ended).
  ASSERT_TRUE(WaitUntil([&] {
    (void)svc->GetGCHealth(bg, repo);
    // Polled, since a request that arrives while the failed run is still winding down may not
    // start another. Two or more is accepted because the loop can set off further runs.
    return log.Count("background VerifyRepo for failed") >= 2;
  }));
  // From here the verification can read the repository. The earlier failures must not have been
  // cached, or this result would not appear.
  keys->Set(repo, key->view());
  ASSERT_TRUE(WaitVerified(repo));
  EXPECT_EQ(Started(log, repo), 1u);  // the locked runs refuse before they start

  clock->Advance(std::chrono::hours(23));
  EXPECT_NE(svc->GetGCHealth(bg, repo)->VerifiedAt, 0);
  // Brings the age to 23 + 1 = 24 hours exactly, which already counts as stale; at 23 hours the
  // result was still served.
  clock->Advance(std::chrono::hours(1));
  EXPECT_EQ(svc->GetGCHealth(bg, repo)->VerifiedAt, 0);  // stale: asked for again
  ASSERT_TRUE(WaitVerified(repo));
  EXPECT_EQ(Started(log, repo), 2u);
}

// The verification is stopped while it waits for the lock that the backup holds. It must leave no
// result, no completion line and no row, even after the lock is released.
TEST_F(OversightVerifyCacheTest, StopEndsAVerificationThatStoresNothing) {
  const std::string a = Repo("a");
  auto held = locks->AcquireRepoOpLock(a, "backup");
  ASSERT_TRUE(held.ok());
  CaptureLog log;
  (void)svc->GetGCHealth(bg, a);
  ASSERT_TRUE(WaitUntil([&] { return Started(log, a) == 1; }));
  svc->Stop();
  // Read before the lock is released and compared again afterwards, so a run that outlived Stop
  // and went on once the lock was free would show as an extra row.
  const auto rows = CleanupRows(a, "verify");
  (*held)();
  EXPECT_EQ(svc->GetGCHealth(bg, a)->VerifiedAt, 0);
  EXPECT_EQ(log.Count("verify repo complete"), 0u);
  EXPECT_EQ(Started(log, a), 1u);  // a stopped service starts none
  EXPECT_EQ(CleanupRows(a, "verify"), rows);
  EXPECT_EQ(rows, 0);
}

// --- Repair ---

class OversightRepairTest : public OversightFixture {
 protected:
  // Verifies the path and waits for the result.
  void Verify(const std::string& repo) {
    (void)svc->GetGCHealth(bg, repo);
    ASSERT_TRUE(WaitVerified(repo));
  }
};

// Each row pairs a target with one possible donor holding the same blob. A copy is made when both
// are plain or both have the same key; keyA against keyB, or plain against encrypted, leaves the
// donor unused and the blob listed as still missing.
TEST_F(OversightRepairTest, DonorKinds) {
  auto keyA = *ombrel::simple::GenerateRandomKey();
  auto keyB = *ombrel::simple::GenerateRandomKey();
  struct Case {
    const char* name;
    std::optional<base::SecretBytes> target, donor;
    bool cloudDonor;
    int64_t restored;
  };
  const std::vector<Case> cases = {
      {"plain compressed", std::nullopt, std::nullopt, false, 1},
      {"same key", keyA, keyA, false, 1},
      {"other key", keyA, keyB, false, 0},
      {"cloud donor", std::nullopt, std::nullopt, true, 0},
      {"plain into encrypted", keyA, std::nullopt, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string target = MakeRepo("t" + tag, c.target);
    const std::string donor = MakeRepo("d" + tag, c.donor);
    // In the cloud row a local repository with the blob is still made, but the source lists a
    // cloud path in its place. The repair finds donors through the paths of the source, so it does
    // not see that repository.
    const std::vector<std::string> paths =
        c.cloudDonor ? std::vector<std::string>{target, "cloud://1/d" + tag} : std::vector<std::string>{target, donor};
    const int64_t id = AddSource("s" + tag, paths);
    // Since n has already been raised, the rows use 41, 42 and so on, which gives each its own
    // content.
    const base::Bytes plain = Plain(40 + n);
    const std::string hash = StoreBlob(target, plain);
    // The hash is the same in both repositories even under different keys, so it belongs to the
    // plain content. That is what lets the repair look up a donor's record by the target's missing
    // hash.
    ASSERT_EQ(StoreBlob(donor, plain), hash);
    SaveManifest(target, id, 1'700'000'000, {hash});
    // Done after the manifest is saved and before the verification, so the cached result lists
    // exactly this blob as missing.
    RemoveBlob(target, hash);
    Verify(target);
    auto res = svc->RepairMissingBlobs(bg, target);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->MissingBlobs, 1);
    EXPECT_EQ(res->RestoredBlobs, c.restored);
    EXPECT_EQ(res->StillMissing, 1 - c.restored);
    EXPECT_EQ(res->StillMissingHashes.empty(), c.restored == 1);
    EXPECT_EQ(res->VerifiedAt, clock->Now().UnixMilli());
    const bool present = fs::exists(ombrel::simple::BlobPath(target, hash));
    EXPECT_EQ(present, c.restored == 1);
    if (present) {
      auto stored = base::testing::ReadFileText(ombrel::simple::BlobPath(target, hash));
      // Decoded with the target's own key, to show that the copied record is readable there and
      // not merely present.
      auto decoded = ombrel::simple::DecodeStoredBlob(base::AsBytes(stored), KeyOf(target), hash);
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(*decoded, plain);
    }
    // A row is written whether or not the blob came back; in the rows without a usable donor it
    // records a repair that restored nothing.
    EXPECT_EQ(CleanupRows(target, "repair"), 1);
  }
}

// A key store that cancels the repair's context once the repair has read
// the donor's key, before the first blob is tried.
class CancellingKeys : public testing::MemoryKeyStore {
 public:
  base::Result<base::SecretBytes> LoadKey(const base::Context& ctx, const std::string& repo) override {
    // Cancels and then still returns the key, so the donor is accepted as one with the same
    // storage. The empty result can then come from the cancellation alone. The repair loads the
    // target's key first, and by then has finished its other lookups with a live context.
    if (repo == cancelOn) cancel();
    return MemoryKeyStore::LoadKey(ctx, repo);
  }
  std::string cancelOn;
  // Called without a check, so it must be set before a repair asks for the key of the repository
  // named in cancelOn.
  base::CancelFunc cancel;
};

TEST_F(OversightRepairTest, CancelledKeepsEveryHashAndASecondRepairVerifiesAgain) {
  auto key = *ombrel::simple::GenerateRandomKey();
  const std::string target = MakeRepo("t", key);
  const std::string donor = MakeRepo("d", key);
  const int64_t id = AddSource("s", {target, donor});
  std::vector<std::string> hashes;
  for (int i = 0; i < 3; ++i) {
    hashes.push_back(StoreBlob(target, Plain(i)));
    StoreBlob(donor, Plain(i));
  }
  SaveManifest(target, id, 1'700'000'000, hashes);
  for (const auto& h : hashes) RemoveBlob(target, h);
  Verify(target);

  auto cancelling = std::make_shared<CancellingKeys>();
  cancelling->Set(target, key.view());
  cancelling->Set(donor, key.view());
  auto [ctx, cancel] = base::WithCancel(bg);
  cancelling->cancelOn = donor;
  cancelling->cancel = cancel;
  // The repair fetches the key store anew on each run, so exchanging it here affects the next
  // call, and the usual store can be put back later.
  svc->SetCryptoDeps(nullptr, cancelling, nullptr);
  auto none = svc->RepairMissingBlobs(ctx, target);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(CleanupRows(target, "repair"), 1);  // recorded all the same
  EXPECT_EQ(none->RestoredBlobs, 0);
  // The loop over the donors is skipped for a cancelled context, but the loop over the hashes goes
  // on, so the three blobs are still listed and the caller learns what remains to be done.
  EXPECT_EQ(none->StillMissing, 3);
  EXPECT_EQ(none->StillMissingHashes.size(), 3u);
  EXPECT_FALSE(fs::exists(ombrel::simple::BlobPath(target, hashes[0])));

  svc->SetCryptoDeps(nullptr, keys, nullptr);
  // The cancelled run restored nothing and so left the verification in the cache. This repair
  // works from it at once, without a wait, and still finds 3 missing.
  auto first = svc->RepairMissingBlobs(bg, target);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->MissingBlobs, 3);
  EXPECT_EQ(first->RestoredBlobs, 3);
  // The verification no longer holds: the next repair asks for a new one
  // instead of counting the same blobs again.
  auto second = svc->RepairMissingBlobs(bg, target);
  ASSERT_TRUE(second.ok());
  // Restoring the blobs dropped the cached verification. With none to work from, the repair asks
  // for a new one and returns early, which is why all its counts are 0.
  EXPECT_EQ(second->VerifiedAt, 0);
  EXPECT_EQ(second->RestoredBlobs, 0);
  EXPECT_EQ(second->MissingBlobs, 0);
  ASSERT_TRUE(WaitVerified(target));
  auto h = svc->GetGCHealth(bg, target);
  EXPECT_EQ(h->MissingBlobs, 0);
  EXPECT_TRUE(h->Healthy);
}

// The request is passed on with the id as given: no source was added here, yet 4 reaches the
// backup service. With that service set to null the call returns an error and does not crash.
TEST_F(OversightRepairTest, ForceFullBackupNeedsTheBackupService) {
  ASSERT_TRUE(svc->ForceFullBackupForSource(bg, 4).ok());
  EXPECT_EQ(backups->forced, (std::vector<int64_t>{4}));
  svc->SetBackupService(nullptr);
  auto st = svc->ForceFullBackupForSource(bg, 4);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "backup service not available");
}

}  // namespace
}  // namespace tarnel::services
