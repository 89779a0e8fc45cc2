/*
 * Checks how a pending snapshot is laid over stored pages, first on the cache alone and then
 * through the snapshot service. The table tests build a record with handoff, store it with
 * SetPreview and merge it into hand-made pages, comparing order, totals and cuts. Pages that the
 * preview does not concern must come back unchanged. The last test shares one cache between the
 * service and the test, so that setting and clearing the preview shows directly in the service's
 * lists and counts.
 */
#include "pkg/infra/services/safety/preview_cache.h"

#include <gtest/gtest.h>

#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/services/snapshot/snapshot_service.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"
#include "pkg/infra/sqlite/source_repo.h"

namespace tarnel::safety {
namespace {

constexpr int64_t kT = 3'000'000;

// Names each repository twice: RepoPaths keys the folder entries of the preview, and TargetRepos
// holds one complete target for each.
IndexerManifest handoff(int64_t source, int64_t t, std::vector<std::string> repos) {
  IndexerManifest m;
  m.SourceID = source;
  m.SnapshotTime = t;
  m.RepoPaths = repos;
  for (const auto& r : repos) m.SnapshotMeta.TargetRepos.push_back({r, "complete", 1, 1, 1, 0, 1, 0, 1, ""});
  return m;
}

snapshot::Snapshot snap(int64_t t) {
  snapshot::Snapshot s;
  s.Timestamp = t;
  s.Status = "complete";
  return s;
}

// Reduces a page to its timestamps, which is enough to compare both order and content.
std::vector<int64_t> times(const snapshot::SnapshotPage& p) {
  std::vector<int64_t> out;
  for (const auto& s : p.Items) out.push_back(s.Timestamp);
  return out;
}

TEST(PreviewCacheSnapshots, MergeTable) {
  PreviewCache c;
  c.SetPreview(handoff(1, kT, {"/r/a"}));
  // The preview's time of 3,000,000 falls between the first two items, so a merge that merely put
  // it in front would fail.
  snapshot::SnapshotPage page{{snap(4'000'000), snap(2'000'000), snap(1'000'000)}, 3, false};
  // The merged order is 4, 3, 2, 1 million. With limit 2 and offset 0 there is more, as 0 + 2 < 4;
  // with offset 2 there is not, as 2 + 2 = 4. An offset of 9 leaves no items but still reports the
  // total of 4.
  struct Case {
    const char* name;
    int64_t source;
    std::string repo;
    int64_t limit, offset;
    std::vector<int64_t> want;
    int64_t total;
    bool more;
  } cases[] = {
      {"no preview: unchanged", 2, "", 10, 0, {4'000'000, 2'000'000, 1'000'000}, 3, false},
      {"other repository: unchanged", 1, "/r/b", 10, 0, {4'000'000, 2'000'000, 1'000'000}, 3, false},
      {"empty repository path matches", 1, "", 10, 0, {4'000'000, kT, 2'000'000, 1'000'000}, 4, false},
      {"named repository", 1, "/r/a", 2, 0, {4'000'000, kT}, 4, true},
      {"offset", 1, "/r/a", 2, 2, {2'000'000, 1'000'000}, 4, false},
      {"offset past the end", 1, "", 2, 9, {}, 4, false},
  };
  for (const auto& cs : cases) {
    auto got = c.MergeWithSnapshotList(page, cs.source, cs.repo, cs.limit, cs.offset);
    EXPECT_EQ(times(got), cs.want) << cs.name;
    EXPECT_EQ(got.Total, cs.total) << cs.name;
    EXPECT_EQ(got.HasMore, cs.more) << cs.name;
  }
  auto merged = c.MergeWithSnapshotList(page, 1, "", 10, 0);
  EXPECT_EQ(merged.Items[1].Status, "preview");
  EXPECT_EQ(c.MergeWithSnapshotCount(3, 1, ""), 4);
  EXPECT_EQ(c.MergeWithSnapshotCount(3, 1, "/r/b"), 3);

  // This adds an item without raising the page's Total. The page must come back as it is, hence a
  // total of 3 beside 4 items.
  page.Items.push_back(snap(kT));
  auto indexed = c.MergeWithSnapshotList(page, 1, "", 10, 0);
  EXPECT_EQ(indexed.Total, 3) << "a snapshot already listed is not added twice";
  EXPECT_EQ(indexed.Items.size(), 4u);

  c.ClearPreview(1);
  // Repeated on purpose: clearing a source that has no preview must do no harm.
  c.ClearPreview(1);
  EXPECT_FALSE(c.HasPreviewSnapshot(1, ""));
}

snapshot::DirectoryEntry entry(const std::string& path, const std::string& type) {
  snapshot::DirectoryEntry e;
  e.Path = path;
  // Without a slash the name starts at 0 and is the whole path.
  e.Name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  e.Type = type;
  return e;
}

// The type goes in front of the name, so one comparison covers folders-first order as well. The
// page must have its Entries set, since they are read without a check.
std::vector<std::string> names(const snapshot::DirectoryPage& p) {
  std::vector<std::string> out;
  for (const auto& e : *p.Entries) out.push_back(e.Type + ":" + e.Name);
  return out;
}

TEST(PreviewCacheDirectory, MergeTable) {
  PreviewCache c;
  auto m = handoff(1, kT, {"/r/a"});
  // The first path has a backslash and must still land in "docs"; the mode 040755 marks "docs/new"
  // as a folder; "top.txt" belongs to the root and must stay out of the "docs" page.
  m.ChangedSummaries = {{"docs\\b.txt", "hb", 5, 6, 0100644},
                        {"docs/new", "", 0, 0, 040755},
                        {"docs/a.txt", "ha", 7, 8, 0100644},
                        {"top.txt", "ht", 1, 1, 0100644}};
  // The second one has no path and must be skipped.
  m.EmptyDirs = {{"docs/empty", "empty"}, {"", "skipped"}};
  // Of these six just "docs/old.txt" is on the page; the other five affect the total alone.
  m.DeletedPaths = {"docs/old.txt", "docs/gone1", "docs/gone2", "docs/gone3", "docs/gone4", "docs/gone5"};
  c.SetPreview(m);
  snapshot::DirectoryPage page;
  page.Entries = std::vector<snapshot::DirectoryEntry>{entry("docs/a.txt", "file"), entry("docs/old.txt", "file"),
                                                       entry("docs/sub", "dir"), entry("docs/z.txt", "file")};
  page.Total = 4;
  page.Status = "ok";
  page.ManifestMissing = true;

  auto all = c.MergeWithDirectory(page, 1, "/r/a", "docs", 50, 0);
  EXPECT_EQ(names(all),
            (std::vector<std::string>{"dir:empty", "dir:new", "dir:sub", "file:a.txt", "file:b.txt", "file:z.txt"}));
  for (const auto& e : *all.Entries) {
    // The page's own entry has no hash, so "ha" can have come from the preview alone.
    if (e.Name == "a.txt") EXPECT_EQ(e.Hash, "ha") << "the preview replaces the page's entry";
  }
  EXPECT_EQ(all.Total, 2) << "4 listed + 4 from the preview - 6 deleted in this folder";
  // 1 + 4 - 6 would be -1.
  auto shortPage = page;
  shortPage.Total = 1;
  EXPECT_EQ(c.MergeWithDirectory(shortPage, 1, "/r/a", "docs", 50, 0).Total, 0) << "never below 0";
  EXPECT_EQ(all.Status, "ok");
  // The input page had this set, so the merged page does not inherit it.
  EXPECT_FALSE(all.ManifestMissing);

  // Skips "empty" and takes the next two of six, which leaves three more.
  auto cut = c.MergeWithDirectory(page, 1, "/r/a", "docs", 2, 1);
  EXPECT_EQ(names(cut), (std::vector<std::string>{"dir:new", "dir:sub"}));
  EXPECT_TRUE(cut.HasMore);
  EXPECT_TRUE(c.MergeWithDirectory(page, 1, "/r/a", "docs", 2, 99).Entries->empty());

  snapshot::DirectoryPage rootPage;
  rootPage.Entries = std::vector<snapshot::DirectoryEntry>{entry("docs", "dir")};
  rootPage.Total = 1;
  // The root folder is the empty path. "top.txt" is the one preview entry without a parent, and
  // the deletions under "docs" do not count here: 1 + 1 - 0 = 2.
  auto root = c.MergeWithDirectory(rootPage, 1, "/r/a", "", 50, 0);
  EXPECT_EQ(names(root), (std::vector<std::string>{"dir:docs", "file:top.txt"}));
  EXPECT_EQ(root.Total, 2);
  EXPECT_EQ(c.MergeWithDirectory(page, 1, "/r/b", "docs", 50, 0), page) << "another repository";
  EXPECT_EQ(c.MergeWithDirectory(page, 2, "/r/a", "docs", 50, 0), page) << "another source";
}

// The snapshot service shows a snapshot whose record is not stored (its
// hand-off failed to index) as "preview" in its lists and counts.
TEST(PreviewCacheSnapshots, SnapshotServiceListsAPendingSnapshot) {
  services::testing::TestDB db;
  auto sources = sqlite::NewSourceRepo(db.db);
  auto snaps = sqlite::NewSnapshotRepo(db.db);
  auto targets = sqlite::NewSnapshotTargetRepo(db.db);
  const auto bg = base::Context::Background();
  source::Source s;
  s.Path = "/src";
  s.Name = "src";
  ASSERT_TRUE(sources->Create(bg, &s).ok());
  auto stored = snap(1'000'000);
  stored.SourceID = s.ID;
  ASSERT_TRUE(snaps->Create(bg, &stored).ok());
  // Without this target the stored snapshot would not belong to "/r/a", and the list for that
  // repository would hold the preview alone.
  snapshot::SnapshotTarget t;
  t.SourceID = s.ID;
  t.RepoPath = "/r/a";
  t.SnapshotTime = stored.Timestamp;
  t.Status = "complete";
  ASSERT_TRUE(snaps->CreateTarget(bg, t).ok());
  auto cache = std::make_shared<PreviewCache>();
  services::SnapshotServiceDeps d;
  d.snapshotRepo = snaps;
  d.snapshotTgtRepo = targets;
  d.sourceRepo = sources;
  // The service and the test hold the same cache, so later calls on it take effect without
  // building the service again.
  d.previewOverlay = cache;
  auto svc = services::NewSnapshotService(std::move(d));
  cache->SetPreview(handoff(s.ID, kT, {"/r/a"}));

  auto page = svc->List(bg, s.ID, {});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].Timestamp, kT);
  EXPECT_EQ(page->Items[0].Status, "preview");
  EXPECT_EQ(page->Total, 2);
  EXPECT_EQ(*svc->Count(bg, s.ID), 2);
  auto forRepo = svc->ListForRepo(bg, s.ID, "/r/a", {});
  ASSERT_TRUE(forRepo.ok());
  EXPECT_EQ(forRepo->Items.size(), 2u);
  EXPECT_EQ(*svc->CountForRepo(bg, s.ID, "/r/a"), 2);
  // No stored target and no preview target for this path, so nothing is added to zero.
  EXPECT_EQ(*svc->CountForRepo(bg, s.ID, "/r/other"), 0);

  cache->ClearPreview(s.ID);
  // Back to the one stored snapshot as soon as the preview is gone.
  EXPECT_EQ(*svc->Count(bg, s.ID), 1);
  svc->Close();
}

}  // namespace
}  // namespace tarnel::safety
