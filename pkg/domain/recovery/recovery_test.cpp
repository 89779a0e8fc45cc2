// The wire forms of the recovery records: the keys clients read, and which
// of them are left out while empty.
#include "pkg/domain/recovery/recovery.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"

namespace tarnel::recovery {
namespace {

// Fixed records are encoded and compared as exact text, which pins both the key order and the
// choice between writing a zero and leaving the key out. The request is also read back from JSON,
// with good and bad input.
TEST(RecoveryJson, ProgressLeavesEmptyOptionalKeysOut) {
  RecoveryProgress running;
  running.RepoPath = "/mnt/r";
  running.Status = "running";
  running.StartedAt = 5;
  EXPECT_EQ(base::JsonEncode(ToJson(running)),
            R"({"repo_path":"/mnt/r","status":"running","total_snapshots":0,"scanned_snapshots":0,)"
            R"("indexed_files":0,"sources_recovered":0,"started_at":5})");

  // Starts from the running record, so RepoPath and StartedAt carry over and the four optional
  // keys now appear. IndexedFiles stays 0 and is still written.
  RecoveryProgress done = running;
  done.Status = "completed";
  done.TotalSnapshots = 2;
  done.ScannedSnapshots = 2;
  done.CurrentSnapshot = "2024-01-02T03:04:05Z";
  done.Message = "Processing snapshot 2024-01-02T03:04:05Z...";
  done.SourcesRecovered = 1;
  done.Warnings = {"parse x: bad"};
  done.FinishedAt = 9;
  EXPECT_EQ(base::JsonEncode(ToJson(done)),
            R"({"repo_path":"/mnt/r","status":"completed","total_snapshots":2,"scanned_snapshots":2,)"
            R"("indexed_files":0,"current_snapshot":"2024-01-02T03:04:05Z",)"
            R"("message":"Processing snapshot 2024-01-02T03:04:05Z...","sources_recovered":1,)"
            R"("warnings":["parse x: bad"],"started_at":5,"finished_at":9})");
}

TEST(RecoveryJson, RequestReadsItsKeysAndRefusesWrongKinds) {
  RecoveryRequest req;
  auto j = base::JsonParse(R"({"repo_path":"cloud://3/r","password":"pw"})");
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(FromJson(*j, &req).ok());
  EXPECT_EQ(req, (RecoveryRequest{"cloud://3/r", "pw"}));
  // An empty password leaves no key, so the text holds the path alone.
  EXPECT_EQ(base::JsonEncode(ToJson(RecoveryRequest{"/r", ""})), R"({"repo_path":"/r"})");

  // Both texts are valid JSON, so the refusal comes from FromJson: the first has a number where a
  // string belongs, the second is an array instead of an object.
  for (const char* bad : {R"({"repo_path":3})", R"(["x"])"}) {
    RecoveryRequest r;
    auto doc = base::JsonParse(bad);
    ASSERT_TRUE(doc.ok());
    EXPECT_FALSE(FromJson(*doc, &r).ok()) << bad;
  }
  // A false flag is written out, not dropped.
  EXPECT_EQ(base::JsonEncode(ToJson(DetectedRepo{"/mnt/d", true, false})),
            R"({"path":"/mnt/d","has_tarnel":true,"encrypted":false})");
}

}  // namespace
}  // namespace tarnel::recovery
