/*
 * Checks the tracker's counters, rate, estimate and JSON key order. A fake clock moved by hand
 * makes the elapsed time exact, so rates can be compared with fixed numbers. The first test
 * collects the copies given to the callback, the second reads snapshots from a tracker without a
 * callback.
 */
#include "ombrel-core/simple/progress.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace ombrel::simple {
namespace {

using namespace std::chrono_literals;

TEST(ProgressTrackerTest, CountsFilesAndKeepsTheLastEstimate) {
  auto clock = std::make_shared<base::FakeClock>();
  std::vector<Progress> seen;
  ProgressTracker t(
      3, "docs", [&](Progress p) { seen.push_back(std::move(p)); }, clock);
  t.SetPhase(kPhaseScanning);
  t.SetTotal(4, 400);
  clock->Advance(1s);
  t.FileProcessed("a", 100, true, false);  // new
  EXPECT_DOUBLE_EQ(seen.back().BytesPerSecond, 100);
  EXPECT_DOUBLE_EQ(seen.back().EstimatedEtaSec, 3);
  clock->Advance(1s);
  t.FileProcessed("b", 100, false, true);   // changed, not new
  t.FileProcessed("c", 100, false, false);  // unchanged, failed or locked
  // At 2 s, 200 bytes are uploaded and 300 of 400 processed: 100 bytes remain at 100 per second,
  // so this is 1 s.
  const double last = seen.back().EstimatedEtaSec;
  t.FileProcessed("d", 100, true, true);  // the new flag wins
  const Progress p = seen.back();
  EXPECT_EQ(p.ProcessedFiles, 4);
  EXPECT_EQ(p.ProcessedBytes, 400);
  EXPECT_EQ(p.NewFiles, 2);
  EXPECT_EQ(p.ChangedFiles, 1);
  EXPECT_EQ(p.UnchangedFiles, 1);
  EXPECT_EQ(p.UploadedBytes, 300);
  EXPECT_EQ(p.CurrentFile, "d");
  EXPECT_DOUBLE_EQ(p.EstimatedEtaSec, last);  // nothing left: the estimate stays
  // One call for the phase, one for the totals and four for the files.
  EXPECT_EQ(seen.size(), 6u);
}

TEST(ProgressTrackerTest, NothingUploadedGivesNoRateAndNoEstimate) {
  auto clock = std::make_shared<base::FakeClock>();
  ProgressTracker t(1, "s", nullptr, clock);
  EXPECT_TRUE(t.Snapshot().StartedAt.IsZero());
  t.SetPhase(kPhaseScanning);
  EXPECT_EQ(t.Snapshot().StartedAt, clock->Now());
  t.SetTotal(2, 20);
  clock->Advance(2s);
  t.FileProcessed("a", 10, false, false);
  t.FileProcessed("b", 10, false, false);
  // Unchanged files add to the processed bytes but not to the uploaded ones, so the rate is 0 / 2
  // s and the estimate's division is skipped.
  EXPECT_EQ(t.Snapshot().BytesPerSecond, 0);
  EXPECT_EQ(t.Snapshot().EstimatedEtaSec, 0);
}

TEST(ProgressTrackerTest, JsonKeysInOrder) {
  Progress p;
  p.SourceID = 9;
  p.Phase = "uploading";
  auto j = base::JsonParse(MarshalProgress(p));
  ASSERT_TRUE(j.ok());
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // The expected order is that of insertion, not alphabetical, so a JSON type that sorts its keys
  // would fail here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"sourceId", "sourceName", "phase", "totalFiles", "processedFiles", "totalBytes",
                                      "processedBytes", "newFiles", "changedFiles", "unchangedFiles", "uploadedBytes",
                                      "currentFile", "bytesPerSecond", "startedAt", "estimatedEtaSec"}));
  EXPECT_EQ((*j)["sourceId"], 9);
}

}  // namespace
}  // namespace ombrel::simple
