// The snapshot service over engine snapshots and real stores: global search
// bounds, empty pages, the repository chosen for a read, change counts with
// a failing one, note filtering, its own deletion and the registry
// refreshes after pin and note changes.
#include "pkg/infra/services/snapshot/snapshot_service.h"

#include <gtest/gtest.h>

#include "pkg/base/bytes.h"
#include "pkg/base/strings.h"
#include "pkg/domain/source/fake_source_repo.h"
#include "pkg/infra/services/snapshot/testing/snapshot_service_fixture.h"

namespace tarnel::services {
namespace {

namespace fs = std::filesystem;
using testing::CountingUpdater;
using testing::SnapshotEnv;
using testing::WriteBytes;

// An absent list and an empty one both give an empty vector, so callers that care about the
// difference use expectEmptyPage instead.
std::vector<std::string> entryNames(const snapshot::DirectoryPage& p) {
  std::vector<std::string> out;
  if (p.Entries) {
    for (const auto& e : *p.Entries) out.push_back(e.Name);
  }
  return out;
}

// A failed ASSERT here leaves only this helper; the calling test goes on with its next statement.
// The status is compared first, since the words are what tells one empty page from another.
void expectEmptyPage(const base::Result<snapshot::DirectoryPage>& page, std::string_view status) {
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->Status, status);
  ASSERT_TRUE(page->Entries.has_value()) << "an empty page lists an empty, present list";
  EXPECT_TRUE(page->Entries->empty());
  EXPECT_EQ(page->Total, 0);
  EXPECT_FALSE(page->HasMore);
}

TEST(SnapshotService, SearchGlobalBoundsLimitAndSnapshots) {
  SnapshotEnv e;
  int64_t id = e.AddSource({"/repo"});
  // 70 snapshot rows, one second apart; the searched ones are the newest.
  for (int64_t i = 1; i <= 70; ++i) e.Record(id, i * 1000000, "/repo");
  // The rows have no manifests behind them, so the reader gets a canned answer. The searches then
  // succeed and only the bounds set by the service are left to compare.
  e.reader->searchAnswer = emptyDirectoryPage("ok");
  auto svc = e.Service();

  struct Case {
    int64_t limit;
    bool includeDeleted;
    int64_t maxSnapshots;
    int64_t wantLimit;
    size_t wantSnapshots;
  };
  // A limit of 0 or below becomes 50 and one above 200 becomes 200. Without deleted files one
  // snapshot is searched, even when 30 are asked for. With them, 0 means 12 snapshots, 100 is cut
  // to 60 and 5 stays 5. The 70 rows exceed that cap of 60, so the cap decides the count and not a
  // shortage of rows.
  const Case cases[] = {
      {0, false, 0, 50, 1},  {-3, false, 0, 50, 1},   {500, false, 0, 200, 1}, {200, false, 30, 200, 1},
      {20, true, 0, 20, 12}, {20, true, 100, 20, 60}, {20, true, 5, 20, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " deleted " << c.includeDeleted << " max "
                                      << c.maxSnapshots);
    snapshot::GlobalSearchRequest req;
    req.SourceID = id;
    req.Query = "report";
    req.Limit = c.limit;
    req.IncludeDeleted = c.includeDeleted;
    req.MaxSnapshots = c.maxSnapshots;
    ASSERT_TRUE(svc->SearchGlobal(e.ctx, req).ok());
    // Held to the end of the iteration, because times below is a reference into the list the
    // reader records; it is released before the next search starts.
    std::lock_guard<std::mutex> lk(e.reader->mu);
    ASSERT_FALSE(e.reader->searches.empty());
    EXPECT_EQ(e.reader->searches.back().Limit, c.wantLimit);
    // Unlike the limit, this field is not bounded in the request: for 100 the reader still sees
    // 100, while the list of times it gets holds 60.
    EXPECT_EQ(e.reader->searches.back().MaxSnapshots, c.maxSnapshots) << "passed on as received";
    const auto& times = e.reader->searchedTimes.back();
    ASSERT_EQ(times.size(), c.wantSnapshots);
    // The times must run from the newest down without gaps: index 0 is 70000000, and with twelve
    // snapshots the last one is 59000000.
    for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], (70 - static_cast<int64_t>(i)) * 1000000);
  }
}

TEST(SnapshotService, EmptyPagesInPlaceOfErrors) {
  SnapshotEnv e;
  int64_t id = e.AddSource({"/repo"});
  auto svc = e.Service();
  snapshot::GlobalSearchRequest blank;
  blank.SourceID = id;
  blank.Query = " \t ";
  // A blank query asks nothing of the reader.
  expectEmptyPage(svc->SearchGlobal(e.ctx, blank), kPageEmpty);
  // Checked before any other call on this reader, while the count can still be zero.
  EXPECT_EQ(e.reader->calls, 0);

  // A source without snapshots.
  expectEmptyPage(svc->BrowseCurrent(e.ctx, id, "", {}), kPageNotIndexed);
  snapshot::GlobalSearchRequest q = blank;
  q.Query = "x";
  // For the same source without snapshots the two operations use different words: browsing the
  // current state says not_indexed, a search says manifest_missing.
  expectEmptyPage(svc->SearchGlobal(e.ctx, q), kPageManifestMissing);
  // A snapshot whose manifest is nowhere: browse and search swallow the
  // reader's failure.
  e.Record(id, 5000000, "/repo");
  // From here on the source has a snapshot row, so the checks for a source without snapshots have
  // to stay above.
  expectEmptyPage(svc->BrowseDirectory(e.ctx, {id, "/repo", 5000000, "", 0, 0}), kPageManifestMissing);
  expectEmptyPage(svc->BrowseCurrent(e.ctx, id, "", {}), kPageManifestMissing);

  // Without a reader.
  auto bare = e.Service(nullptr, false);
  // The false builds the service without a manifest reader. Browsing then reports
  // manifest_missing, but both searches report not_indexed.
  expectEmptyPage(bare->BrowseDirectory(e.ctx, {id, "/repo", 5000000, "", 0, 0}), kPageManifestMissing);
  expectEmptyPage(bare->SearchDirectory(e.ctx, {id, "/repo", 5000000, "x", 0, 0}), kPageNotIndexed);
  expectEmptyPage(bare->SearchGlobal(e.ctx, q), kPageNotIndexed);
  // A history without a reader is a success with no entries, whereas the reads, change lists and
  // file versions below are errors, each with its own message.
  auto history = bare->GetFileHistory(e.ctx, id, "/repo", "a.txt");
  ASSERT_TRUE(history.ok());
  EXPECT_TRUE(history->empty());
  auto read = bare->ReadFileContent(e.ctx, id, "/repo", 5000000, "a.txt");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "file content not available: manifest fallback not configured");
  auto changes = bare->ListFileChanges(e.ctx, id, "/repo", 5000000, "new", 10, 0);
  ASSERT_FALSE(changes.ok());
  EXPECT_EQ(changes.error().message(), "file changes not available: manifest fallback not configured");
  auto version = bare->GetFileVersionAt(e.ctx, id, "/repo", "a.txt", 5000000);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().message(), "manifest fallback not configured");
}

TEST(SnapshotService, BrowseCurrentListsTheNewestSnapshot) {
  SnapshotEnv e;
  auto src = e.t.dir.path() / "src";
  WriteBytes(src / "old.txt", "one");
  std::string repo = e.Repo("repo");
  int64_t id = e.AddSource({repo});
  // The first backup holds only old.txt. The second is taken after that file is removed and
  // docs/new.txt is added, so the two snapshots share no file.
  e.NextBackup(id, src.string(), repo);
  WriteBytes(src / "docs" / "new.txt", "two");
  fs::remove(src / "old.txt");
  e.NextBackup(id, src.string(), repo);
  auto svc = e.Service();

  auto root = svc->BrowseCurrent(e.ctx, id, "", {});
  ASSERT_TRUE(root.ok());
  // Seeing old.txt here would mean that the older snapshot was listed or that the two were merged.
  EXPECT_EQ(entryNames(*root), std::vector<std::string>{"docs"});
  auto docs = svc->BrowseCurrent(e.ctx, id, "docs", {});
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(entryNames(*docs), std::vector<std::string>{"new.txt"});

  // File histories come from the manifest reader: the removed file keeps its
  // one version, the added one has its own.
  auto gone = svc->GetFileHistory(e.ctx, id, repo, "old.txt");
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  ASSERT_EQ(gone->size(), 1u);
  // Three bytes, the length of "one", taken from the first snapshot as the file is gone from the
  // second.
  EXPECT_EQ((*gone)[0].Size, 3);
  // The leading slash is deliberate input: a history is found for the path with it, just as
  // old.txt above is found without it.
  auto added = svc->GetFileHistory(e.ctx, id, repo, "/docs/new.txt");
  ASSERT_TRUE(added.ok()) << added.error().message();
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ((*added)[0].ContentHash, base::Sha256Hex(std::string_view("two")));
}

TEST(SnapshotService, ReadFileContentBySourcePrefersALocalRepository) {
  SnapshotEnv e;
  auto src = e.t.dir.path() / "src";
  WriteBytes(src / "a.txt", "local bytes");
  std::string repo = e.Repo("repo");
  int64_t id = e.AddSource({repo});
  int64_t t = e.NextBackup(id, src.string(), repo);
  // The service reads the paths in their stored order from this store; the
  // reader finds the manifests through the real one.
  auto stored = std::make_shared<source::testing::FakeSourceRepo>();
  // Only the source repository is swapped in this copy of the dependencies. The reader inside
  // keeps the one it was built with.
  auto deps = e.Deps();
  deps.sourceRepo = stored;
  auto svc = NewSnapshotService(deps);

  struct Case {
    std::vector<std::string> paths;
    bool failPaths;
    std::vector<std::string> wantReads;
    // %d: the source id; empty: the local bytes; "*": whatever the reader
    // answers (its load chain may find the snapshot in a sibling).
    std::string wantError;
  };
  const Case cases[] = {
      {{"cloud://9/base", repo}, false, {repo}, ""},
      {{"", "cloud://9/a", "cloud://9/b"}, false, {"cloud://9/a"}, "*"},
      {{}, false, {}, "no repo configured for source %d"},
      {{""}, false, {}, "no repo configured for source %d"},
      {{repo}, true, {}, "get repo paths for source %d: read repo paths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.paths.size() << " paths, first " << (c.paths.empty() ? "-" : c.paths[0]));
    source::Source s;
    s.ID = id;
    // The same id is stored again for each case, so the expected reads hold only if the new paths
    // take the place of the former ones.
    stored->Add(s, c.paths);
    // The store is shared by all the cases, so a failure set for one must not reach the next.
    stored->failPaths.clear();
    if (c.failPaths) stored->failPaths.insert(id);
    {
      // The inner block gives the mutex back before the service is called, as that call goes on to
      // this same reader.
      std::lock_guard<std::mutex> lk(e.reader->mu);
      e.reader->readRepos.clear();
    }
    auto got = svc->ReadFileContentBySource(e.ctx, id, t, "a.txt");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(std::string(got->begin(), got->end()), "local bytes");
    } else if (c.wantError != "*") {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), base::Format(c.wantError.c_str(), id));
    }
    std::lock_guard<std::mutex> lk(e.reader->mu);
    // For the three error cases the expected list is empty: the service has to fail before it asks
    // the reader for anything.
    EXPECT_EQ(e.reader->readRepos, c.wantReads);
  }
}

TEST(SnapshotService, GetFileVersionAtSizesAndHashesTheContent) {
  SnapshotEnv e;
  auto src = e.t.dir.path() / "src";
  WriteBytes(src / "top.txt", "hello");
  WriteBytes(src / "a" / "b" / "empty.txt", "");
  std::string repo = e.Repo("repo");
  int64_t id = e.AddSource({repo});
  int64_t t = e.NextBackup(id, src.string(), repo);
  auto svc = e.Service();

  auto top = svc->GetFileVersionAt(e.ctx, id, repo, "top.txt", t);
  ASSERT_TRUE(top.ok()) << top.error().message();
  EXPECT_EQ(top->FileName, "top.txt");
  EXPECT_EQ(top->Size, 5);
  EXPECT_EQ(top->ContentHash, base::Sha256Hex(std::string_view("hello")));
  // The version is built from the one snapshot asked for, so both ends of its time range are that
  // snapshot's time.
  EXPECT_EQ(top->FirstSeen, t);
  EXPECT_EQ(top->LastSeen, t);
  EXPECT_EQ(top->RepoPath, repo);
  auto empty = svc->GetFileVersionAt(e.ctx, id, repo, "a/b/empty.txt", t);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->FileName, "empty.txt");
  EXPECT_EQ(empty->FilePath, "a/b/empty.txt");
  EXPECT_EQ(empty->Size, 0);
  // Empty content has an empty hash and not the SHA-256 of zero bytes, the rule of
  // computeContentHash. It is still a success, unlike the missing file below.
  EXPECT_EQ(empty->ContentHash, "");
  EXPECT_FALSE(svc->GetFileVersionAt(e.ctx, id, repo, "missing.txt", t).ok());
}

TEST(SnapshotService, BatchCountChangesLeavesOutAFailingCount) {
  SnapshotEnv e;
  auto src = e.t.dir.path() / "src";
  WriteBytes(src / "a.txt", "a1");
  WriteBytes(src / "b.txt", "b1");
  std::string repo = e.Repo("repo");
  int64_t id = e.AddSource({repo});
  int64_t t1 = e.NextBackup(id, src.string(), repo);
  WriteBytes(src / "a.txt", "a2 longer");
  WriteBytes(src / "c.txt", "c");
  fs::remove(src / "b.txt");
  int64_t t2 = e.NextBackup(id, src.string(), repo);
  // A snapshot row older than every manifest: no manifest stands in for it
  // and its count fails.
  const int64_t lost = t1 - 3600 * int64_t{1000000};
  e.Record(id, lost, repo);
  auto svc = e.Service();

  auto counts = svc->BatchCountChanges(e.ctx, id, repo, {t1, t2, lost});
  // One failing time does not fail the batch; its key is simply absent, so a caller must look a
  // time up before using it.
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  EXPECT_EQ(counts->size(), 2u);
  EXPECT_FALSE(counts->contains(lost));
  // The fields are new, changed and deleted files, then bytes. The first snapshot counts both
  // files as new, with "a1" and "b1" making 4 bytes.
  EXPECT_EQ(counts->at(t1), (snapshot::ChangeCounts{2, 0, 0, 4}));
  // c.txt is new, a.txt changed and b.txt deleted. The bytes cover new and changed content: 9 for
  // "a2 longer" and 1 for "c" make 10.
  EXPECT_EQ(counts->at(t2), (snapshot::ChangeCounts{1, 1, 1, 10}));

  auto none = svc->BatchCountChanges(e.ctx, id, repo, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(SnapshotService, ChangeCountsFromTargetsWithoutAReader) {
  SnapshotEnv e;
  int64_t id = e.AddSource({"/ra", "/rb"});
  // Both repositories get a target row at the same time. The factors 10 and 100 keep the fields
  // apart, so a sum taken from the wrong column shows.
  for (auto [repo, n] : {std::pair<std::string, int64_t>{"/ra", 2}, {"/rb", 5}}) {
    snapshot::SnapshotTarget tg;
    tg.SourceID = id;
    tg.RepoPath = repo;
    tg.SnapshotTime = 1000000;
    tg.Status = "complete";
    tg.NewFiles = n;
    tg.ChangedFiles = 1;
    tg.DeletedCount = n * 10;
    tg.NewBytes = n * 100;
    ASSERT_TRUE(e.targets->Create(e.ctx, tg).ok());
  }
  auto svc = e.Service(nullptr, false);
  struct Case {
    std::string repo;
    snapshot::ChangeCounts want;
  };
  // An empty repository path sums over both: 2 + 5 new, 1 + 1 changed, 20 + 50 deleted and 200 +
  // 500 bytes. A named one counts its own row alone.
  for (const auto& c : {Case{"", {7, 2, 70, 700}}, Case{"/ra", {2, 1, 20, 200}}, Case{"/rb", {5, 1, 50, 500}}}) {
    SCOPED_TRACE(c.repo);
    auto counts = svc->BatchCountChanges(e.ctx, id, c.repo, {1000000, 2000000});
    ASSERT_TRUE(counts.ok()) << counts.error().message();
    ASSERT_EQ(counts->size(), 1u) << "a time without targets is left out";
    EXPECT_EQ(counts->at(1000000), c.want);
  }
}

TEST(SnapshotService, ListNotesKeepsNotesOfThisSourcesSnapshots) {
  SnapshotEnv e;
  int64_t a = e.AddSource({"/repo"});
  int64_t b = e.AddSource({"/repo"});
  e.Record(a, 1000000, "/repo");
  // Only the other source has a snapshot at this time.
  e.Record(b, 2000000, "/repo");
  auto svc = e.Service();
  // Creating a note does not require a snapshot at its time, so all three succeed, even 3000000
  // where neither source has one. The filtering happens when the notes are listed.
  for (int64_t t : {1000000, 2000000, 3000000}) {
    snapshot::SnapshotNote n;
    n.SourceID = a;
    n.RepoPath = "/repo";
    n.SnapshotTime = t;
    n.Content = "note " + std::to_string(t);
    ASSERT_TRUE(svc->CreateNote(e.ctx, &n).ok());
  }
  auto notes = svc->ListNotes(e.ctx, a);
  ASSERT_TRUE(notes.ok()) << notes.error().message();
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ(notes->front().SnapshotTime, 1000000);
  // The second source does have a snapshot at 2000000, but the note of that time belongs to the
  // first source and must not appear here.
  auto none = svc->ListNotes(e.ctx, b);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(SnapshotService, OwnDeletionOfOneRepositoryKeepsTheOthersPins) {
  SnapshotEnv e;
  int64_t id = e.AddSource({"/ra", "/rb"});
  const int64_t t = 1000000, u = 2000000;
  // Both repositories share each snapshot time, with /rb added as a further target. A deletion
  // that went by time alone would therefore hit the other repository too.
  for (int64_t time : {t, u}) {
    e.Record(id, time, "/ra");
    snapshot::SnapshotTarget tg;
    tg.SourceID = id;
    tg.RepoPath = "/rb";
    tg.SnapshotTime = time;
    tg.Status = "complete";
    ASSERT_TRUE(e.snaps->CreateTarget(e.ctx, tg).ok());
  }
  auto svc = e.Service();
  for (const char* repo : {"/ra", "/rb"}) {
    for (int64_t time : {t, u}) ASSERT_TRUE(svc->Pin(e.ctx, id, repo, time, "keep").ok());
  }
  snapshot::SnapshotNote n;
  n.SourceID = id;
  n.RepoPath = "/ra";
  n.SnapshotTime = t;
  n.Content = "gone with the snapshot";
  ASSERT_TRUE(svc->CreateNote(e.ctx, &n).ok());

  auto count = svc->DeleteSnapshots(e.ctx, id, "/ra", {t});
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 1) << "one target row of /ra";
  auto pins = svc->ListPins(e.ctx, id, "");
  ASSERT_TRUE(pins.ok());
  std::set<std::pair<std::string, int64_t>> left;
  for (const auto& p : *pins) left.insert({p.RepoPath, p.SnapshotTime});
  EXPECT_EQ(left, (std::set<std::pair<std::string, int64_t>>{{"/ra", u}, {"/rb", t}, {"/rb", u}}));
  // Read from the store directly, because the service's own listing hides notes by snapshot time.
  // An empty list here means the note was really removed.
  auto notes = e.notes->List(e.ctx, id);
  ASSERT_TRUE(notes.ok());
  EXPECT_TRUE(notes->empty());
  // One successful deletion drops the change counts and the file histories once each.
  EXPECT_EQ(e.reader->changeInvalidations, 1);
  EXPECT_EQ(e.reader->fhInvalidations, 1);

  // Nothing left to delete there: the reader's caches stay.
  auto again = svc->DeleteSnapshots(e.ctx, id, "/ra", {t});
  ASSERT_TRUE(again.ok());
  // Deleting what is already gone is a success with a count of 0, not an error.
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(e.reader->changeInvalidations, 1);
  EXPECT_EQ(e.reader->fhInvalidations, 1);

  // And the other way round: /rb's snapshot goes, /ra's pin of that time stays.
  ASSERT_TRUE(svc->DeleteSnapshots(e.ctx, id, "/rb", {u}).ok());
  pins = svc->ListPins(e.ctx, id, "");
  ASSERT_TRUE(pins.ok());
  left.clear();
  for (const auto& p : *pins) left.insert({p.RepoPath, p.SnapshotTime});
  EXPECT_EQ(left, (std::set<std::pair<std::string, int64_t>>{{"/ra", u}, {"/rb", t}}));
}

// Takes the place of the retention service: it keeps the arguments of the latest call only and
// returns whatever the test has put in answer, which is a success with 0 until then.
class RecordingDeleter : public snapshot::RetentionDeleter {
 public:
  base::Result<int64_t> DeleteSnapshots(const base::Context&, int64_t source_id, const std::string& repo_path,
                                        const std::vector<int64_t>& times) override {
    seen = {source_id, repo_path, times};
    return answer;
  }
  struct Call {
    int64_t source = 0;
    std::string repo;
    std::vector<int64_t> times;
  };
  Call seen;
  base::Result<int64_t> answer = int64_t{0};
};

TEST(SnapshotService, RetentionDeleterTakesTheDeletion) {
  SnapshotEnv e;
  int64_t id = e.AddSource({"/ra"});
  e.Record(id, 1000000, "/ra");
  auto svc = e.Service();
  auto deleter = std::make_shared<RecordingDeleter>();
  // Has to come before the deletions, which would otherwise be done by the service itself, as in
  // the test above.
  svc->SetRetentionDeleter(deleter);

  deleter->answer = base::Error("delete blocked: ransomware lock is active");
  auto blocked = svc->DeleteSnapshots(e.ctx, id, "/ra", {1000000});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "delete blocked: ransomware lock is active");
  // A refused deletion changed nothing, so the reader's caches are kept.
  EXPECT_EQ(e.reader->changeInvalidations, 0);
  EXPECT_EQ(e.reader->fhInvalidations, 0);

  // Three matches neither the two times passed nor the single stored row, so the count returned
  // can only be the deleter's.
  deleter->answer = int64_t{3};
  auto count = svc->DeleteSnapshots(e.ctx, id, "/ra", {1000000, 2000000});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 3);
  EXPECT_EQ(deleter->seen.source, id);
  EXPECT_EQ(deleter->seen.repo, "/ra");
  // The times are handed on as given, including 2000000, for which no snapshot was recorded.
  EXPECT_EQ(deleter->seen.times, (std::vector<int64_t>{1000000, 2000000}));
  EXPECT_EQ(e.reader->changeInvalidations, 1);
  EXPECT_EQ(e.reader->fhInvalidations, 1);
  // The deleter did the deleting: the service touched no target row.
  auto details = svc->GetDetails(e.ctx, id, 1000000);
  ASSERT_TRUE(details.ok());
  EXPECT_EQ(details->size(), 1u);
}

TEST(SnapshotService, PinAndNoteChangesRefreshTheRegistry) {
  SnapshotEnv e;
  int64_t id = e.AddSource({"/ra"});
  auto updater = std::make_shared<CountingUpdater>();
  auto svc = e.Service(updater);
  snapshot::SnapshotNote note;
  note.SourceID = id;
  note.RepoPath = "/ra";
  note.SnapshotTime = 1000000;
  note.Content = "first";
  note.Source = "user";

  struct Step {
    const char* name;
    std::function<bool()> run;  // whether the change succeeded
    bool refresh;
  };
  // The steps build on each other and must stay in this order: the second pin fails because of the
  // first, and the unpin needs the pin to exist. The last step expects exactly one relabelled
  // note, so the upsert must not have added a second. An error turns into -1 and so matches
  // neither 0 nor 1.
  const Step steps[] = {
      {"pin", [&] { return svc->Pin(e.ctx, id, "/ra", 1000000, "n").ok(); }, true},
      {"pin twice", [&] { return svc->Pin(e.ctx, id, "/ra", 1000000, "n").ok(); }, false},
      {"pin note", [&] { return svc->UpdatePinNote(e.ctx, id, "/ra", 1000000, "m").ok(); }, true},
      {"unpin", [&] { return svc->Unpin(e.ctx, id, "/ra", 1000000).ok(); }, true},
      {"create note", [&] { return svc->CreateNote(e.ctx, &note).ok(); }, true},
      {"create note twice", [&] { return svc->CreateNote(e.ctx, &note).ok(); }, false},
      {"upsert note", [&] { return svc->UpsertNote(e.ctx, note).ok(); }, true},
      {"relabel none", [&] { return svc->UpdateNoteSource(e.ctx, id, "nobody", "x").value_or(-1) == 0; }, false},
      {"relabel one", [&] { return svc->UpdateNoteSource(e.ctx, id, "user", "ai").value_or(-1) == 1; }, true},
  };
  // A running total, since the updater is never reset between steps.
  size_t want = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    bool ok = s.run();
    if (s.refresh) {
      EXPECT_TRUE(ok);
      ++want;
    }
    // Refreshes run in the background, so the count is settled only after this wait. The service
    // stays usable afterwards, and the next step calls it again.
    svc->Close();
    auto seen = updater->Seen();
    EXPECT_EQ(seen.size(), want);
    for (int64_t got : seen) EXPECT_EQ(got, id);
  }
}

}  // namespace
}  // namespace tarnel::services
