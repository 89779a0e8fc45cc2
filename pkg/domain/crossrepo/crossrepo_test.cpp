#include "pkg/domain/crossrepo/crossrepo.h"

#include <gtest/gtest.h>

namespace tarnel::crossrepo {
namespace {

TEST(CrossRepoJsonTest, SnapshotCloudBackendsCarryNoEmptyKeys) {
  ConfigSnapshot s;
  s.Version = 1;
  s.CreatedAt = "2026-03-01T12:00:00Z";
  s.Sources = {base::Json{{"name", "docs"}}};
  SnapshotCloudBackend b;
  b.ID = 4;
  b.Type = "s3";
  b.Name = "offsite";
  b.Bucket = "bk";
  s.CloudBackends = {b};
  s.Settings = {{"language", "en"}};
  EXPECT_EQ(base::JsonEncode(ToJson(s)),
            R"({"version":1,"created_at":"2026-03-01T12:00:00Z","sources":[{"name":"docs"}],)"
            R"("cloud_backends":[{"id":4,"type":"s3","name":"offsite","bucket":"bk"}],"settings":{"language":"en"}})");
}

TEST(CrossRepoJsonTest, AlertAndResults) {
  Alert a;
  a.SourceID = 2;
  a.RepoPath = "/r";
  a.MissingCount = 1;
  a.MissingList = {"m.json.zst"};
  EXPECT_EQ(base::JsonEncode(ToJson(a)),
            R"({"source_id":2,"source_name":"","repo_path":"/r","repo_tag":"","missing_count":1,"total_count":0,)"
            R"("missing_list":["m.json.zst"],"detected_at":0})");
  EXPECT_EQ(base::JsonEncode(ToJson(GuardResult{1, 2, 3, 4})),
            R"({"replicated":1,"cleaned":2,"recovered":3,"alerts":4})");
}

}  // namespace
}  // namespace tarnel::crossrepo
