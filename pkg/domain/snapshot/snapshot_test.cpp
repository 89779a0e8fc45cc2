/*
 * Pins the JSON forms of the snapshot records, the microsecond to millisecond conversion and the
 * parsing of a note's pushed-file text. Each case builds its records in memory and shares no state
 * with the others, so order does not matter. Where encoded text is compared whole, key names, key
 * order and omitted keys are all fixed by it.
 */
#include "pkg/domain/snapshot/snapshot.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace tarnel::snapshot {
namespace {

TEST(FileHistoryEntryTest, ToMSTruncatesTowardZero) {
  // The negative time tells truncation from flooring: -1500 / 1000 gives -1, where rounding down
  // would give -2.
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
  // Equality covers the nested target too, whose SourceID must come back as 0 and not as the
  // snapshot's 2.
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
  // Zero-length text is not valid JSON but counts as no files; the malformed "[" below is still an
  // error.
  EXPECT_TRUE(ParsePushedFiles("")->empty());
  EXPECT_FALSE(ParsePushedFiles("{}").ok());
  EXPECT_FALSE(ParsePushedFiles("[1]").ok());
  EXPECT_FALSE(ParsePushedFiles("[").ok());
}

TEST(PinJsonTest, NoKeyOmitted) {
  EXPECT_EQ(base::JsonEncode(ToJson(Pin{})),
            R"({"source_id":0,"repo_path":"","snapshot_time":0,"note":"","created_at":0})");
}

TEST(ListingJsonTest, AbsentListsAreNullAndZeroKeysOmitted) {
  DirectoryPage none;
  none.Status = "ok";
  EXPECT_EQ(base::JsonEncode(ToJson(none)), R"({"entries":null,"total":0,"has_more":false,"status":"ok"})");

  DirectoryEntry dir;
  dir.Name = "d";
  dir.Type = "dir";
  dir.Path = "a/d";
  DirectoryEntry file;
  file.Name = "f";
  file.Type = "file";
  file.Size = 7;
  file.Path = "f";
  file.SnapshotTime = 5;
  // Offsets accumulate: the second chunk starts at 0 + 3 = 3, and 3 + 4 = 7 matches the file's
  // Size.
  file.Chunks = std::vector<ChunkRef>{{0, 3, "c1"}, {3, 4, "c2"}};
  DirectoryPage page;
  page.Entries = std::vector<DirectoryEntry>{dir, file};
  page.Total = 2;
  page.Status = "ok";
  page.ManifestMissing = true;
  auto j = ToJson(page);
  // Absent chunks keep their key with a null value, whereas a zero snapshot_time drops the key.
  EXPECT_TRUE(j["entries"][0]["chunks"].is_null());
  EXPECT_FALSE(j["entries"][0].contains("snapshot_time"));
  EXPECT_EQ(j["entries"][1]["snapshot_time"], 5);
  EXPECT_EQ(base::JsonEncode(j["entries"][1]["chunks"]),
            R"([{"offset":0,"size":3,"hash":"c1"},{"offset":3,"size":4,"hash":"c2"}])");
  EXPECT_EQ(j["manifest_missing"], true);
  // A list that is set but empty encodes as [], distinct from the null of an unset one.
  DirectoryPage empty;
  empty.Entries = std::vector<DirectoryEntry>{};
  EXPECT_TRUE(ToJson(empty)["entries"].is_array());

  ChangedFilePage changes;
  EXPECT_EQ(base::JsonEncode(ToJson(changes)), R"({"items":[],"total":0,"has_more":false})");
  // The empty PreviousHash drops its key, while the zero SizeDelta is still written.
  changes.Items.push_back(ChangedFile{"a/b.txt", "b.txt", "new", 3, "h", "", 0});
  EXPECT_EQ(
      base::JsonEncode(ToJson(changes)["items"][0]),
      R"({"file_path":"a/b.txt","file_name":"b.txt","change_type":"new","size":3,"content_hash":"h","size_delta":0})");
  FileVersion v;
  v.LastSeen = 9;
  EXPECT_FALSE(ToJson(v).contains("parent_dir"));
  EXPECT_EQ(ToJson(v)["last_seen"], 9);
}

}  // namespace
}  // namespace tarnel::snapshot
