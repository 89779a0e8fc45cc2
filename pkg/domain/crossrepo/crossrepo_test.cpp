/*
 * Pins the JSON forms of the snapshot, alert and guard-result records as exact encoded text, then
 * sends filled records through ToJson and back through FromJson. Because whole strings are
 * compared, key names, key order and the leaving out of empty fields are all part of the
 * expectation. The last test also feeds FromJson null lists, which it must accept, and values of
 * the wrong shape, which it must refuse.
 */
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
  // Only four fields of b are set, and the expected text holds just those four keys.
  s.CloudBackends = {b};
  s.Settings = {{"language", "en"}};
  EXPECT_EQ(base::JsonEncode(ToJson(s)),
            R"({"version":1,"created_at":"2026-03-01T12:00:00Z","sources":[{"name":"docs"}],)"
            R"("cloud_backends":[{"id":4,"type":"s3","name":"offsite","bucket":"bk"}],"settings":{"language":"en"}})");
}

TEST(CrossRepoJsonTest, AlertAndResults) {
  Alert a;
  // Unlike a cloud backend, an alert writes its unset fields too: the expected text has
  // "source_name":"" and "total_count":0.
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

TEST(CrossRepoJsonTest, FilesReadBackWhatWasWritten) {
  Alert a{3, "docs", "/r", "local-0a0b0c0d", 2, 9, {"1_d.json.zst", "2_d.json.zst"}, 1700000000000000};
  Alert back;
  ASSERT_TRUE(FromJson(ToJson(a), &back).ok());
  EXPECT_EQ(back, a);

  ConfigSnapshot s;
  s.Version = 1;
  s.CreatedAt = "2026-03-01T12:00:00+01:00";
  s.Sources = {base::Json{{"id", 1}, {"path", "/p"}}};
  s.CloudBackends = {{4, "s3", "offsite", "", "eu", "bk", "", "base", true}};
  s.Settings = {{"language", "en"}};
  ConfigSnapshot got;
  ASSERT_TRUE(FromJson(ToJson(s), &got).ok());
  // Snapshots are compared by their encoded text, whereas the alert above is compared field by
  // field with ==.
  EXPECT_EQ(base::JsonEncode(ToJson(got)), base::JsonEncode(ToJson(s)));

  // Null lists read as none; values of the wrong type are errors.
  ConfigSnapshot empty;
  ASSERT_TRUE(FromJson(base::Json{{"version", 1}, {"sources", nullptr}, {"cloud_backends", nullptr}}, &empty).ok());
  EXPECT_TRUE(empty.Sources.empty());
  // Every input here is well-formed JSON, so value() yields a document and the refusal has to come
  // from FromJson.
  for (const char* bad : {R"({"sources":5})", R"({"sources":[1]})", R"({"cloud_backends":[{"id":"x"}]})",
                          R"({"version":"1"})", R"([])"}) {
    ConfigSnapshot out;
    EXPECT_FALSE(FromJson(base::JsonParse(bad).value(), &out).ok()) << bad;
  }
  Alert alert;
  EXPECT_FALSE(FromJson(base::JsonParse(R"({"missing_list":"x"})").value(), &alert).ok());
}

}  // namespace
}  // namespace tarnel::crossrepo
