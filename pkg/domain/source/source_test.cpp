/*
 * Pins the JSON text and round trip of source records and update requests, then the failure
 * classification of statuses, the text of the sync conflict error and the rules ResolveCloudID
 * follows. The JSON tests compare either the exact encoded text or the record read back.
 * ResolveCloudID runs against a small stub whose record and failure switch change between calls.
 * The last lines run the shared repository contract on the in-memory fake, so tests built on that
 * fake rest on checked behaviour.
 */
#include "pkg/domain/source/source.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/domain/source/fake_source_repo.h"
#include "pkg/domain/source/source_repo_contract.h"
#include "pkg/domain/source/unimplemented.h"

namespace tarnel::source {
namespace {

TEST(SourceJsonTest, OmitsEmptyKeysButAlwaysWritesLimits) {
  Source s;
  s.ID = 3;
  s.Path = "/data";
  s.Name = "Data";
  s.Schedule = "daily";
  s.Retention = "keep_all";
  s.WatchMode = "auto";
  s.IndexStatus = "pending";
  // The exact text also pins the key order. False flags and zero created_at and updated_at are
  // written, while an unset retention_min_count or last_backup leaves no key.
  EXPECT_EQ(base::JsonEncode(ToJson(s)),
            R"({"id":3,"path":"/data","name":"Data","enabled":false,"schedule":"daily","retention":"keep_all",)"
            R"("enable_ai":false,"watch_mode":"auto","resource_limits":{},"index_status":"pending",)"
            R"("starred":false,"read_only":false,"created_at":0,"updated_at":0})");
}

TEST(SourceJsonTest, RoundTripsEveryField) {
  Source s;
  s.ID = 1;
  s.CloudID = "dev/1";
  s.Group = "g";
  s.Path = "/p";
  s.RetentionMinCount = 5;
  s.ExcludePatterns = {"*.tmp"};
  s.ResourceLimits = {50, 512};
  s.LastBackupAt = 99;
  s.RepoPaths = {"/r1", "cloud://2/x"};
  s.LastLockedPaths = {"/a"};
  s.VolumeBackupEnabled = true;
  s.VolumeSerial = "UUID";
  Source back;
  ASSERT_TRUE(FromJson(ToJson(s), &back).ok());
  EXPECT_EQ(back, s);
  // The stored key is last_backup, not a form of the field name; the round trip above would not
  // notice a renamed key, since writer and reader could change together.
  EXPECT_EQ(ToJson(s)["last_backup"], 99);
}

TEST(SourceJsonTest, MalformedInputIsAnError) {
  Source s;
  EXPECT_FALSE(FromJson(base::Json::array(), &s).ok());
  auto j = base::JsonParse(R"({"id":"seven"})");
  ASSERT_TRUE(j.ok());
  EXPECT_FALSE(FromJson(*j, &s).ok());
  auto j2 = base::JsonParse(R"({"resource_limits":[1]})");
  EXPECT_FALSE(FromJson(*j2, &s).ok());
  // The number does not fit in 32 bits and must be refused, not cut down.
  auto j3 = base::JsonParse(R"({"retention_min_count":99999999999})");
  EXPECT_FALSE(FromJson(*j3, &s).ok());
}

TEST(UpdateSourceRequestTest, AbsentFieldsStayUnsetAndPresentOnesAreSet) {
  auto j = base::JsonParse(R"({"name":"N","enabled":false,"resource_limits":{"max_cpu_percent":10}})");
  ASSERT_TRUE(j.ok());
  UpdateSourceRequest r;
  ASSERT_TRUE(FromJson(*j, &r).ok());
  EXPECT_EQ(r.Name, "N");
  // An explicit false has to differ from an absent key, or an update could not switch a source
  // off.
  ASSERT_TRUE(r.Enabled.has_value());
  EXPECT_FALSE(*r.Enabled);
  EXPECT_FALSE(r.Schedule.has_value());
  ASSERT_TRUE(r.ResourceLimits.has_value());
  EXPECT_EQ(r.ResourceLimits->MaxCPUPercent, 10);
  EXPECT_EQ(base::JsonEncode(ToJson(r)), R"({"name":"N","enabled":false,"resource_limits":{"max_cpu_percent":10}})");
}

TEST(BackupStatusTest, IsFailure) {
  EXPECT_TRUE(IsFailure("failed"));
  EXPECT_TRUE(IsFailure("cancelled"));
  EXPECT_FALSE(IsFailure("partial"));
  EXPECT_FALSE(IsFailure("success"));
  EXPECT_FALSE(IsFailure(""));
}

TEST(CloudSyncConflictErrorTest, MessageListsPaths) {
  base::Error e = NewCloudSyncConflictError({"cloud://1", "peer://2/3"});
  EXPECT_EQ(e.message(),
            "Cloud sync is in progress for: cloud://1, peer://2/3. Please wait for sync to complete before deleting.");
  ASSERT_NE(base::As<CloudSyncConflictError>(e), nullptr);
  EXPECT_EQ(base::As<CloudSyncConflictError>(e)->RepoPaths.size(), 2u);
}

// A repository with one source, for ResolveCloudID.
class OneSourceRepo : public UnimplementedSourceRepo {
 public:
  std::optional<Source> src;
  bool fail = false;
  // A miss is an ok, empty result here, so ResolveCloudID is tried with "no source" apart from a
  // failing read.
  base::Result<std::optional<Source>> GetByID(const base::Context&, int64_t id) override {
    if (fail) return base::Error("db down");
    if (src && src->ID == id) return src;
    return std::optional<Source>();
  }
};

TEST(ResolveCloudIDTest, Cases) {
  auto ctx = base::Context::Background();
  OneSourceRepo repo;
  EXPECT_EQ(ResolveCloudID(repo, ctx, 9), "unknown/9");
  repo.src = Source{};
  repo.src->ID = 9;
  EXPECT_EQ(ResolveCloudID(repo, ctx, 9), "unknown/9");
  repo.src->DeviceID = "abc";
  EXPECT_EQ(ResolveCloudID(repo, ctx, 9), "abc/9");
  // A stored CloudID wins over the DeviceID/ID form, so its 4 stays although the source's ID is 9.
  repo.src->CloudID = "other/4";
  EXPECT_EQ(ResolveCloudID(repo, ctx, 9), "other/4");
  // The record still has its CloudID, but a failed read falls back to unknown/9.
  repo.fail = true;
  EXPECT_EQ(ResolveCloudID(repo, ctx, 9), "unknown/9");
}

// The shared fake keeps the contract that the real stores keep.
using namespace ::tarnel::source::testing;  // NOLINT(google-build-using-namespace): the suite's names
struct FakeSources {
  testing::FakeSourceRepo repo;
  SourceRepo& Repo() { return repo; }
};
// The leading :: is needed, as a plain testing here names tarnel::source::testing and not
// googletest's namespace.
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, SourceRepoContract, ::testing::Types<FakeSources>);

}  // namespace
}  // namespace tarnel::source
