/*
 * Fixes the encoded form of the patrol records, mainly which keys disappear when there is nothing
 * to tell. Two tests compare whole texts, so a new, renamed or reordered key makes them fail; the
 * last one encodes an alert, parses it and compares the result with the original.
 */
#include "pkg/domain/patrol/patrol.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace tarnel::patrol {
namespace {

TEST(PatrolJsonTest, StatusLeavesOutWhatIsNotThere) {
  PatrolStatus before;
  EXPECT_EQ(base::JsonEncode(ToJson(before)), R"({"is_running":false})");
  PatrolStatus after;
  after.LastRunTime = base::Time::Date(2026, 3, 1, 12, 0, 0, 0);
  after.NextRunTime = base::Time::Date(2026, 3, 2, 12, 0, 0, 0);
  PatrolResult r;
  r.SourceID = 3;
  r.SourceName = "docs";
  r.Duration = "1m30s";
  // Only the later count list is filled, so the expected text has repo_blob_counts but no
  // before_repo_blob_counts.
  r.RepoBlobCounts = {{"/r", 12}};
  after.LastResults = {r};
  after.IsRunning = true;
  EXPECT_EQ(base::JsonEncode(ToJson(after)),
            R"({"last_run_time":"2026-03-01T12:00:00Z","last_results":[{"source_id":3,"source_name":"docs",)"
            R"("repos_checked":0,"missing_blobs":0,"synced_blobs":0,"synced_bytes":0,"unrecoverable":0,)"
            R"("duration":"1m30s","repo_blob_counts":[{"repo_path":"/r","blob_count":12}]}],)"
            R"("next_run_time":"2026-03-02T12:00:00Z","is_running":true})");
}

TEST(PatrolJsonTest, EmptyHistoryPageHasEmptyItemsAndAlertsLeaveOutEmptyLists) {
  EXPECT_EQ(base::JsonEncode(ToJson(PatrolHistoryPage{})), R"({"items":[],"total":0,"has_more":false})");
  VerifyAlert a;
  a.RepoPath = "/r";
  a.Missing = 1;
  a.MissingBlobs = {"ab"};
  EXPECT_EQ(base::JsonEncode(ToJson(a)),
            R"({"repo_path":"/r","missing_blobs":["ab"],"total_blobs":0,"verified":0,"missing":1,"corrupt":0,)"
            R"("corrupt_manifest_count":0})");
}

TEST(PatrolJsonTest, AlertRoundTripsWithItsCorruptManifests) {
  VerifyAlert a;
  a.RepoPath = "/r";
  a.CorruptManifests = {"1700000000_dev.json.zst"};
  // The count exceeds the one name listed, which shows that it is carried as its own number and
  // not taken from the list's length.
  a.CorruptManifestCount = 3;
  a.TotalBlobs = 7;
  const std::string text = base::JsonEncode(ToJson(a));
  EXPECT_NE(text.find(R"("corrupt_manifests":["1700000000_dev.json.zst"],"corrupt_manifest_count":3)"),
            std::string::npos)
      << text;
  auto parsed = base::JsonParse(text);
  // ASSERT ends the test here on a parse failure, before *parsed is read.
  ASSERT_TRUE(parsed.ok());
  VerifyAlert back;
  ASSERT_TRUE(FromJson(*parsed, &back).ok());
  EXPECT_EQ(back, a);
}

}  // namespace
}  // namespace tarnel::patrol
