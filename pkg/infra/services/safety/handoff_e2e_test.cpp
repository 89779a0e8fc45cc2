// The backup service's hand-off files on real runs: written before the
// records, in the indexer's format, with the targets the backup service
// stores; a writer that fails does not stop the run.
#include <gtest/gtest.h>

#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/safety/testing/safety_e2e_fixture.h"

namespace tarnel::safety {
namespace {

class BackupHandoff : public testing::SafetyE2EFixture {};

// One run into two repositories must leave a single pending file, whose targets are then held
// against the rows stored for the same snapshot.
TEST_F(BackupHandoff, TargetsOfTheHandoffEqualTheBackupServiceRecords) {
  const auto a = repo("a"), b = repo("b");
  auto s = makeFilesSource("docs", 3, {a, b});
  const int64_t t = backup(s);
  ASSERT_GT(t, 0);
  auto files = ListPendingManifests(data.string());
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0], (data / "pending" / ManifestFileName(s.ID, t)).string());
  auto m = ReadManifest((*files)[0]);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->SourceID, s.ID);
  EXPECT_EQ(m->SnapshotTime, t);
  EXPECT_EQ(m->SnapshotMeta.FileCount, 3);
  EXPECT_EQ(m->RepoPaths, (std::vector<std::string>{a, b}));
  auto stored = targets->ListBySnapshot(bg, s.ID, t);
  ASSERT_TRUE(stored.ok());
  // This time only fills CreatedAt, which the comparison leaves out.
  auto fromHandoff = m->ToSnapshotTargets(base::Now());
  ASSERT_EQ(fromHandoff.size(), 2u);
  ASSERT_EQ(stored->size(), 2u);
  for (const auto& h : fromHandoff) {
    // Targets are paired by repository path, so neither list's order matters. The flag makes a
    // repository without a stored row fail instead of passing unnoticed.
    bool matched = false;
    for (const auto& st : *stored) {
      if (st.RepoPath != h.RepoPath) continue;
      matched = true;
      EXPECT_EQ(st.ManifestPath, h.ManifestPath);
      EXPECT_EQ(st.FileCount, h.FileCount);
      EXPECT_EQ(st.Status, h.Status);
    }
    EXPECT_TRUE(matched) << h.RepoPath;
  }
}

class FailingHandoff : public testing::SafetyE2EFixture {
 protected:
  void configure(services::BackupServiceDeps& d) override {
    // The base set-up goes first; called afterwards, it could overwrite the failing writer.
    SafetyE2EFixture::configure(d);
    d.HandoffWriter = [](const std::string&, const backup::OMBRELManifestData&) {
      return base::Status(base::Errorf("write manifest tmp: no space left on device"));
    };
  }
};

// The writer's error must end in one log line only. A snapshot time above zero shows that the run
// got through to its end.
TEST_F(FailingHandoff, TheRunGoesOn) {
  base::testing::CaptureLog log;
  auto s = makeFilesSource("docs", 2, {repo("a")});
  EXPECT_GT(backup(s), 0) << "the snapshot is recorded all the same";
  EXPECT_EQ(log.Count("handoff write failed"), 1u);
}

}  // namespace
}  // namespace tarnel::safety
