/*
 * Pins the JSON text of the oversight records, since clients see key names, key order and missing
 * keys. The tests fill a few fields, run the record through ToJson and base::JsonEncode, and
 * compare the whole text or search it for a fragment.
 */
#include "pkg/domain/oversight/service.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace tarnel::oversight {
namespace {

TEST(OversightJsonTest, AlertLeavesOutEmptyKeysAndListsAreNullWhenEmpty) {
  Alert a;
  a.ID = "gc-1";
  a.Category = "gc";
  a.Severity = "critical";
  a.Title = "t";
  a.DetectedAt = 5;
  // detail was not set yet stays as an empty string, and resolved stays as false.
  EXPECT_EQ(base::JsonEncode(ToJson(a)),
            R"({"id":"gc-1","category":"gc","severity":"critical","title":"t","detail":"","detected_at":5,)"
            R"("resolved":false})");
  // An empty alert list encodes as null, not as [].
  EXPECT_EQ(base::JsonEncode(ToJson(std::vector<Alert>{})), "null");
  SystemHealth h;
  h.OverallScore = 100;
  h.OverallHealthy = true;
  EXPECT_EQ(base::JsonEncode(ToJson(h)), R"({"timestamp":0,"overall_score":100,"overall_healthy":true})");
  RepairResult r;
  r.RepoPath = "/r";
  r.StillMissing = 1;
  r.StillMissingHashes = {"ab"};
  EXPECT_EQ(base::JsonEncode(ToJson(r)),
            R"({"repo_path":"/r","missing_blobs":0,"restored_blobs":0,"repaired_from_source":0,"still_missing":1,)"
            R"("still_missing_hashes":["ab"],"verified_at":0})");
}

TEST(OversightJsonTest, UncheckedIsLeftOutWhenEmptyAndVerifiedAtIsAlwaysThere) {
  GCHealth g;
  g.RepoPath = "/r";
  const std::string plain = base::JsonEncode(ToJson(g));
  EXPECT_EQ(plain.find("unchecked"), std::string::npos);
  // The closing brace in the fragment proves that verified_at is the last key, so nothing follows
  // it when Unchecked is empty.
  EXPECT_NE(plain.find(R"("score":0,"verified_at":0})"), std::string::npos);
  g.Unchecked = {"verification", "trash"};
  EXPECT_NE(base::JsonEncode(ToJson(g)).find(R"("verified_at":0,"unchecked":["verification","trash"]})"),
            std::string::npos);
  BackupHealth b;
  EXPECT_EQ(base::JsonEncode(ToJson(b)).find("unchecked"), std::string::npos);
  b.Unchecked = {"sessions"};
  // Here unchecked comes straight after score: this record has no verified_at between them.
  EXPECT_NE(base::JsonEncode(ToJson(b)).find(R"("score":0,"unchecked":["sessions"]})"), std::string::npos);
  RetentionHealth r;
  r.Unchecked = {"count"};
  EXPECT_NE(base::JsonEncode(ToJson(r)).find(R"("score":0,"unchecked":["count"]})"), std::string::npos);
}

}  // namespace
}  // namespace tarnel::oversight
