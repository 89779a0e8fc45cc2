#include "pkg/domain/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace tarnel::snapshot {
namespace {

TEST(FileHistoryEntryTest, ToMSTruncatesTowardZero) {
  FileHistoryEntry e{1700000000123456, -1500, 10, "h", -2, true};
  FileHistoryEntryMS ms = e.ToMS();
  EXPECT_EQ(ms.FirstSeen, 1700000000123);
  EXPECT_EQ(ms.LastSeen, -1);
  EXPECT_EQ(ms.Size, 10);
  EXPECT_EQ(ms.ContentHash, "h");
  EXPECT_TRUE(ms.IsDeleted);
}

TEST(SnapshotJsonTest, TargetsRoundTripAndOmitRules) {
  Snapshot s;
  s.ID = 1;
  s.SourceID = 2;
  s.Timestamp = 3;
  s.Status = "complete";
  std::string plain = base::JsonEncode(ToJson(s));
  EXPECT_EQ(plain.find("targets"), std::string::npos);
  EXPECT_EQ(plain.find("trigger"), std::string::npos);
  s.Trigger = "api";
  s.Tags = {"a"};
  SnapshotTarget t;
  t.RepoPath = "/r";
  t.Status = "syncing";
  t.Backfilled = true;
  s.Targets = {t};
  Snapshot back;
  ASSERT_TRUE(FromJson(ToJson(s), &back).ok());
  EXPECT_EQ(back, s);
  auto bad = base::JsonParse(R"({"targets":{"a":1}})");
  EXPECT_FALSE(FromJson(*bad, &back).ok());
}

TEST(PushedFilesTest, ParsesListAndRefusesOtherShapes) {
  auto list = ParsePushedFiles(R"([{"path":"a.txt","action":"add","size":3}])");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Size, 3);
  EXPECT_TRUE(ParsePushedFiles("")->empty());
  EXPECT_FALSE(ParsePushedFiles("{}").ok());
  EXPECT_FALSE(ParsePushedFiles("[1]").ok());
  EXPECT_FALSE(ParsePushedFiles("[").ok());
}

TEST(PinJsonTest, NoKeyOmitted) {
  EXPECT_EQ(base::JsonEncode(ToJson(Pin{})),
            R"({"source_id":0,"repo_path":"","snapshot_time":0,"note":"","created_at":0})");
}

}  // namespace
}  // namespace tarnel::snapshot
