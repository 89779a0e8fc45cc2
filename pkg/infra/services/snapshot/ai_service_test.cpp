/*
 * Checks the size formatter against a table and the note service against real SQLite repositories
 * on a test database. The fixture inserts two sources, and its helpers store snapshots with their
 * per-repository figures under source 1, which the notes then sum up. Notes are compared as whole
 * strings, so wording, line order and rounding are all pinned. Failures are provoked by dropping
 * tables.
 */
#include "pkg/infra/services/snapshot/ai_service.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/testing/testing.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/snapshot_repo.h"
#include "pkg/infra/sqlite/snapshot_target_repo.h"

namespace tarnel::services {
namespace {

using base::testing::bg;
using testing::TestDB;

// The rows sit on both sides of each switch: 1023 and 1024 for the first unit, 1048575 and 1048576
// for the second. The last row reaches the highest unit, where 2^63 - 1 over 2^60 rounds to 8.00.
TEST(HumanBytesTest, UnitsAndBoundaries) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {5LL * 1024 * 1024 * 1024, "5.00 GB"},
      {3LL << 40, "3.00 TB"},
      {1LL << 50, "1.00 PB"},
      {INT64_MAX, "8.00 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

class AINoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(t.db, nullptr);
    ASSERT_TRUE(t.db->Exec(bg, "INSERT INTO sources (id, path, name) VALUES (1, '/src', 'src')").ok());
    // Source 2 never gets a snapshot; it serves the case of an empty list.
    ASSERT_TRUE(t.db->Exec(bg, "INSERT INTO sources (id, path, name) VALUES (2, '/empty', 'empty')").ok());
  }
  // Takes the targets by value because it fills in their source, time and status, which tie them
  // to the snapshot. A failed ASSERT leaves only this helper, and the calling test runs on.
  void AddSnapshot(int64_t ts, std::vector<snapshot::SnapshotTarget> targets) {
    snapshot::Snapshot s;
    s.SourceID = 1;
    s.Timestamp = ts;
    s.Status = "complete";
    ASSERT_TRUE(snaps->Create(bg, &s).ok());
    for (auto& tg : targets) {
      tg.SourceID = 1;
      tg.SnapshotTime = ts;
      tg.Status = "complete";
      ASSERT_TRUE(tgts->Create(bg, tg).ok());
    }
  }
  static snapshot::SnapshotTarget Target(const std::string& repo, int64_t files, int64_t size, int64_t newFiles,
                                         int64_t changed, int64_t newBytes) {
    snapshot::SnapshotTarget tg;
    tg.RepoPath = repo;
    tg.FileCount = files;
    tg.TotalSize = size;
    tg.NewFiles = newFiles;
    tg.ChangedFiles = changed;
    tg.NewBytes = newBytes;
    return tg;
  }
  // Must stay ahead of the repositories and the service: members are initialised in declaration
  // order, and both repositories take t.db.
  TestDB t;
  std::shared_ptr<sqlite::SnapshotRepo> snaps = sqlite::NewSnapshotRepo(t.db);
  std::shared_ptr<sqlite::SnapshotTargetRepo> tgts = sqlite::NewSnapshotTargetRepo(t.db);
  std::shared_ptr<aiService> svc = NewAIService(snaps, tgts);
};

TEST_F(AINoteTest, LatestSnapshotSumsEveryRepository) {
  // Built from local time because the note prints local time, so the expected text holds in any
  // time zone. The 31 seconds of the later one are dropped by the format.
  const int64_t older = base::Time::LocalDate(2024, 3, 4, 9, 0).UnixMicro();
  const int64_t latest = base::Time::LocalDate(2024, 3, 5, 14, 7, 31).UnixMicro();
  AddSnapshot(older, {Target("/r1", 1, 1, 1, 0, 1)});
  // One target without new bytes does not hide the last line, as the sum is still 2048. The older
  // snapshot's figures of 1 would show up as 2001 files if they were mixed in.
  AddSnapshot(latest, {Target("/r1", 1000, 1536, 3, 4, 2048), Target("cloud://2/x", 1000, 1536, 5, 6, 0)});
  auto note = svc->GenerateNote(bg, 1, 0);
  ASSERT_TRUE(note.ok()) << note.error().message();
  EXPECT_EQ(*note,
            "Backup completed at 2024-03-05 14:07\n"
            "Total: 3.00 KB across 2 repo(s)\n"
            "Files: 2000 total (8 new, 10 changed)\n"
            "New data: 2.00 KB");
}

TEST_F(AINoteTest, NoNewBytesGivesThreeLines) {
  const int64_t ts = base::Time::LocalDate(2025, 12, 31, 23, 59).UnixMicro();
  // The explicit time skips the list lookup, and a sum of zero new bytes leaves out the fourth
  // line.
  AddSnapshot(ts, {Target("/r1", 10, 512, 0, 0, 0)});
  auto note = svc->GenerateNote(bg, 1, ts);
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(*note,
            "Backup completed at 2025-12-31 23:59\nTotal: 512 B across 1 repo(s)\nFiles: 10 total (0 new, 0 changed)");
}

TEST_F(AINoteTest, NothingToSummariseIsNoError) {
  auto none = svc->GenerateNote(bg, 2, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "No snapshots yet");
  // Source 1 exists but has no snapshot at this time, so the target lookup succeeds with no rows.
  auto empty = svc->GenerateNote(bg, 1, 123456);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "Empty snapshot");
}

TEST_F(AINoteTest, StoreFailuresAreWrapped) {
  // With an explicit time only the targets are read, so this drop alone makes the call fail. Time
  // 0 reads the list first, which is why the second call reports the list error although both
  // tables are gone by then.
  ASSERT_TRUE(t.db->Exec(bg, "DROP TABLE snapshot_targets").ok());
  auto details = svc->GenerateNote(bg, 1, 5);
  ASSERT_FALSE(details.ok());
  EXPECT_EQ(details.error().message().rfind("get snapshot details: ", 0), 0u) << details.error().message();
  ASSERT_TRUE(t.db->Exec(bg, "DROP TABLE snapshots").ok());
  auto list = svc->GenerateNote(bg, 1, 0);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message().rfind("list snapshots: ", 0), 0u) << list.error().message();
}

TEST_F(AINoteTest, FixedAnswersAndRefusals) {
  // No source 7 was inserted; the state comes back all the same.
  auto state = svc->DetectState(bg, 7);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(base::JsonEncode(ai::ToJson(*state)), R"({"source_id":7,"state":"unknown"})");
  auto wf = svc->GenerateWorkflow(bg, "ignored");
  ASSERT_TRUE(wf.ok());
  EXPECT_EQ(base::JsonEncode(ai::ToJson(*wf)),
            R"({"steps":[{"name":"Backup","description":"Run tarnel backup","action":"tarnel backup"},)"
            R"({"name":"Verify","description":"Check backup status","action":"tarnel status"}]})");
  EXPECT_EQ(svc->Diagnose(bg, {}).error().message(), "use DiagnoseService instead");
  EXPECT_EQ(svc->Repair(bg, {}).error().message(), "use DiagnoseService instead");
}

}  // namespace
}  // namespace tarnel::services
