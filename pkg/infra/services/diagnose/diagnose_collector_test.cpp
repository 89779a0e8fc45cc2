// The thirteen steps of the context collector over a seeded database,
// engine-built repositories and a machine whose volumes and memory the
// tests set.
#include <gtest/gtest.h>

#include <fstream>

#include "ombrel-core/simple/layout.h"
#include "pkg/domain/safety/safety.h"
#include "pkg/infra/services/diagnose/testing/diagnose_fixture.h"

namespace tarnel::services {
namespace {

using base::testing::bg;
using base::testing::CaptureLog;
using testing::DiagnoseFixture;
namespace fs = std::filesystem;

// Checks what Collect reports by putting facts into the stores the collector reads, calling it for
// one source or for all of them, and comparing the fields that come back. Ages are counted back
// from the fixture's clock, so a limit can be probed from both sides without waiting. A collector
// keeps the collaborators it was built with, so a test that needs a Notion list or a memory limit
// builds a new one over the same stores, and has to do so before it sets the TLS provider. The two
// small fakes supply those collaborators.
class diagFixedLimitGuard final : public safety::ProcessMemoryGuard {
 public:
  explicit diagFixedLimitGuard(int64_t mb) : mb_(mb) {}
  void TrimMemory() override {}
  void TrimMemoryLight() override {}
  void WaitIfPaused() override {}
  void WaitIfPausedCtx(const base::Context&) override {}
  void Stop() override {}
  // The limit in MiB, which the collector sets against the heap in use; a value of 0 stands for a
  // guard without a limit.
  int64_t LimitMB() const override { return mb_; }

 private:
  int64_t mb_;
};

class diagFakeNotion final : public NotionCollector {
 public:
  base::Result<std::vector<NotionAccountInfo>> ListAccounts(const base::Context&) override {
    // The error wins over the list, so a test can turn on the failure without clearing the
    // accounts it set earlier.
    if (fail) return base::Error("list sources: database is locked");
    return accounts;
  }
  std::vector<NotionAccountInfo> accounts;
  bool fail = false;
};

class DiagnoseCollector : public DiagnoseFixture {
 protected:
  // Rebuilds the collector with a Notion list and a memory guard.
  void Rebuild(std::shared_ptr<NotionCollector> notion, std::shared_ptr<safety::ProcessMemoryGuard> guard) {
    // The stores, clock and machine are the fixture's own objects, so rows and volumes set before
    // or after the rebuild are seen by the new collector. A TLS provider set on the previous
    // collector is not carried over.
    DiagnoseCollectorDeps cd;
    cd.sourceRepo = sources;
    cd.backupSvc = diagBackup;
    cd.oversightSvc = svc;
    cd.logSvc = logs;
    cd.pendingSync = pending;
    cd.notionSvc = std::move(notion);
    // Without a settings service the adapter reports a retention of 0 days, which is the last
    // value the note tests expect.
    cd.aiNoteSvc = std::make_shared<aiNoteCollectorAdapter>(tdb.db, nullptr);
    cd.dataDir = dataDir;
    cd.memoryGuard = std::move(guard);
    cd.clock = clock;
    cd.system = machine;
    collector = NewDiagnoseContextCollector(cd);
  }
  // Writes one clean-up row aged by whole seconds against the fixture's clock; created_at is in
  // microseconds. The removed blobs (4) and freed bytes (4096) are fixed, and the history checks
  // rely on them. A failed insert ends just this helper and marks the test as failed, as ASSERT
  // does in a called function.
  void AddCleanup(const std::string& action, const std::string& error, int64_t secondsAgo) {
    ASSERT_TRUE(
        tdb.db
            ->Exec(bg,
                   "INSERT INTO cleanup_logs (repo_path, action, blobs_removed, bytes_freed, error, created_at) "
                   "VALUES ('/r', ?, 4, 4096, ?, ?)",
                   {action, error, (clock->Now().Unix() - secondsAgo) * 1'000'000})
            .ok());
  }
  // The origin goes into the source column, where "ai" and "push" are counted separately and any
  // other text adds to the total alone.
  void AddNote(int64_t sourceID, const std::string& origin, int64_t at) {
    ASSERT_TRUE(tdb.db
                    ->Exec(bg,
                           "INSERT INTO snapshot_notes (source_id, repo_path, snapshot_time, content, source) "
                           "VALUES (?, '/r', ?, 'n', ?)",
                           {sourceID, at, origin})
                    .ok());
  }
  // Takes an absolute time in microseconds, unlike the age that AddPendingSync takes, so small
  // values such as 1'000 are moments just after the Unix epoch.
  void SetLastRetry(int64_t id, int64_t micros) {
    ASSERT_TRUE(tdb.db->Exec(bg, "UPDATE pending_syncs SET last_retry_at = ? WHERE id = ?", {micros, id}).ok());
  }
};

TEST_F(DiagnoseCollector, RecentErrorsAreTheWarningsOfTwoHours) {
  const int64_t s = AddSource("s");
  AddLog(s, "warn", "backup.completed", "newest", std::chrono::minutes(1));
  // One minute inside the two-hour window; the next entry lies one minute outside it, so the pair
  // pins the limit.
  AddLog(s, "warn", "", "inside", std::chrono::minutes(119));
  AddLog(s, "warn", "", "outside", std::chrono::minutes(121));
  // This entry and the next are well inside the window, so it is their level that keeps them out:
  // the list holds "warn" entries and neither "info" nor "error" ones.
  AddLog(s, "info", "", "info entry", std::chrono::minutes(2));
  AddLog(s, "error", "", "error entry", std::chrono::minutes(2));
  auto c = Collect();
  ASSERT_EQ(c.RecentErrors.size(), 2u);
  EXPECT_EQ(c.RecentErrors[0].Message, "newest");
  EXPECT_EQ(c.RecentErrors[0].MessageKey, "backup.completed");
  EXPECT_EQ(c.RecentErrors[0].SourceID, s);
  EXPECT_EQ(c.RecentErrors[0].Level, "warn");
  // Timestamps are in microseconds, so the clock's seconds are multiplied by a million.
  EXPECT_EQ(c.RecentErrors[0].Timestamp, clock->Now().Add(-std::chrono::minutes(1)).Unix() * 1'000'000);
  EXPECT_EQ(c.RecentErrors[1].Message, "inside");
}

TEST_F(DiagnoseCollector, BackupStatus) {
  const int64_t s = AddSource("s");
  // A start 11 minutes ago counts as stale and one 9 minutes ago does not, which places the limit
  // between the two. The start goes in as microseconds and is reported in milliseconds.
  diagBackup->SetRunning(s, "chunking", clock->Now().Add(-std::chrono::minutes(11)).UnixMicro());
  auto one = Collect(s);
  ASSERT_TRUE(one.BackupStatus);
  EXPECT_TRUE(one.BackupStatus->IsRunning);
  EXPECT_TRUE(one.BackupStatus->ProgressStale);
  EXPECT_EQ(one.BackupStatus->CurrentPhase, "chunking");
  EXPECT_EQ(one.BackupStatus->StartedAtMillis, clock->Now().Add(-std::chrono::minutes(11)).UnixMilli());

  diagBackup->SetRunning(s, "chunking", clock->Now().Add(-std::chrono::minutes(9)).UnixMicro());
  EXPECT_FALSE(Collect(s).BackupStatus->ProgressStale);
  // All sources: running, but neither staleness nor start is told.
  diagBackup->SetRunning(s, "chunking", clock->Now().Add(-std::chrono::minutes(11)).UnixMicro());
  auto all = Collect();
  // The run is as old as the stale one above, yet the flag stays false and the start 0, because
  // the answer is not about one source.
  EXPECT_EQ(*all.BackupStatus, (ai::BackupStatus{true, false, "chunking", 0}));
  // The phase "complete" means the run is over, so the whole status falls back to its defaults
  // even though the service still holds an entry and a very old start.
  diagBackup->SetRunning(s, "complete", 1);
  EXPECT_EQ(*Collect().BackupStatus, ai::BackupStatus{});
  EXPECT_EQ(*Collect(s).BackupStatus, ai::BackupStatus{});
}

TEST_F(DiagnoseCollector, DiskSpaceOnePerVolume) {
  const int64_t one = AddSource("one");
  const int64_t two = AddSource("two");
  // Maps paths to device ids: the three home folders share device 5 and the data directory sits on
  // device 9. The path "three" is mapped ahead of the source that is added further down.
  machine->volumes = {{"/home/u/one", 5}, {"/home/u/two", 5}, {"/home/u/three", 5}, {dataDir, 9}};
  machine->free = {{5, 10ull << 30}, {9, 20ull << 30}};
  auto c = Collect();
  ASSERT_TRUE(c.DiskSpace);
  // Both sources are on device 5, so the volume appears once, under the path of the source added
  // last. After "three" is added the path changes but the number of volumes does not.
  EXPECT_EQ(c.DiskSpace->Path, "/home/u/two");
  EXPECT_EQ(c.DiskSpace->FreeBytes, 10ull << 30);
  // Used space is the total less the free space: 100 GiB less 10 GiB gives 90 GiB.
  EXPECT_EQ(c.DiskSpace->UsedBytes, (100ull << 30) - (10ull << 30));
  ASSERT_EQ(c.DiskSpace->Extra.size(), 1u);
  EXPECT_EQ(c.DiskSpace->Extra[0].Path, dataDir);
  // Further volumes hang in one flat list under the first; an entry of that list has no list of
  // its own.
  EXPECT_TRUE(c.DiskSpace->Extra[0].Extra.empty());
  AddSource("three");
  c = Collect();
  EXPECT_EQ(c.DiskSpace->Path, "/home/u/three");
  EXPECT_EQ(c.DiskSpace->Extra.size(), 1u);
  // One source: its path, then the data directory; an unknown source: the
  // data directory alone; a failed query skips its path.
  c = Collect(one);
  EXPECT_EQ(c.DiskSpace->Path, "/home/u/one");
  EXPECT_EQ(c.DiskSpace->Extra.at(0).Path, dataDir);
  c = Collect(999);
  EXPECT_EQ(c.DiskSpace->Path, dataDir);
  EXPECT_TRUE(c.DiskSpace->Extra.empty());
  // With device 5 failing, the source's own path yields nothing and the data directory moves up to
  // be the main entry. When device 9 fails as well there is no entry left, and the field is absent
  // rather than zero.
  machine->failing = {5};
  c = Collect(two);
  EXPECT_EQ(c.DiskSpace->Path, dataDir);
  machine->failing = {5, 9};
  EXPECT_FALSE(Collect().DiskSpace);
}

TEST_F(DiagnoseCollector, MemoryAndItsLimit) {
  auto c = Collect();
  ASSERT_TRUE(c.MemoryUsage);
  // The machine's memory comes in MiB and is reported in bytes, hence the shift by 20, while the
  // heap is reported in whole MiB. The two zeros at the end are the limit and the share of it in
  // use, as no guard is set here.
  EXPECT_EQ(*c.MemoryUsage, (ai::MemoryUsage{16384ull << 20, 8192ull << 20, 300, 0, 0}));
  machine->totalMB = 0;
  machine->availableMB = 0;
  EXPECT_EQ(*Collect().MemoryUsage, (ai::MemoryUsage{0, 0, 300, 0, 0}));
  // The five extra bytes check that the heap is rounded down to 750 MiB. Against a limit of 1000
  // that is 750 * 100 / 1000 = 75 percent.
  machine->heapBytes = (750ull << 20) + 5;
  Rebuild(nullptr, std::make_shared<diagFixedLimitGuard>(1000));
  EXPECT_EQ(*Collect().MemoryUsage, (ai::MemoryUsage{0, 0, 750, 1000, 75}));
  Rebuild(nullptr, std::make_shared<diagFixedLimitGuard>(0));  // a disabled guard has no limit
  EXPECT_EQ(Collect().MemoryUsage->LimitMB, 0u);
}

TEST_F(DiagnoseCollector, EmptyServerAndAllRemoteSource) {
  auto c = Collect();
  // With no source there is nothing to count, so these two parts are absent, while disk, memory
  // and safety settings do not depend on a source and are still reported.
  EXPECT_FALSE(c.BlobStats);
  EXPECT_FALSE(c.ManifestHealth);
  EXPECT_TRUE(c.SourceInfo.empty());
  ASSERT_TRUE(c.DiskSpace);
  EXPECT_EQ(c.DiskSpace->Path, dataDir);
  EXPECT_TRUE(c.MemoryUsage);
  EXPECT_TRUE(c.SafetyConfig);

  fs::create_directories(dataDir + "/db");
  // The temporary stream is closed at the end of the statement, so the 1234 bytes are on disk
  // before Collect measures the file. The folder has to exist first, since a stream does not
  // create it.
  std::ofstream(dataDir + "/db/tarnel.db") << std::string(1234, 'x');
  AddSource("remote", {"cloud://3/team", "peer://9/r1", "webdavs://h/x"});
  c = Collect();
  ASSERT_TRUE(c.BlobStats);
  // Repositories with these three schemes have no local blob folder to walk, so the counts stay 0,
  // and the average is 0 too instead of a division by zero. The part is present all the same
  // because a source exists, and it carries the database size.
  EXPECT_EQ(*c.BlobStats, (ai::BlobStats{0, 0, 0, 0, 1234}));
}

TEST_F(DiagnoseCollector, BlobStatsOfTheFirstSource) {
  const std::string a = MakeRepo("a"), b = MakeRepo("b");
  // The remote repository sits between the two local ones to show that it is passed over and does
  // not end the walk.
  const int64_t first = AddSource("first", {a, "cloud://1/x", b});
  AddSource("second", {MakeRepo("c")});
  StoreBlob(a, Plain(1));
  StoreBlob(b, Plain(2));
  StoreBlob(b, Plain(3));
  // Not blobs: another extension, a folder named like one. The bare name
  // ".qz" is long enough to count.
  fs::create_directories(ombrel::simple::BlobDir(b) + "/zz/dir.qz");
  std::ofstream(ombrel::simple::BlobDir(b) + "/zz/.qz") << "x";
  std::ofstream(ombrel::simple::BlobDir(b) + "/zz/a.tmp") << "x";
  int64_t bytes = 0;
  for (const auto& repo : {a, b}) {
    for (const auto& e : fs::recursive_directory_iterator(ombrel::simple::BlobDir(repo))) {
      // The suffix is compared as text because the standard path type sees no extension in a bare
      // ".qz". The regular-file test drops the folder "dir.qz".
      if (e.is_regular_file() && e.path().string().ends_with(".qz")) bytes += e.file_size();
    }
  }
  auto c = Collect();
  ASSERT_TRUE(c.BlobStats);
  // One blob in the first repository, two in the second and the bare ".qz" file make 4; the ".tmp"
  // file and the folder do not count.
  EXPECT_EQ(c.BlobStats->TotalBlobs, 4);
  EXPECT_EQ(c.BlobStats->TotalBytes, bytes);
  EXPECT_EQ(c.BlobStats->AvgBlobBytes, bytes / 4);
  EXPECT_EQ(c.BlobStats->OrphanBlobs, 0);
  EXPECT_EQ(Collect(first).BlobStats->TotalBlobs, 4);
  // The sources, each with its exclusions.
  ASSERT_EQ(c.SourceInfo.size(), 2u);
  EXPECT_EQ(c.SourceInfo[0].SourceID, first);
  EXPECT_EQ(c.SourceInfo[0].Path, "/home/u/first");
  EXPECT_EQ(Collect(first).SourceInfo.size(), 1u);
  EXPECT_TRUE(Collect(999).SourceInfo.empty());
}

TEST_F(DiagnoseCollector, SafetyPresetFromTheFiveNewestCollections) {
  auto c = Collect();
  // These are the values reported while no clean-up row names another preset.
  EXPECT_EQ(*c.SafetyConfig, (ai::SafetyConfig{"normal", "5m", "4h", "1d"}));
  AddCleanup("gc", "run with AGGRESSIVE preset: aborted", 60);
  // The five rows are 10 down to 6 seconds old, all newer than the collection of 60 seconds ago.
  // They push it out of the five rows examined for the preset, although none of them is a
  // collection itself.
  for (int i = 0; i < 5; ++i) AddCleanup("verify", "", 10 - i);
  EXPECT_EQ(Collect().SafetyConfig->SafetyPreset, "normal");  // sixth newest
  AddCleanup("gc", "", 1);
  // The preset is found in the row's error text whatever its case: here "Aggressive", in the
  // oldest row "AGGRESSIVE".
  AddCleanup("gc", "Aggressive safety", 0);
  EXPECT_EQ(Collect().SafetyConfig->SafetyPreset, "aggressive");
  // The history keeps the collections among the ten newest rows.
  c = Collect();
  // There are eight rows by now, fewer than the ten the history looks at, so all three collections
  // appear, newest first, and the "verify" rows are dropped.
  ASSERT_EQ(c.GCHistory.size(), 3u);
  EXPECT_EQ(c.GCHistory[0], (ai::GCRun{clock->Now().Unix() * 1'000'000, "gc", 4, 4096, "Aggressive safety"}));
  EXPECT_EQ(c.GCHistory[1].Error, "");
  EXPECT_EQ(c.GCHistory[2].Error, "run with AGGRESSIVE preset: aborted");
}

TEST_F(DiagnoseCollector, ManifestHealthCountsCorruptNotAbsent) {
  CaptureLog log;
  const std::string good = MakeRepo("good"), none = MakeRepo("none"), bad = MakeRepo("bad");
  const int64_t s = AddSource("docs", {good, none, bad, "cloud://2/x"});
  // The snapshot is recorded once for the source, while manifests are saved in two of its
  // repositories, so "none" is the local one without a manifest.
  AddSnapshot(s, 1'700'000'000, 10);
  SaveManifest(good, s, 1'700'000'000, {StoreBlob(good, Plain(1))});
  SaveManifest(bad, s, 1'700'000'000, {StoreBlob(bad, Plain(1))});
  for (const auto& e :
       fs::directory_iterator(ombrel::simple::ManifestDirIn(ombrel::simple::MetaDir(bad), CloudID(s)))) {
    // Overwrites the saved manifests in place: the files still exist but no longer load, which is
    // what separates corrupt from missing.
    std::ofstream(e.path(), std::ios::trunc) << "not a manifest";
  }
  const fs::path trash = fs::path(ombrel::simple::MetaDir(good)) / "trash";
  fs::create_directories(trash / "one");
  std::ofstream(trash / "two") << "x";
  std::ofstream(trash / "three") << "x";

  auto c = Collect(s);
  ASSERT_TRUE(c.ManifestHealth);
  EXPECT_EQ(c.ManifestHealth->CorruptManifest, 1);
  // Trash is counted by entry, so the folder "one" counts as one, like each of the two files.
  EXPECT_EQ(c.ManifestHealth->TrashCount, 3);
  EXPECT_EQ(c.ManifestHealth->TotalSnapshots, 1);
  EXPECT_EQ(log.Count("diagnose: manifest failed to load (counted as corrupt)"), 1u);
  EXPECT_EQ(log.Count("repo=" + bad), 1u);
  // The repository without a manifest is the one the backup health calls
  // missing.
  EXPECT_EQ(c.ManifestHealth->MissingManifest, std::vector<std::string>{base::Format("source_%d", s)});
  EXPECT_EQ(Collect().ManifestHealth->MissingManifest, c.ManifestHealth->MissingManifest);

  // A source that cannot be read: the field is absent, with a warning.
  EXPECT_FALSE(Collect(999).ManifestHealth);
  EXPECT_EQ(log.Count("diagnose: collect manifest health failed"), 1u);
}

TEST_F(DiagnoseCollector, CloudSyncStatus) {
  const int64_t s = AddSource("s");
  AddPendingSync(s, "pending", std::chrono::minutes(1));
  AddPendingSync(s, "pending", std::chrono::minutes(1));
  AddPendingSync(s, "syncing", std::chrono::minutes(45));
  // As old as the entry before it, but a last retry five minutes ago keeps it from counting as
  // stuck: the later retry, not the creation, decides.
  const int64_t retried = AddPendingSync(s, "syncing", std::chrono::minutes(45));
  SetLastRetry(retried, clock->Now().Add(-std::chrono::minutes(5)).UnixMicro());  // retried lately: not stuck
  const int64_t a1 = AddPendingSync(s, "abandoned", std::chrono::hours(3), "HTTP 403 Forbidden");
  const int64_t a2 = AddPendingSync(s, "abandoned", std::chrono::hours(3), "connection reset by peer");
  AddPendingSync(s, "abandoned", std::chrono::hours(3), "Token EXPIRED");
  AddPendingSync(s, "abandoned", std::chrono::hours(3), "");
  SetLastRetry(a1, 1'000);
  SetLastRetry(a2, 5'000);
  auto c = Collect();
  ASSERT_TRUE(c.CloudSyncStatus);
  // In order: two pending, one stuck, the latest retry among the abandoned entries (5'000 rather
  // than 1'000), and two access errors, from "403 Forbidden" and "Token EXPIRED". The retry of the
  // syncing entry is far later than 5'000, so it plainly does not feed the third value.
  EXPECT_EQ(*c.CloudSyncStatus, (ai::CloudSyncStatus{2, 1, 5'000, 2}));
}

TEST_F(DiagnoseCollector, IsAuthErrorMessage) {
  // The match is on parts of words after lower-casing, so "credentials" is caught by "credential",
  // and a bare "401" is enough. Words outside the list, as in the two network errors at the end,
  // do not match.
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"", false},
               {"upload failed: status 403", true},
               {"401", true},
               {"OAuth token REVOKED", true},
               {"Permission denied", true},
               {"please LOGIN again", true},
               {"credentials invalid", true},
               {"Unauthorized", true},
               {"forbidden", true},
               {"certificate expired", true},
               {"read: connection reset by peer", false},
               {"i/o timeout", false}};
  for (const auto& c : cases) EXPECT_EQ(isAuthErrorMessage(c.text), c.want) << c.text;
}

TEST_F(DiagnoseCollector, FormatDurationCompact) {
  using namespace std::chrono;
  // A larger unit is used when it divides the minutes exactly: 90 minutes stays "90m" and 36 hours
  // stays "36h", but 48 hours becomes "2d". Seconds are cut off first, so 150 seconds gives "2m"
  // and 59 seconds gives "0", as do zero and negative durations.
  struct Case {
    base::Duration d;
    const char* want;
  } cases[] = {{minutes(5), "5m"}, {minutes(90), "90m"}, {hours(2), "2h"}, {hours(36), "36h"},   {hours(24), "1d"},
               {seconds(59), "0"}, {seconds(0), "0"},    {-hours(1), "0"}, {seconds(150), "2m"}, {hours(48), "2d"}};
  for (const auto& c : cases) EXPECT_EQ(formatDurationCompact(c.d), c.want) << c.want;
}

TEST_F(DiagnoseCollector, NotionNotesAndTLS) {
  CaptureLog log;
  const int64_t one = AddSource("one");
  const int64_t two = AddSource("two");
  AddNote(one, "ai", 1);
  AddNote(one, "push", 2);
  AddNote(one, "", 3);
  AddNote(two, "ai", 1);
  // Total, AI and push notes, then the retention: the note with an empty origin is in the total of
  // 4 but in neither of the other counts.
  EXPECT_EQ(*Collect().AiNotesStatus, (ai::AiNotesStatus{4, 2, 1, 0}));
  EXPECT_EQ(*Collect(two).AiNotesStatus, (ai::AiNotesStatus{1, 1, 0, 0}));
  EXPECT_TRUE(Collect().NotionStatus.empty());
  EXPECT_FALSE(Collect().TLSStatus);

  auto notion = std::make_shared<diagFakeNotion>();
  notion->accounts = {{4, "Wiki", true, false, 1'700'000'000, "rate limited", "error", 12}};
  Rebuild(notion, nullptr);
  // Set after Rebuild, because the new collector starts without a provider. The status is filled
  // in afterwards and still shows up, as it is read during Collect.
  collector->SetTLSInfoProvider(tls);
  tls->status.Enabled = true;
  tls->status.Platform = "linux";
  auto c = Collect();
  // The reported account orders its fields differently from the input: status, last sync and error
  // come before the token and auto-sync flags. Both sides are filled by position, so a reordered
  // field has to be moved here as well.
  EXPECT_EQ(c.NotionStatus,
            (std::vector<ai::NotionSource>{{4, "Wiki", "error", 1'700'000'000, "rate limited", true, false, 12}}));
  ASSERT_TRUE(c.TLSStatus);
  EXPECT_EQ(*c.TLSStatus, tls->status);
  notion->fail = true;
  EXPECT_TRUE(Collect().NotionStatus.empty());
  // Checked before the next Collect, since the Notion fake keeps failing and would add a second
  // warning.
  EXPECT_EQ(log.Count("diagnose: collect notion status failed"), 1u);
  // Removing the table makes the count query fail; the "count notes: " prefix in the log shows
  // that the adapter's error reached the warning.
  ASSERT_TRUE(tdb.db->Exec(bg, "DROP TABLE snapshot_notes").ok());
  EXPECT_FALSE(Collect().AiNotesStatus);
  EXPECT_EQ(log.Count("diagnose: collect ai notes status failed"), 1u);
  EXPECT_EQ(log.Count("count notes: "), 1u);
}

// The whole context as outside callers read it.
TEST_F(DiagnoseCollector, JSONGolden) {
  const std::string repo = MakeRepo("repo");
  const int64_t s = AddSource("docs", {repo});
  ASSERT_TRUE(
      sourceSvc->Update(bg, s, source::UpdateSourceRequest{.ExcludePatterns = std::vector<std::string>{"*.tmp"}}).ok());
  AddSnapshot(s, 1'700'000'000, 10);
  SaveManifest(repo, s, 1'700'000'000, {StoreBlob(repo, Plain(1))});
  AddLog(s, "warn", "backup.completed", "source=docs, done, failed=1", std::chrono::minutes(1));
  AddCleanup("gc", "", 30);
  AddPendingSync(s, "pending", std::chrono::minutes(1));
  AddNote(s, "ai", 1);
  collector->SetTLSInfoProvider(tls);
  tls->status.Enabled = true;
  tls->status.CertExpiry = 1'900'000'000;
  tls->status.DaysToExpiry = 300;
  tls->status.SANs = {"127.0.0.1", "localhost"};
  tls->status.Platform = "linux";
  // Gives the data directory a device of its own, so that it is listed as an extra volume beside
  // the source's path.
  machine->volumes[dataDir] = 2;
  std::string got = base::JsonEncode(ai::ToJson(Collect(s)));
  // The fixture's root directory is replaced with a fixed word so that the text can be compared.
  // The loop ends when the root no longer occurs.
  for (size_t at; (at = got.find(root)) != std::string::npos;) got.replace(at, root.size(), "$ROOT");
  // The warning of one minute ago has the stamp 1799999940000000, so the fixture's clock stands at
  // 1800000000 seconds. The 5547 bytes are the size the engine gives the stored blob; a change of
  // its storage format changes this text. Some empty fields are left out, such as the collection's
  // error, while counts like "stuck_syncs" are written even when 0.
  EXPECT_EQ(got,
            R"({"recent_errors":[{"timestamp":1799999940000000,"level":"warn","stage":"backup","message_key":"backu)"
            R"(p.completed","message":"source=docs, done, failed=1","source_id":1}],"backup_status":{"is_running":f)"
            R"(alse},"disk_space":{"total_bytes":107374182400,"used_bytes":53687091200,"free_bytes":53687091200,"pa)"
            R"(th":"/home/u/docs","extra":[{"total_bytes":107374182400,"used_bytes":53687091200,"free_bytes":536870)"
            R"(91200,"path":"$ROOT/data"}]},"memory_usage":{"total_bytes":17179869184,"available_bytes":8589934592,)"
            R"("working_set_mb":300},"gc_history":[{"timestamp":1799999970000000,"action":"gc","blobs_removed":4,"b)"
            R"(ytes_freed":4096}],"blob_stats":{"total_blobs":1,"total_bytes":5547,"orphan_blobs":0,"avg_blob_bytes)"
            R"(":5547,"db_size_bytes":0},"source_info":[{"source_id":1,"path":"/home/u/docs","exclude_patterns":["*)"
            R"(.tmp"]}],"safety_config":{"safety_preset":"normal","min_blob_age":"5m","margin_between_gc":"4h","tra)"
            R"(sh_retention":"1d"},"manifest_health":{"total_snapshots":1,"corrupt_manifests":0,"trash_count":0},"c)"
            R"(loud_sync_status":{"pending_syncs":1,"stuck_syncs":0,"auth_errors":0},"ai_notes_status":{"total_note)"
            R"(s":1,"ai_notes":1,"push_notes":0},"tls_status":{"enabled":true,"ca_trusted":false,"cert_expiry":1900)"
            R"(000000,"days_to_expiry":300,"sans":["127.0.0.1","localhost"],"platform":"linux"}})");
}

}  // namespace
}  // namespace tarnel::services
