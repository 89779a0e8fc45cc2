// Backups through the backup service into real temporary repositories, with
// the configuration database, the session service, the key store and the
// event bus of the server.
#include <gtest/gtest.h>

#include <filesystem>

#include "ombrel-core/simple/keyfile.h"
#include "ombrel-core/simple/layout.h"
#include "ombrel-core/simple/local_blob_store.h"
#include "ombrel-core/simple/manifest_list.h"
#include "ombrel-core/simple/registry.h"
#include "ombrel-core/simple/repo.h"
#include "pkg/infra/services/backup/backup_service_impl.h"
#include "pkg/infra/services/backup/testing/backup_e2e_fixture.h"
#include "pkg/infra/sqlite/pin_repo.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CountFiles;
using testing::WriteFile;

// Tests use the service in two ways. StartBackup hands back a session id while the run goes on, so
// they wait for an event or poll the stored session; after BackupSource they check the results
// directly. Time between runs passes only by advancing the fixture's clock.
class BackupE2E : public testing::BackupE2EFixture {};

TEST_F(BackupE2E, LocalRepoRun) {
  auto repo = db.dir.path() / "repo";
  auto src = makeSource("docs", {repo.string()});
  // The run works in the background, so the subscription must exist before it starts or its end
  // could be missed.
  auto completed = *bus->Subscribe(event::kBackupCompleted);
  auto id = svc->StartBackup(bg, src.ID, "api", false);
  ASSERT_TRUE(id.ok()) << id.error().message();
  // The id is the start time in microseconds, an underscore and the source's id: source 7 started
  // at 1000000 gives 1000000_7. The equality holds because nothing advances the clock here.
  EXPECT_EQ(*id, base::Format("%d_%d", clock->Now().UnixMicro(), src.ID)) << "the session id comes back at once";

  auto ev = completed->ReceiveFor(20s);
  ASSERT_TRUE(ev.has_value());
  auto done = std::any_cast<event::BackupCompletedEvent>(*ev);
  EXPECT_EQ(done.SourceID, src.ID);
  EXPECT_GT(done.SnapshotTime, 0);
  // The event does not prove that the session's row is already saved, so the row is polled.
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    auto s = sessionOf(src.ID);
    return s && s->Status == "completed";
  }));
  auto s = *sessionOf(src.ID);
  EXPECT_EQ(s.ID, *id);
  EXPECT_EQ(s.Trigger, "api");
  EXPECT_EQ(s.TotalFiles, 2);
  // One timestamp identifies the snapshot everywhere: the event, the session and the snapshot list
  // must agree on it.
  EXPECT_EQ(s.SnapshotTime, done.SnapshotTime);

  auto stored = reread(src.ID);
  EXPECT_EQ(stored.LastStatus, "success");
  EXPECT_EQ(stored.FileCount, 2);
  // Manifests lie in a folder named by the device id and the source's id, here dev1 followed by
  // the row id.
  auto list = ombrel::simple::ListManifests(ombrel::simple::MetaDir(repo.string()), "dev1/" + std::to_string(src.ID));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->manifests.size(), 1u);
  auto page = snapshots->List(bg, src.ID, {});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].Timestamp, done.SnapshotTime);
  EXPECT_EQ(page->Items[0].FileCount, 2);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return activityCount(src.ID, "backup.completed") == 1; }));

  // The answer is kept and checked below instead of being asked for again, because asking uses it
  // up once the run has ended.
  auto progress = svc->GetProgress(bg, src.ID);
  ASSERT_TRUE(progress.ok());
  ASSERT_TRUE(progress->has_value());
  EXPECT_EQ((*progress)->Phase, "complete");
  EXPECT_EQ((*progress)->Trigger, "api");
  EXPECT_FALSE(svc->GetProgress(bg, src.ID)->has_value()) << "an ended run is reported once";
}

// The source's metadata reaches the repository's registry once the run has
// recorded its snapshot: a pin and the exclude patterns are in the
// registry when the run returns, beside the engine's record of the
// snapshot; a later run keeps them.
class BackupRegistryE2E : public testing::BackupE2EFixture {
 protected:
  // The service and the test share one pin repository, so a pin the test creates is one the run
  // can read.
  void configure(BackupServiceDeps& deps) override {
    pins = sqlite::NewPinRepo(db.db);
    deps.PinRepo = pins;
  }
  std::shared_ptr<snapshot::PinRepo> pins;
};

TEST_F(BackupRegistryE2E, MetadataFollowsTheRecord) {
  auto repo = db.dir.path() / "repo";
  auto src = makeSource("docs", {repo.string()});
  // The cloud id the engine names the registry by.
  const std::string cloudID = "dev1/" + std::to_string(src.ID);
  // The id is stored before the first run, so the registry loaded below is the one both the engine
  // and the service write to.
  src.CloudID = cloudID;
  src.ExcludePatterns = {"*.tmp"};
  ASSERT_TRUE(sources->Update(bg, &src).ok());
  // The pin exists only in the database at this point; finding 42 and the note in the registry
  // shows that the run carried them over.
  ASSERT_TRUE(pins->Create(bg, snapshot::Pin{src.ID, repo.string(), 42, "before the move", 7}).ok());
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    clock->Advance(std::chrono::minutes(1));  // past the least interval between runs
    ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
    auto page = snapshots->List(bg, src.ID, {});
    ASSERT_TRUE(page.ok());
    ASSERT_FALSE(page->Items.empty());
    auto reg = ombrel::simple::LoadSourceRegistry(ombrel::simple::MetaDir(repo.string()), cloudID);
    ASSERT_TRUE(reg.ok()) << reg.error().message();
    // On the second pass this must still be 1: the run replaces the registry's pins and does not
    // append the same one again.
    ASSERT_EQ(reg->Pins.size(), 1u);
    EXPECT_EQ(reg->Pins[0].SnapshotTime, 42);
    EXPECT_EQ(reg->Pins[0].Note, "before the move");
    ASSERT_TRUE(reg->Settings.has_value());
    EXPECT_EQ(reg->Settings->Excludes, src.ExcludePatterns);
    // This field comes from the engine's record, so it shows that writing pins and settings did
    // not wipe that record out.
    EXPECT_FALSE(reg->LastSnapshot.empty());
  }
}

// A repository inside its own source is left out of every run, also when
// the source's stored excludes do not name it (made after the source, or
// by the first run's auto-init): the snapshots hold the source's two files
// and nothing of the repository.
TEST_F(BackupE2E, RepositoryInsideItsSourceIsNeverBackedUp) {
  const fs::path srcDir = db.dir.path() / "src-self";
  // The path is built before the source exists, from the folder name makeSource is expected to use
  // for "self".
  const fs::path repo = srcDir / "Backups" / "repo";
  auto src = makeSource("self", {repo.string()});
  // If makeSource chose another folder, the repository would lie outside the source and the test
  // would pass without proving anything.
  ASSERT_EQ(src.Path, srcDir.string());
  ASSERT_TRUE(src.ExcludePatterns.empty());
  for (int run = 0; run < 2; ++run) {
    // The last argument is false on the first run and true on the second, so the exclusion is
    // checked with both values.
    auto id = svc->StartBackup(bg, src.ID, "api", run == 1);
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_TRUE(base::testing::WaitUntil([&] {
      // Comparing the id matters on the second pass, when the first run's completed session is
      // already there and would satisfy the status alone.
      auto s = sessionOf(src.ID);
      return s && s->ID == *id && s->Status == "completed";
    })) << "run "
        << run;
    // By the second run the repository holds the first run's blobs and manifest; were it scanned,
    // the count would rise above 2.
    EXPECT_EQ(sessionOf(src.ID)->TotalFiles, 2) << "run " << run;
    clock->Advance(2min);
  }
  auto list = ombrel::simple::ListManifests(ombrel::simple::MetaDir(repo.string()), "dev1/" + std::to_string(src.ID));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->manifests.size(), 2u);
  for (const auto& m : list->manifests) {
    EXPECT_EQ(m->Stats.FileCount, 2);
    // "Backups" is the source's own folder; the repository below it is not.
    for (const auto& [dir, rec] : m->Dirs) {
      // The search matches anywhere in the path, so it also catches folders deeper inside the
      // repository.
      EXPECT_EQ(dir.find("Backups/repo"), std::string::npos) << dir;
      // The record can be null, so it is tested before use. Backups may appear as a folder, but
      // with no subfolder listed.
      if (rec && dir == "Backups") EXPECT_TRUE(rec->SubDirs.empty()) << dir;
    }
  }
}

TEST_F(BackupE2E, TooRecentThenRunsLater) {
  auto repo = db.dir.path() / "repo";
  auto src = makeSource("docs", {repo.string()});
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  // The blobs lie under qz, so this count leaves out manifests and other metadata.
  int64_t blobs = CountFiles(repo / "qz");
  EXPECT_GT(blobs, 0);

  // The least interval is 30 s, so after 5 s the error must ask for the remaining 25 s.
  clock->Advance(5s);
  auto again = svc->BackupSource(bg, src.ID, "manual");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), backup::ErrTooRecent));
  EXPECT_EQ(again.error().message(),
            base::Format("backup started too recently: source %d (docs), please wait 25s", src.ID));
  // Is only tells the kind of the error; As reaches the typed error that carries the remaining
  // time.
  const auto* tr = base::As<backup::TooRecentError>(again.error());
  ASSERT_NE(tr, nullptr);
  EXPECT_EQ(tr->RetryAfter, base::Duration(25s));

  // This brings the total to exactly 30 s, so the run is allowed at the limit itself and not only
  // past it.
  clock->Advance(25s);
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  EXPECT_EQ(CountFiles(repo / "qz"), blobs) << "an unchanged tree stores no new blob";
  auto list = ombrel::simple::ListManifests(ombrel::simple::MetaDir(repo.string()), "dev1/" + std::to_string(src.ID));
  ASSERT_TRUE(list.ok());
  // A run over an unchanged tree still writes its own manifest, so there are two although no blob
  // was added.
  EXPECT_EQ(list->manifests.size(), 2u);
}

// The check after the engine's run, before the snapshot counts as
// complete: every blob the new manifest references is looked for, so a
// blob that a collection elsewhere took while the run deduplicated against
// it fails the run wherever it lies in the manifest, not only where a
// sample of a few blobs would look.
TEST_F(BackupE2E, EveryReferencedBlobCheckedBeforeComplete) {
  auto repo = db.dir.path() / "repo";
  auto src = makeSource("docs", {repo.string()});
  // Each file has different text and so a blob of its own; with equal contents, one missing blob
  // would stand for several files.
  for (int i = 0; i < 40; ++i) {
    WriteFile(fs::path(src.Path) / "many" / ("f" + std::to_string(100 + i)), "content " + std::to_string(i));
  }
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  auto m = ombrel::simple::LoadLatestCompactManifest(ombrel::simple::MetaDir(repo.string()),
                                                     "dev1/" + std::to_string(src.ID));
  ASSERT_TRUE(m.ok()) << m.error().message();
  std::vector<std::string> hashes;
  // The hashes keep the manifest's order, so an index below is a position in the manifest.
  for (size_t i = 0; i < (*m)->FileCount(); ++i) hashes.push_back((*m)->ExpandFile(i).ContentHash);
  ASSERT_GE(hashes.size(), 40u);
  // The check is called on the implementation class, so the service is cast down to it first.
  auto impl = std::dynamic_pointer_cast<backupService>(svc);
  ASSERT_NE(impl, nullptr);
  ombrel::simple::LocalBlobStore store(repo.string());
  auto check = [&] { return impl->verifyManifestBlobs(bg, src, repo.string(), **m, ""); };
  ASSERT_TRUE(check()) << "every blob is there after the run";

  // One blob gone at a time, at positions an even sample of a few would
  // step over, and at the ends.
  for (size_t at : {size_t{1}, size_t{2}, size_t{7}, hashes.size() / 2 + 1, hashes.size() - 1}) {
    SCOPED_TRACE("blob " + std::to_string(at) + " of " + std::to_string(hashes.size()));
    const std::string path = store.BlobPath(hashes[at]);
    const std::string kept = path + ".kept";
    // The blob is renamed and not deleted, so it can be put back and each pass has just one
    // missing.
    fs::rename(path, kept);
    EXPECT_FALSE(check());
    fs::rename(kept, path);
  }
  // Passing again with everything back in place ties the failures to the missing blobs, not to
  // something the earlier checks left behind.
  EXPECT_TRUE(check());
}

TEST_F(BackupE2E, EncryptedRepoKeyFromKeyStore) {
  auto repo = db.dir.path() / "enc";
  ASSERT_TRUE(ombrel::simple::InitRepoWithPassword(repo.string(), "dev1", "pw-1234").ok());
  auto key = ombrel::simple::UnlockRepoWithPassword(repo.string(), "pw-1234");
  ASSERT_TRUE(key.ok());
  auto locked = db.dir.path() / "enc-nokey";
  ASSERT_TRUE(ombrel::simple::InitRepoWithPassword(locked.string(), "dev1", "pw-5678").ok());
  // Both repositories are encrypted, but only the first one's key is stored; the second has to
  // fail for want of a key.
  ASSERT_TRUE(keys->SaveKey(bg, repo.string(), key->view()).ok());

  auto src = makeSource("secret", {repo.string(), locked.string()});
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok()) << "one repository succeeded";
  auto metaCloud = "dev1/" + std::to_string(src.ID);
  auto files = ombrel::simple::readManifestFiles(ombrel::simple::ManifestsDir(repo.string()) + "/" + metaCloud);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  // The blobs are sealed with the stored key: no blob carries a file's text.
  int64_t blobs = 0;
  for (auto& e : fs::recursive_directory_iterator(repo / "qz")) {
    if (!e.is_regular_file()) continue;
    ++blobs;
    // The fixture writes "alpha secret" into a.txt, so a blob stored in the clear would contain
    // these words.
    EXPECT_EQ(base::testing::ReadFileText(e.path()).find("alpha secret"), std::string::npos);
  }
  EXPECT_GT(blobs, 0);

  auto page = snapshots->List(bg, src.ID, {});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_FALSE(fs::exists(ombrel::simple::ManifestsDir(locked.string()) + "/" + metaCloud))
      << "a repository whose key is not unlocked is not written";
  auto stored = reread(src.ID);
  // One repository out of two is enough for the source's status to be success; the failure of the
  // other shows in the activity entry below.
  EXPECT_EQ(stored.LastStatus, "success");
  ASSERT_TRUE(base::testing::WaitUntil([&] { return activityCount(src.ID, "backup.partially_completed") == 1; }));
}

TEST_F(BackupE2E, RemoteOnlyUsesCacheRepo) {
  base::testing::CaptureLog log;
  auto src = makeSource("cloudy", {"cloud://3/backups"});
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  // A source with only remote paths is backed up into this local folder, named by the source's id.
  // The dry run falls back to the same place.
  auto cache = data / "local-repos" / std::to_string(src.ID);
  EXPECT_TRUE(ombrel::simple::IsQZRepo(cache.string()));
  EXPECT_GT(CountFiles(cache / "qz"), 0);
  EXPECT_EQ(log.Count("remote repositories not uploaded: no upload service"), 1u);
  EXPECT_GE(log.Count("cloud://3/backups"), 1u);

  // Exactly the least interval between runs, so the second one is not refused as too recent.
  clock->Advance(30s);
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok()) << "the cache repository is reused";
  EXPECT_EQ(ombrel::simple::ListManifests(ombrel::simple::MetaDir(cache.string()), "dev1/" + std::to_string(src.ID))
                ->manifests.size(),
            2u);
  // Without an upload the remote repository has no "syncing" row.
  auto rows =
      db.Count("SELECT count(*) FROM snapshot_targets WHERE source_id = ? AND repo_path LIKE 'cloud://%'", {src.ID});
  EXPECT_EQ(rows, 0);
}

TEST_F(BackupE2E, AllLocalFailedWithRemoteFails) {
  auto bad = db.dir.path() / "keyonly";
  fs::create_directories(bad / ".tarnel-backup");
  // A key file without config.json looks like an encrypted repository that lost its configuration.
  // Creating a plain one over it is what the run must refuse.
  WriteFile(bad / ".tarnel-backup" / "repo.key", "{}");
  // The remote path does not rescue the run: when each local repository has failed, there is
  // nothing to upload from.
  auto src = makeSource("docs", {bad.string(), "cloud://3/x"});
  auto failed = *bus->Subscribe(event::kBackupFailed);
  auto id = svc->StartBackup(bg, src.ID, "schedule", false);
  ASSERT_TRUE(id.ok());
  auto ev = failed->ReceiveFor(20s);
  ASSERT_TRUE(ev.has_value());
  auto f = std::any_cast<event::BackupFailedEvent>(*ev);
  EXPECT_EQ(f.Error, base::Format("all repositories failed: %s: repo contains a key file but no readable config.json; "
                                  "refusing to auto-init plaintext over it",
                                  bad.string()));
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    auto s = sessionOf(src.ID);
    return s && s->Status == "failed";
  }));
  EXPECT_EQ(reread(src.ID).LastStatus, "failed");
  // The refusal has to come before anything is written, so config.json and blobs must both be
  // absent.
  EXPECT_EQ(CountFiles(bad), 1) << "nothing but the key file";
}

TEST_F(BackupE2E, CancelDuringLockWaitFailsRepo) {
  base::testing::CaptureLog log;
  auto repo = db.dir.path() / "repo";
  auto src = makeSource("docs", {repo.string()});
  // The test holds the lock under the name gc, which forces the run to wait for as long as the
  // test needs.
  auto gc = locks->AcquireRepoOpLock(repo.string(), "gc");
  ASSERT_TRUE(gc.ok());
  auto cancelled = *bus->Subscribe(event::kBackupCancelled);
  ASSERT_TRUE(clock->WaitForSleepers(1)) << "the stale-progress sweep";
  // The sweep sleeps on the same clock, so the run's timer is recognised as one sleeper more than
  // before the start.
  size_t sleepers = clock->Sleepers();
  ASSERT_TRUE(svc->StartBackup(bg, src.ID, "api", false).ok());
  ASSERT_TRUE(clock->WaitForSleepers(sleepers + 1)) << "the 3 s warning timer";
  // The clock may move only once the timer is waiting on it; advanced earlier, the 3 s would pass
  // before the timer was set.
  clock->Advance(3s);
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return log.Count("backup waiting for repo operation lock (GC or cleanup in progress)") == 1; }));
  // A run that is waiting for the lock counts as running, which is what lets it be cancelled.
  EXPECT_TRUE(svc->IsRunning(src.ID));
  ASSERT_TRUE(svc->CancelBackup(bg, src.ID).ok());
  ASSERT_TRUE(cancelled->ReceiveFor(20s).has_value());
  ASSERT_TRUE(base::testing::WaitUntil([&] {
    auto s = sessionOf(src.ID);
    return s && s->Status == "cancelled";
  }));
  EXPECT_FALSE(fs::exists(repo / ".tarnel-backup")) << "the repository is not written without its lock";
  // The cancelled waiter must neither take nor release a lock that belongs to someone else.
  EXPECT_EQ(locks->Holder(repo.string()), "gc");
  auto stored = reread(src.ID);
  EXPECT_EQ(stored.LastStatus, "cancelled");
  EXPECT_EQ(stored.LastError, "备份已取消");
  (*gc)();
}

TEST_F(BackupE2E, DryRunCountsAgainstTheLatestManifest) {
  base::testing::CaptureLog log;
  auto repo = db.dir.path() / "repo";
  // The first path is remote, so the dry run compares with the second one, which is local.
  auto src = makeSource("docs", {"cloud://1/x", repo.string()});
  fs::path root = src.Path;
  WriteFile(root / "logs" / "big.log", "log line");

  auto first = svc->DryRun(bg, src.ID);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // There is no manifest yet, so a.txt, sub/b.txt and logs/big.log all count as new.
  EXPECT_EQ(first->NewFiles, 3);
  EXPECT_EQ(first->TotalFiles, 3);
  EXPECT_EQ(log.Count("DryRun: failed to load latest manifest, treating as first backup"), 1u);

  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  // b.txt: new content of the same size; a.txt: same content, new time;
  // logs/ now excluded; c.txt new.
  WriteFile(root / "sub" / "b.txt", "BRAVO docs");
  // The new text has the old size, 10 bytes, so only a different time makes the dry run read the
  // file. Times are compared in whole seconds, and a quick rewrite could fall into the same one.
  fs::last_write_time(root / "sub" / "b.txt", fs::last_write_time(root / "sub" / "b.txt") + std::chrono::hours(1));
  // Size equal and time different leads to hashing, and the equal hash then puts the file among
  // the unchanged ones.
  fs::last_write_time(root / "a.txt", fs::last_write_time(root / "a.txt") + std::chrono::hours(3));
  WriteFile(root / "c.txt", "charlie");
  ASSERT_TRUE(sources->SetRepoPaths(bg, src.ID, {"cloud://1/x", repo.string()}).ok());
  auto stored = reread(src.ID);
  stored.ExcludePatterns = {"logs"};
  ASSERT_TRUE(sources->Update(bg, &stored).ok());

  int64_t before = CountFiles(repo);
  auto r = svc->DryRun(bg, src.ID);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->SourceName, "docs");
  EXPECT_EQ(r->NewFiles, 1);
  // "charlie" is 7 bytes and the changed b.txt 10. A changed file counts with its full size.
  EXPECT_EQ(r->NewBytes, 7 + 10);
  EXPECT_EQ(r->ChangedFiles, 1);
  EXPECT_EQ(r->UnchangedFiles, 1) << "a new time with the same content is unchanged";
  EXPECT_EQ(r->CachedBytes, 10);
  // The folder is skipped by name and never entered, so big.log does not count as an excluded
  // file.
  EXPECT_EQ(r->ExcludedDirs, 1);
  EXPECT_EQ(r->DeletedFiles, 1) << "the file of the now excluded folder";
  // Deleted files are included in the total: a.txt, b.txt and c.txt from the walk, plus big.log
  // from the manifest.
  EXPECT_EQ(r->TotalFiles, 4);
  // The 8 bytes are big.log's size as the manifest recorded it, giving 35 in all.
  EXPECT_EQ(r->TotalBytes, 10 + 10 + 7 + 8);
  EXPECT_EQ(CountFiles(repo), before) << "the dry run writes nothing";
}

TEST_F(BackupE2E, DryRunRefusals) {
  source::Source db_src;
  db_src.Path = "/x";
  db_src.Name = "db";
  db_src.SourceType = "database";
  db_src.Enabled = true;
  ASSERT_TRUE(sources->Create(bg, &db_src).ok());
  // Without a path the dry run would stop at the missing repository and never reach the check of
  // the source's type.
  ASSERT_TRUE(sources->SetRepoPaths(bg, db_src.ID, {"/r"}).ok());
  // A database source is scanned from its synced folder under the data directory. Nothing has
  // synced it here, so the folder is missing and the dry run refuses.
  auto r = svc->DryRun(bg, db_src.ID);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            base::Format("dry run not supported for unsynced virtual source %d (source_type=database)", db_src.ID));
  auto none = makeSource("bare", {});
  EXPECT_EQ(svc->DryRun(bg, none.ID).error().message(),
            base::Format("no repository paths configured for source %d", none.ID));
  EXPECT_EQ(svc->DryRun(bg, 4242).error().message(), "source 4242 not found");
}

}  // namespace
}  // namespace tarnel::services
