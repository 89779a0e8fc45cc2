/*
 * Runs the delete-audit service against a real migrated database in a temporary folder. Rows go in
 * through the service or, where a test needs chosen times or many rows, through plain SQL; results
 * are read back through the service and by direct counts. The fake clock drives only the cut-offs
 * of the statistics and the purge. The repository is built without it, so tests that need an old
 * record write it first and then change its creation time by id.
 */
#include "pkg/infra/services/config/delete_audit_service.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/testing.h"
#include "pkg/infra/services/common/testing/test_util.h"
#include "pkg/infra/sqlite/db.h"

// Options are written as designated initialisers naming only the filters a
// case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnel::services {
namespace {

using testing::TestDB;
namespace cfg = tarnel::config;

using base::testing::bg;
constexpr int64_t kDayUs = 24LL * 3600 * 1000000;

// Each test gets a new fixture and so an empty table, which is why tests can name rows by id 1, 2,
// 3 in the order they were written.
class DeleteAuditTest : public ::testing::Test {
 protected:
  // TestDB leaves db null when opening or migrating fails; a fatal failure here keeps the test
  // body from running and using it.
  void SetUp() override { ASSERT_NE(t.db, nullptr); }
  cfg::DeleteAuditEntry Entry(const std::string& repo, const std::string& action, const std::string& trigger,
                              int64_t bytes = 0) {
    cfg::DeleteAuditEntry e;
    e.RepoPath = repo;
    e.Action = action;
    e.Reason = "retention";
    e.Trigger = trigger;
    e.BytesFreed = bytes;
    return e;
  }
  // The service has no parameter for the creation time, so it is set in the table. A failed
  // assertion leaves only this helper, not the calling test.
  void Age(int64_t id, int64_t created_at) {
    ASSERT_TRUE(t.db->Exec(bg, "UPDATE delete_audit_log SET created_at = ? WHERE id = ?", {created_at, id}).ok());
  }
  TestDB t;
  // Starts at the real time, so that records just written fall inside the 24 h window that the
  // service counts back from this clock.
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>(base::Now());
  // Members are initialised in declaration order, so t and clock have to stay above this line.
  std::shared_ptr<deleteAuditService> svc = NewDeleteAuditService(t.db, clock);
};

TEST_F(DeleteAuditTest, OptionalColumnsStoreNullAndListWithoutTheirKeys) {
  cfg::DeleteAuditEntry bare = Entry("/repo", "gc", "gc");
  ASSERT_TRUE(svc->WriteAuditLog(bg, bare).ok());
  // The values are positional: reason comes before trigger, then source id, blobs and bytes.
  // Swapping two neighbours of the same type would still compile, and only the checks below would
  // show it.
  cfg::DeleteAuditEntry full{"cloud://3/x",
                             "gc_force",
                             "force_gc_bypass_safety",
                             "gc",
                             12,
                             40,
                             4096,
                             R"({"orphan_blobs":40,"alive_blobs":9})",
                             true,
                             "partial failure"};
  ASSERT_TRUE(svc->WriteAuditLog(bg, full).ok());

  EXPECT_EQ(t.Count("SELECT COUNT(*) FROM delete_audit_log WHERE source_id IS NULL AND error IS NULL"), 1);
  EXPECT_EQ(t.Count("SELECT COUNT(*) FROM delete_audit_log WHERE details = ''"), 1) << "not the column default";
  // Both creation times are whole seconds, held in microseconds.
  EXPECT_EQ(t.Count("SELECT COUNT(*) FROM delete_audit_log WHERE created_at % 1000000 = 0"), 2);

  auto page = svc->ListAuditLogs(bg, {});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 2u);
  // The two records may carry the same second, so they are told apart by action and not by
  // position.
  const auto& got = page->Items[0].Action == "gc_force" ? page->Items[0] : page->Items[1];
  const auto& plain = page->Items[0].Action == "gc_force" ? page->Items[1] : page->Items[0];
  EXPECT_EQ(got.SourceID, 12);
  EXPECT_EQ(got.BlobsAffected, 40);
  EXPECT_EQ(got.BytesFreed, 4096);
  EXPECT_EQ(got.Details, full.Details);
  EXPECT_TRUE(got.DryRun);
  EXPECT_EQ(got.Error, "partial failure");
  EXPECT_EQ(got.Reason, "force_gc_bypass_safety");
  // Fields that were not set must be missing from the JSON altogether, not present as null or
  // empty.
  std::string js = base::JsonEncode(cfg::ToJson(plain));
  EXPECT_EQ(js.find("\"source_id\""), std::string::npos) << js;
  EXPECT_EQ(js.find("\"error\""), std::string::npos) << js;
  EXPECT_EQ(js.find("\"details\""), std::string::npos) << js;
}

TEST_F(DeleteAuditTest, WritesEvenWhenTheCallersContextIsCancelled) {
  // The context is cancelled before the write begins, so the insert can succeed only if the
  // service detaches from it.
  auto [ctx, cancel] = base::WithCancel(bg);
  cancel();
  ASSERT_TRUE(svc->WriteAuditLog(ctx, Entry("/repo", "gc", "gc")).ok());
  EXPECT_EQ(t.Count("SELECT COUNT(*) FROM delete_audit_log"), 1);
}

TEST_F(DeleteAuditTest, ListFiltersLimitsAndEmptyPage) {
  // One transaction spares a commit for each row. The 520 rows exceed the largest page of 500,
  // which makes the cap visible.
  auto tx = t.db->Begin(bg);
  ASSERT_TRUE(tx.ok());
  const int64_t now = base::Now().UnixMicro() / 1000000 * 1000000;
  // Row i is 520 - i seconds old, so the newest is 1 s old. The remainders fix the expected
  // totals: odd i gives 260 rows of /a; multiples of 15 are both cleanup_excluded and manual, 35
  // rows; the 75 multiples of 7 have no source, leaving 445.
  for (int i = 0; i < 520; ++i) {
    ASSERT_TRUE((*tx)
                    ->Exec(bg,
                           "INSERT INTO delete_audit_log (repo_path, action, trigger, source_id, created_at) "
                           "VALUES (?, ?, ?, ?, ?)",
                           {i % 2 ? "/a" : "/b", i % 3 ? "gc" : "cleanup_excluded", i % 5 ? "gc" : "manual",
                            i % 7 ? sqlite::Arg(int64_t(4)) : sqlite::Arg(nullptr), now - (520 - i) * 1000000LL})
                    .ok());
  }
  ASSERT_TRUE((*tx)->Commit().ok());

  // The time window includes both ends: ages 10 s to 6 s are rows 510 to 514, five in all. Offset
  // 515 leaves five of 520 rows, so nothing follows that page.
  struct Case {
    const char* name;
    cfg::DeleteAuditListOptions o;
    int64_t wantTotal;
    size_t wantItems;
    bool wantMore;
  } cases[] = {
      {"limit 0", {.Limit = 0}, 520, 50, true},
      {"limit 900", {.Limit = 900}, 520, 500, true},
      {"offset -3", {.Limit = 10, .Offset = -3}, 520, 10, true},
      {"last page", {.Limit = 10, .Offset = 515}, 520, 5, false},
      {"repo", {.RepoPath = "/a", .Limit = 500}, 260, 260, false},
      {"action+trigger", {.Action = "cleanup_excluded", .Trigger = "manual", .Limit = 500}, 35, 35, false},
      {"source", {.SourceID = 4, .Limit = 500}, 445, 445, false},
      {"time window", {.Limit = 500, .StartTime = now - 10 * 1000000LL, .EndTime = now - 6 * 1000000LL}, 5, 5, false},
      {"injection text is a value", {.RepoPath = "/a' OR '1'='1"}, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto page = svc->ListAuditLogs(bg, c.o);
    ASSERT_TRUE(page.ok()) << c.name;
    EXPECT_EQ(page->Total, c.wantTotal) << c.name;
    EXPECT_EQ(page->Items.size(), c.wantItems) << c.name;
    EXPECT_EQ(page->HasMore, c.wantMore) << c.name;
  }
  auto first = svc->ListAuditLogs(bg, {.Limit = 2});
  ASSERT_TRUE(first.ok());
  // Rows are one second apart, so a strict comparison holds.
  EXPECT_GT(first->Items[0].CreatedAt, first->Items[1].CreatedAt) << "newest first";
  EXPECT_EQ(base::JsonEncode(cfg::ToJson(*svc->ListAuditLogs(bg, {.Action = "none"}))),
            R"({"items":[],"total":0,"has_more":false})");
}

// With no rows the sums must come out as 0 and the groups as empty objects, not as errors or
// nulls.
TEST_F(DeleteAuditTest, StatsOnAnEmptyTable) {
  auto s = svc->GetAuditStats(bg, "");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(base::JsonEncode(cfg::ToJson(*s)),
            R"({"total_deletions":0,"total_bytes_freed":0,"by_action":{},"by_trigger":{},"last_24h":0,"last_7d":0})");
}

TEST_F(DeleteAuditTest, StatsCountDryRunsAndFailuresAndRecentRows) {
  cfg::DeleteAuditEntry dry = Entry("/r1", "gc", "gc", 100);
  dry.DryRun = true;
  cfg::DeleteAuditEntry failed = Entry("/r1", "gc_force", "manual", 0);
  failed.Error = "permission denied";
  ASSERT_TRUE(svc->WriteAuditLog(bg, dry).ok());
  ASSERT_TRUE(svc->WriteAuditLog(bg, failed).ok());
  ASSERT_TRUE(svc->WriteAuditLog(bg, Entry("/r1", "gc", "gc", 50)).ok());
  ASSERT_TRUE(svc->WriteAuditLog(bg, Entry("/r2", "gc", "gc", 7)).ok());
  const int64_t now = clock->Now().UnixMicro();
  // Records 1 and 2 stay fresh, 3 becomes three days old and 4 ten days old, hence two in the last
  // 24 h and three in the last 7 days.
  Age(3, now - 3 * kDayUs);
  Age(4, now - 10 * kDayUs);

  auto all = svc->GetAuditStats(bg, "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->TotalDeletions, 4);
  // 100 + 0 + 50 + 7: the dry run's bytes count as well.
  EXPECT_EQ(all->TotalBytesFreed, 157);
  EXPECT_EQ(all->ByAction, (std::map<std::string, int64_t>{{"gc", 3}, {"gc_force", 1}}));
  EXPECT_EQ(all->ByTrigger, (std::map<std::string, int64_t>{{"gc", 3}, {"manual", 1}}));
  EXPECT_EQ(all->Last24h, 2);
  EXPECT_EQ(all->Last7d, 3);

  auto r1 = svc->GetAuditStats(bg, "/r1");
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->TotalDeletions, 3);
  EXPECT_EQ(r1->TotalBytesFreed, 150);
  EXPECT_EQ(r1->ByAction.at("gc"), 2);
}

TEST_F(DeleteAuditTest, PurgeRemovesRecordsOlderThanTheDays) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(svc->WriteAuditLog(bg, Entry("/r", "gc", "gc")).ok());
  const int64_t now = clock->Now().UnixMicro();
  // Ages of 31 and 29 days leave a day's margin on either side of the 30-day cut-off, more than a
  // clock change in local time can shift it.
  Age(1, now - 31 * kDayUs);
  Age(2, now - 45 * kDayUs);
  Age(3, now - 29 * kDayUs);
  auto n = svc->PurgeOldAuditLogs(bg, 30);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(t.Count("SELECT COUNT(*) FROM delete_audit_log"), 2);
  // The count alone could hide the wrong rows being deleted; this shows that 3 and 4 survived.
  EXPECT_EQ(t.Count("SELECT COUNT(*) FROM delete_audit_log WHERE id IN (3, 4)"), 2);
}

TEST_F(DeleteAuditTest, DatabaseErrorsAreReturned) {
  // Without the table each statement fails, and the failure must reach the caller instead of
  // looking like an empty result.
  ASSERT_TRUE(t.db->Exec(bg, "DROP TABLE delete_audit_log").ok());
  EXPECT_FALSE(svc->WriteAuditLog(bg, Entry("/r", "gc", "gc")).ok());
  EXPECT_FALSE(svc->ListAuditLogs(bg, {}).ok());
  EXPECT_FALSE(svc->GetAuditStats(bg, "").ok());
  EXPECT_FALSE(svc->PurgeOldAuditLogs(bg, 30).ok());
}

}  // namespace
}  // namespace tarnel::services
