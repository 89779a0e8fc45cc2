/*
 * Checks the stored form of anomaly and drill records: which keys disappear at zero or empty, and
 * that encoding a list and parsing it again gives equal records. The last test covers the parser's
 * input rules, from empty text to fields of the wrong type.
 */
#include "pkg/domain/safety/safety.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace tarnel::safety {
namespace {

TEST(SafetyRecords, AnomalyRecordOmitsAnUnpinnedTimeAndRoundTrips) {
  // Filled by position, so the order of the struct's fields matters: the first 0 is the pinned
  // time, the later one ExtShiftRatio.
  AnomalyRecord r{"anm_3_1700000000", 3, "docs", 1700000000000000, 0, "mass_modify", 0.65, 0, "pending", 42};
  EXPECT_EQ(base::JsonEncode(ToJson(r)),
            R"({"id":"anm_3_1700000000","source_id":3,"source_name":"docs","snapshot_time":1700000000000000,)"
            R"("rules":"mass_modify","modified_ratio":0.65,"ext_shift_ratio":0,"status":"pending","created_at":42})");
  // Now nonzero, so the round trip covers the optional key as well.
  r.PinnedSnapshotTime = 1699990000000000;
  auto back = ParseAnomalyRecords(EncodeAnomalyRecords({r, r}));
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], r);
}

TEST(SafetyRecords, DrillRecordLeavesOutEmptyFilesAndErrors) {
  DrillRecord r;
  r.ID = "drill_1_5";
  r.SourceID = 1;
  r.Status = "passed";
  r.Trigger = "manual";
  std::string text = base::JsonEncode(ToJson(r));
  EXPECT_EQ(text.find("\"files\""), std::string::npos);
  EXPECT_EQ(text.find("\"error\""), std::string::npos);
  // One file without an error and one with, to cover both forms in one list.
  r.Files = {{"a/b.txt", 3, ""}, {"c.bin", 9, "hash mismatch after restore"}};
  r.Error = "x";
  auto back = ParseDrillRecords(EncodeDrillRecords({r}));
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0], r);
  EXPECT_EQ(base::JsonEncode(ToJson(r.Files[0])), R"({"path":"a/b.txt","size":3})");
}

TEST(SafetyRecords, ListsThatDoNotDecodeAreErrors) {
  EXPECT_TRUE(ParseDrillRecords("").ok());
  EXPECT_TRUE(ParseDrillRecords("").value().empty());
  EXPECT_FALSE(ParseDrillRecords("{").ok());
  // Valid JSON, but an object where an array is required.
  EXPECT_FALSE(ParseAnomalyRecords("{\"id\":1}").ok());
  EXPECT_FALSE(ParseAnomalyRecords("[{\"source_id\":\"x\"}]").ok());
}

}  // namespace
}  // namespace tarnel::safety
