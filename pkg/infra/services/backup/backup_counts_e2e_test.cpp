// The counts a backup run reports for its source, over several
// repositories, the warnings it counts for what it left out, and the dry
// run of a source whose manifests live under its own cloud id.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <filesystem>

#include "pkg/infra/services/backup/testing/backup_e2e_fixture.h"

namespace tarnel::services {
namespace backup_counts_e2e_test {

namespace fs = std::filesystem;
using testing::WriteFile;

// The fixture supplies the database, repositories' services and clock, and this class gives the
// tests their own suite name. They make a source, run it, then compare what the session, the
// snapshot list and the stored source say about that run.
class BackupCounts : public testing::BackupE2EFixture {};

TEST_F(BackupCounts, SourceCountsOnceOverRepositoriesWithLinksAsWarnings) {
  auto a = db.dir.path() / "repo-a";
  auto b = db.dir.path() / "repo-b";
  auto src = makeSource("two", {a.string(), b.string()});
  const fs::path root = src.Path;
  fs::create_directories(root / "empty");
  fs::create_symlink(root / "a.txt", root / "link-to-a");
  // A link can be made without its target, but its parent folder must exist, so this relies on
  // makeSource having created sub.
  fs::create_symlink("/nowhere", root / "sub" / "dangling");

  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  auto s = sessionOf(src.ID);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->TotalFiles, 2);
  EXPECT_EQ(s->NewFiles, 2) << "two new files, written to two repositories";
  // The fixture ends each file's text with the source's name, so this is 9 + 9 = 18 bytes; adding
  // up both repositories would give 36.
  EXPECT_EQ(s->NewBytes, int64_t(std::string("alpha two").size() + std::string("bravo two").size()));
  EXPECT_EQ(s->WarningCount, 2) << "each link left out is a warning";
  auto all = snapshots->ListAll(bg);
  ASSERT_TRUE(all.ok());
  // Both repositories hold the snapshot, yet the list has one entry for the run.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().FileCount, 2);
  EXPECT_EQ(all->front().NewFiles, 2);
  EXPECT_EQ(all->front().DirCount, 2) << "sub and empty";
}

TEST_F(BackupCounts, AFileNameThatIsNotUTF8MakesThePartialRunSayWhy) {
  auto repo = db.dir.path() / "repo";
  auto src = makeSource("names", {repo.string()});
  // The byte 0xff never occurs in valid UTF-8. The dot also ends the hex escape; a hex digit in
  // its place would be read as part of it.
  WriteFile(fs::path(src.Path) / "bad\xff.txt", "latin-1 name");
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());

  // In a raw string the backslash is literal, so this expects the bad byte written out as the four
  // characters \xff, within quotes.
  const std::string named = R"("bad\xff.txt": file name is not valid UTF-8)";
  auto after = reread(src.ID);
  EXPECT_EQ(after.LastStatus, source::kStatusPartial);
  EXPECT_EQ(after.LastError, "1 file(s) could not be backed up: " + named);
  auto s = sessionOf(src.ID);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ErrorCount, 1);
  EXPECT_EQ(s->ErrorMessage, after.LastError);
  auto full = sessions->GetSession(bg, s->ID);
  ASSERT_TRUE(full.ok());
  bool listed = false;
  // The run may log other events too, so the search wants one that matches in both level and text.
  for (const auto& e : full->Events) listed = listed || (e.Level == "error" && e.Message == named);
  EXPECT_TRUE(listed) << "the session's errors name the file";
  // The other files are in the snapshot.
  EXPECT_EQ(s->TotalFiles, 2);
}

TEST_F(BackupCounts, DryRunReadsTheManifestsOfTheSourcesCloudID) {
  auto repo = db.dir.path() / "repo";
  auto src = makeSource("taken", {repo.string()});
  // A source taken over from another machine keeps that machine's id.
  auto stored = reread(src.ID);
  // This differs from the id made of the device and the source's row, so a reader using the wrong
  // one looks in another folder.
  stored.CloudID = "otherdev/77";
  ASSERT_TRUE(sources->Update(bg, &stored).ok());
  ASSERT_EQ(reread(src.ID).CloudID, "otherdev/77");
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  // Without manifests in this folder the dry run would have nothing to compare with, and the
  // counts below would prove nothing.
  ASSERT_TRUE(fs::exists(repo / ".tarnel-backup" / "manifests" / "otherdev" / "77"));

  auto r = svc->DryRun(bg, src.ID);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Had the dry run looked under the wrong id, it would find no manifest, treat this as a first
  // backup and report 2 new and 0 unchanged files.
  EXPECT_EQ(r->NewFiles, 0);
  EXPECT_EQ(r->UnchangedFiles, 2);
  EXPECT_EQ(r->TotalFiles, 2);
}

TEST_F(BackupCounts, RunEndsWhenEveryRepositoryHasAndProgressSaysSo) {
  auto src = makeSource("two", {(db.dir.path() / "repo-a").string(), (db.dir.path() / "repo-b").string()});
  // Subscribing comes before the run, so that none of its progress events is missed.
  auto events = *bus->Subscribe(event::kBackupProgress);
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  int completes = 0;
  // The run is over by now, so this drains what was published and stops at the first 200 ms
  // without an event.
  while (auto e = events->ReceiveFor(std::chrono::milliseconds(200))) {
    // The pointer form of any_cast gives null for another type instead of throwing.
    if (const auto* p = std::any_cast<backup::BackupProgress>(&*e); p && p->Phase == "complete") ++completes;
  }
  EXPECT_EQ(completes, 0) << "no repository's end is published as the run's";
  auto p = svc->GetProgress(bg, src.ID);
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ((*p)->Phase, "complete");
  EXPECT_FALSE((*p)->InProcess) << "the run has ended";
}

TEST_F(BackupCounts, InterruptedRunIsTheLastResult) {
  auto src = makeSource("killed", {(db.dir.path() / "repo").string()});
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  const auto before = reread(src.ID);
  ASSERT_EQ(before.LastStatus, "success");
  // A run that the process did not live to end: its session stays running.
  clock->Advance(std::chrono::hours(2));
  ASSERT_TRUE(sessions->StartSession(bg, src.ID, src.Name, "manual").ok());
  // A second session service over the same database plays the restarted process.
  auto restarted = NewSessionService(sqlite::NewSessionRepo(db.db), snapshots, sources, clock);
  restarted->RecoverStaleSessions(bg);
  const auto after = reread(src.ID);
  EXPECT_EQ(after.LastStatus, "failed");
  EXPECT_EQ(after.LastError, "session interrupted: process restarted while backup was running");
  EXPECT_EQ(after.LastFinishedAt, before.LastFinishedAt) << "the last backup is still the last one made";
}

TEST_F(BackupCounts, CancelledRunKeepsTheLastBackupTime) {
  auto repo = db.dir.path() / "repo";
  auto src = makeSource("stopped", {repo.string()});
  ASSERT_TRUE(svc->BackupSource(bg, src.ID, "manual").ok());
  const int64_t lastBackup = reread(src.ID).LastFinishedAt;
  ASSERT_GT(lastBackup, 0);
  // An hour later, a finish time written by the cancelled run would differ from lastBackup.
  clock->Advance(std::chrono::hours(1));

  // Holding the repository's lock keeps the run waiting, so the cancel cannot come after its end.
  auto gc = locks->AcquireRepoOpLock(repo.string(), "gc");
  ASSERT_TRUE(gc.ok());
  auto cancelled = *bus->Subscribe(event::kBackupCancelled);
  ASSERT_TRUE(clock->WaitForSleepers(1)) << "the stale-progress sweep";
  // The count is taken before the start, so that one more sleeper means the run has reached the
  // lock wait.
  const size_t sleepers = clock->Sleepers();
  ASSERT_TRUE(svc->StartBackup(bg, src.ID, "api", false).ok());
  ASSERT_TRUE(clock->WaitForSleepers(sleepers + 1)) << "the lock wait's warning timer";
  ASSERT_TRUE(svc->CancelBackup(bg, src.ID).ok());
  ASSERT_TRUE(cancelled->ReceiveFor(std::chrono::seconds(20)).has_value());
  // The event can arrive before the source's row is updated, hence the polling.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return reread(src.ID).LastStatus == "cancelled"; }));
  EXPECT_EQ(reread(src.ID).LastFinishedAt, lastBackup) << "a cancelled run is not a backup";
  auto p = svc->GetProgress(bg, src.ID);
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_FALSE((*p)->InProcess);
  (*gc)();
}

}  // namespace backup_counts_e2e_test
}  // namespace tarnel::services
